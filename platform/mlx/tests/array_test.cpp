// Arrays, element types, astype, views, devices, error objects and the
// buffer cache of the MLX layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "velkora/mlx/mlx.hpp"

namespace mx = velkora::mlx;

namespace {

// Checks arrays through the public interface, mostly by comparing raw bytes. Inputs and expected
// results are built with the same byte helper, so comparisons are exact to the bit, and
// half-precision values can be given as bit patterns. Several tests look at an array before and
// after its bytes are read, because views and conversions stay pending until then. The default
// device and the buffer cache outlive a single test, so the tests using them restore or clear
// them.
template <typename T>
std::vector<std::uint8_t> bytesOf(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::size_t i = 0;
  for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
  return out;
}

// The element type is given apart from the bytes, so uint16 patterns can serve as float16 or
// bfloat16 elements.
mx::Array arrayOf(const std::vector<std::uint8_t>& bytes, mx::Shape shape, mx::Dtype t) {
  return mx::Array(bytes.data(), bytes.size(), std::move(shape), t);
}

// At most four real bytes stand behind these shapes, so copying elements before the checks would
// read past them.
TEST(MlxArray, RefusesBadShapesAndByteCountsBeforeBuildingAnything) {
  const std::vector<std::uint8_t> four(4);
  struct Case {
    const char* what;
    const void* data;
    std::size_t nbytes;
    mx::Shape shape;
    mx::Dtype dtype;
    const char* text;
  };
  // (2^31 - 1)^3 is close to 2^93, so the count itself overflows; the next shape has just under
  // 2^64 elements, which at 8 bytes each no longer fits 64 bits either. The "short" case needs 3 *
  // 4 = 12 bytes, the "long" one a single 2-byte element.
  const Case cases[] = {
      {"negative extent", four.data(), 4, {-1, 1}, mx::Dtype::float32, "negative extent -1"},
      {"count overflows", four.data(), 4, {INT32_MAX, INT32_MAX, INT32_MAX}, mx::Dtype::uint8, "overflows"},
      {"bytes overflow", four.data(), 4, {INT32_MAX, INT32_MAX, 4}, mx::Dtype::float64, "overflows"},
      {"short", four.data(), 4, {1, 3}, mx::Dtype::float32, "4 bytes given for 12 bytes"},
      {"long", four.data(), 4, {1}, mx::Dtype::float16, "4 bytes given for 2 bytes"},
      {"null data", nullptr, 4, {1}, mx::Dtype::float32, "no data for 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      mx::Array a(c.data, c.nbytes, c.shape, c.dtype);
      // Reached only if the constructor did not throw; it records the failure and the loop goes on
      // with the next case.
      ADD_FAILURE() << "accepted";
    } catch (const mx::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// A scalar has an empty shape but one element, as the product of no extents is 1. The shape {2, 0}
// has none, so a null pointer with zero bytes is valid there.
TEST(MlxArray, CopiesItsBytesAndKeepsScalarsAndEmptyArrays) {
  auto src = bytesOf<float>({1.5f, -2.0f, 3.25f});
  mx::Array a = arrayOf(src, {3}, mx::Dtype::float32);
  src[0] = 0xff;  // the array made its own copy
  EXPECT_TRUE(a.evaluated());
  EXPECT_EQ(a.bytes(), bytesOf<float>({1.5f, -2.0f, 3.25f}));
  EXPECT_EQ(a.nbytes(), 12);

  const auto one = bytesOf<std::int64_t>({42});
  mx::Array scalar = arrayOf(one, {}, mx::Dtype::int64);
  EXPECT_EQ(scalar.ndim(), 0);
  EXPECT_EQ(scalar.size(), 1);
  EXPECT_EQ(scalar.bytes(), one);

  mx::Array empty(nullptr, 0, {2, 0}, mx::Dtype::float32);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_TRUE(empty.bytes().empty());
}

// The expected values are written out by hand, so a slip in either lookup shows. complex64 takes 8
// bytes because it is a pair of 4-byte floats.
TEST(MlxArray, ElementSizesAndNames) {
  struct Case {
    mx::Dtype t;
    std::size_t size;
    const char* name;
  };
  const Case cases[] = {{mx::Dtype::bool_, 1, "bool"},        {mx::Dtype::uint8, 1, "uint8"},
                        {mx::Dtype::uint16, 2, "uint16"},     {mx::Dtype::uint32, 4, "uint32"},
                        {mx::Dtype::uint64, 8, "uint64"},     {mx::Dtype::int8, 1, "int8"},
                        {mx::Dtype::int16, 2, "int16"},       {mx::Dtype::int32, 4, "int32"},
                        {mx::Dtype::int64, 8, "int64"},       {mx::Dtype::float16, 2, "float16"},
                        {mx::Dtype::bfloat16, 2, "bfloat16"}, {mx::Dtype::float32, 4, "float32"},
                        {mx::Dtype::float64, 8, "float64"},   {mx::Dtype::complex64, 8, "complex64"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mx::sizeOf(c.t), c.size);
    EXPECT_EQ(mx::dtypeName(c.t), c.name);
  }
}

TEST(MlxArray, TransposedViewsReadOutInLogicalRowMajorOrder) {
  // [[0, 1, 2], [3, 4, 5]] transposed is [[0, 3], [1, 4], [2, 5]].
  mx::Array a = arrayOf(bytesOf<std::int32_t>({0, 1, 2, 3, 4, 5}), {2, 3}, mx::Dtype::int32);
  // Axis i of the result is axis perm[i] of the source, so {2, 3} becomes {3, 2}.
  mx::Array t = mx::transpose(a, {1, 0});
  EXPECT_FALSE(t.evaluated());
  EXPECT_EQ(t.shape(), (mx::Shape{3, 2}));
  // Evaluated first, because contiguity is a property of the layout, and a node has a layout only
  // once evaluated.
  mx::eval(t);
  EXPECT_FALSE(t.rowContiguous()) << "a transpose is a view, not a copy";
  EXPECT_EQ(t.bytes(), bytesOf<std::int32_t>({0, 3, 1, 4, 2, 5}));

  // Rank 3, and a conversion of the view keeps the logical order.
  std::vector<std::int32_t> v(24);
  for (int i = 0; i < 24; ++i) v[static_cast<std::size_t>(i)] = i;
  mx::Array c(v.data(), v.size() * 4, {2, 3, 4}, mx::Dtype::int32);
  // The permuted shape is {4, 2, 3}, and the conversion reads from a strided view instead of a
  // packed array.
  mx::Array p = mx::astype(mx::transpose(c, {2, 0, 1}), mx::Dtype::int64);
  const auto out = p.bytes();
  ASSERT_EQ(out.size(), 24u * 8);
  std::int64_t got[24];
  std::memcpy(got, out.data(), sizeof got);
  int k = 0;
  // Result element (l, i, j) is source element (i, j, l), whose value is i * 12 + j * 4 + l. The
  // second value read is (0, 0, 1), so it must be 4.
  for (int l = 0; l < 4; ++l)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(got[k++], i * 12 + j * 4 + l) << l << i << j;

  // A repeated axis, a missing axis and an axis out of range: none of these is a permutation of
  // {0, 1}.
  EXPECT_THROW(mx::transpose(a, {0, 0}), mx::Error);
  EXPECT_THROW(mx::transpose(a, {0}), mx::Error);
  EXPECT_THROW(mx::transpose(a, {0, 2}), mx::Error);
}

// Each case pins down one conversion rule. The 64-bit case uses 2^62 + 1 because a double cannot
// hold it, so a conversion that passed through floating point would lose the final 1.
TEST(MlxArray, AstypeConvertsEveryKind) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> in;
    mx::Dtype from, to;
    std::vector<std::uint8_t> want;
  };
  // 65520 lies halfway between 65504, the largest float16, and 65536, and rounds to infinity,
  // 0x7c00. Floats going to integers are cut toward zero and clamped: -2.9 gives -2, 300 gives
  // 127, and NaN gives 0. Integers going to narrower integers keep their low bits, so 257 gives 1
  // and -1 gives 255. For bool, negative zero counts as zero and NaN as true.
  const Case cases[] = {
      {"float32 to float16", bytesOf<float>({1.0f, -2.5f, 65520.0f}), mx::Dtype::float32, mx::Dtype::float16,
       bytesOf<std::uint16_t>({0x3c00, 0xc100, 0x7c00})},
      {"float32 to bfloat16", bytesOf<float>({1.0f, 3.0f}), mx::Dtype::float32, mx::Dtype::bfloat16,
       bytesOf<std::uint16_t>({0x3f80, 0x4040})},
      {"bfloat16 to float32", bytesOf<std::uint16_t>({0x3f80, 0xc0a0}), mx::Dtype::bfloat16, mx::Dtype::float32,
       bytesOf<float>({1.0f, -5.0f})},
      {"float16 to float64", bytesOf<std::uint16_t>({0x3555}), mx::Dtype::float16, mx::Dtype::float64,
       bytesOf<double>({0.333251953125})},
      {"float64 to float32", bytesOf<double>({0.1}), mx::Dtype::float64, mx::Dtype::float32, bytesOf<float>({0.1f})},
      {"float to int8 truncates and saturates", bytesOf<float>({2.9f, -2.9f, 300.0f, -300.0f, nan}),
       mx::Dtype::float32, mx::Dtype::int8, bytesOf<std::int8_t>({2, -2, 127, -128, 0})},
      {"float64 to int64 saturates", bytesOf<double>({1e300, -1e300}), mx::Dtype::float64, mx::Dtype::int64,
       bytesOf<std::int64_t>({INT64_MAX, INT64_MIN})},
      {"float to uint32 saturates at 0", bytesOf<float>({-1.0f, 7.5f}), mx::Dtype::float32, mx::Dtype::uint32,
       bytesOf<std::uint32_t>({0, 7})},
      {"int64 to uint8 wraps", bytesOf<std::int64_t>({257, -1}), mx::Dtype::int64, mx::Dtype::uint8,
       bytesOf<std::uint8_t>({1, 255})},
      {"uint64 to int64 keeps all bits", bytesOf<std::uint64_t>({(std::uint64_t{1} << 62) + 1}), mx::Dtype::uint64,
       mx::Dtype::int64, bytesOf<std::int64_t>({(std::int64_t{1} << 62) + 1})},
      {"uint32 to float32", bytesOf<std::uint32_t>({4000000000u}), mx::Dtype::uint32, mx::Dtype::float32,
       bytesOf<float>({4000000000.0f})},
      {"to bool", bytesOf<float>({0.0f, -0.0f, 0.5f, nan}), mx::Dtype::float32, mx::Dtype::bool_,
       bytesOf<std::uint8_t>({0, 0, 1, 1})},
      {"bool to float32", bytesOf<std::uint8_t>({0, 1}), mx::Dtype::bool_, mx::Dtype::float32,
       bytesOf<float>({0.0f, 1.0f})},
      {"complex64 keeps the real part", bytesOf<float>({1.5f, 9.0f, -2.0f, 3.0f}), mx::Dtype::complex64,
       mx::Dtype::float32, bytesOf<float>({1.5f, -2.0f})},
      {"to complex64", bytesOf<std::int16_t>({-3}), mx::Dtype::int16, mx::Dtype::complex64,
       bytesOf<float>({-3.0f, 0.0f})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The element count follows from the source type: the complex64 case has four floats, 16 bytes
    // / 8 = 2 elements.
    const auto n = static_cast<std::int32_t>(c.in.size() / mx::sizeOf(c.from));
    mx::Array a = mx::astype(arrayOf(c.in, {n}, c.from), c.to);
    EXPECT_EQ(a.dtype(), c.to);
    // Has to come before bytes(), which makes the array compute its elements.
    EXPECT_FALSE(a.evaluated()) << "conversion is lazy";
    EXPECT_EQ(a.bytes(), c.want);
  }
}

// The first checks need the default as the program starts with it, and the last switch back to the
// GPU leaves that same default to later tests. Stream index 0 belongs to the CPU and 1 to the GPU.
TEST(MlxDevice, DefaultIsTheGpuAndStreamsFollowTheDevice) {
  EXPECT_EQ(mx::defaultDevice(), (mx::Device{mx::DeviceType::gpu, 0}));
  EXPECT_EQ(mx::defaultStream().device.type, mx::DeviceType::gpu);
  mx::setDefaultDevice({mx::DeviceType::cpu, 0});
  EXPECT_EQ(mx::defaultStream(), (mx::Stream{0, {mx::DeviceType::cpu, 0}}));
  mx::setDefaultDevice({mx::DeviceType::gpu, 0});
  EXPECT_EQ(mx::defaultStream(), (mx::Stream{1, {mx::DeviceType::gpu, 0}}));
}

// The colon and text appear only when a description was given; without one the optional is empty,
// which differs from an empty string.
TEST(MlxErrorObject, PrintableDescriptionNamesDomainCodeAndText) {
  EXPECT_STREQ(mx::ErrorObject("velkora", 3, "input x: 8 bytes for a shape of 12").what(),
               "velkora error 3: input x: 8 bytes for a shape of 12");
  const mx::ErrorObject bare("velkora", 1);
  EXPECT_STREQ(bare.what(), "velkora error 1");
  EXPECT_FALSE(bare.description().has_value());
}

TEST(MlxCache, ReleasedBuffersAreKeptUntilCleared) {
  // Earlier tests may have released buffers, so the count has to start from zero.
  mx::clearCache();
  ASSERT_EQ(mx::cacheMemory(), 0u);
  {
    // Both objects die at the end of this block, but only the array's buffer goes to the cache;
    // the vector is an ordinary allocation. That leaves exactly 65536 bytes.
    std::vector<std::uint8_t> big(1 << 16);
    mx::Array a(big.data(), big.size(), {1 << 16}, mx::Dtype::uint8);
  }
  EXPECT_EQ(mx::cacheMemory(), std::size_t{1} << 16);
  mx::clearCache();
  EXPECT_EQ(mx::cacheMemory(), 0u);
}

TEST(MlxVersion, NamesThisLayerNotAnMlxRelease) {
  // Only two fragments are looked for, so the rest of the text is free to change.
  const std::string v = mx::version();
  EXPECT_NE(v.find("velkora"), std::string::npos) << v;
  EXPECT_NE(v.find("CPU"), std::string::npos) << v;
}

}  // namespace
