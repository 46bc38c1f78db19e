// Internals of the MLX plug-in: the JSON writer, output
// conversion, allocation failures while exporting, and the trace of the
// session's compiled function.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "mlxfn_fixture.hpp"
#include "plugin.hpp"
#include "velkora/mlx_plugin.h"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::mlxplugin {
namespace {

namespace fs = std::filesystem;

// T is the storage type and need not match the element type: 16-bit floats go in as uint16_t bit
// patterns, bools as uint8_t and complex64 as float pairs, so {1, 2} with shape {1} is one complex
// value. The byte count comes from the vector alone, so the caller has to keep it equal to the
// shape's element count times the size of t.
template <typename T>
mx::Array arrayOf(std::vector<T> v, mx::Shape shape, mx::Dtype t) {
  return mx::Array(v.data(), v.size() * sizeof(T), std::move(shape), t);
}

// Reinterprets the raw bytes without looking at t.dtype, so the caller has to pick T to match. The
// result is a copy and outlives the release of the tensor.
template <typename T>
std::vector<T> valuesOf(const vk_tensor& t) {
  std::vector<T> v(static_cast<std::size_t>(t.nbytes) / sizeof(T));
  std::memcpy(v.data(), t.data, v.size() * sizeof(T));
  return v;
}

TEST(MlxPluginJson, SortedCompactAndEscaped) {
  struct Case {
    const char* what;
    Value value;
    const char* text;
  };
  // Byte order puts "B" (0x42) before "a" (0x61). The \xFF literal is split because a hex escape
  // swallows every hex digit after it, and "b" is one. Invalid bytes are replaced one by one, so
  // \xC0\xAF gives two U+FFFD (EF BF BD). A NaN or infinity replaces the whole document by {},
  // even where the root is a list.
  const Case cases[] = {
      {"keys sorted by bytes", Map{{"b", 1}, {"B", 2}, {"a", Map{{"z", 0}, {"y", 1}}}}, R"({"B":2,"a":{"y":1,"z":0},"b":1})"},
      {"slash escaped", Map{{"p", "a/b"}}, R"({"p":"a\/b"})"},
      {"controls escaped", Value(std::string("t\x01\n\"\\")), R"("t\u0001\n\"\\")"},
      {"UTF-8 kept", Value("Apple M4 \xE2\x84\xA2"), "\"Apple M4 \xE2\x84\xA2\""},
      {"invalid UTF-8 replaced", Value(std::string("a\xFF" "b\xC0\xAF")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"integral double", Value(100.0), "100"},
      {"negative zero", Value(-0.0), "0"},
      {"fraction", Value(0.25), "0.25"},
      {"null, bools, empty containers", List{nullptr, true, false, List{}, Map{}}, "[null,true,false,[],{}]"},
      {"NaN cannot be written", Map{{"x", std::nan("")}}, "{}"},
      {"infinity cannot be written", List{HUGE_VAL}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonString(c.value), c.text);
  }
}

TEST(MlxPluginExport, OutputsGetAnInterfaceTypeOrAreRefused) {
  const std::vector<std::int32_t> grid{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    mx::Array array;
    std::int32_t code;
    std::int64_t nbytes;
  };
  // Ten doubles shrink from 80 to 40 bytes. Unsigned types go to the next wider signed type: 65535
  // exceeds int16 and 4000000000 exceeds int32. The float16 row has an empty shape, which still
  // means one element, so ndim is 0 and nbytes is 2.
  const Case cases[] = {
      {"float64 to float32", arrayOf<double>(std::vector<double>(10, 0.5), {10}, mx::Dtype::float64), VK_DTYPE_FLOAT32, 40},
      {"bfloat16 to float32", arrayOf<std::uint16_t>(std::vector<std::uint16_t>(10, 0x3f80), {10}, mx::Dtype::bfloat16),
       VK_DTYPE_FLOAT32, 40},
      {"uint16 widens to int32", arrayOf<std::uint16_t>({65535, 1}, {2}, mx::Dtype::uint16), VK_DTYPE_INT32, 8},
      {"uint32 widens to int64", arrayOf<std::uint32_t>({4000000000u}, {1}, mx::Dtype::uint32), VK_DTYPE_INT64, 8},
      {"uint64 that fits", arrayOf<std::uint64_t>({INT64_MAX}, {1}, mx::Dtype::uint64), VK_DTYPE_INT64, 8},
      {"float16 kept", arrayOf<std::uint16_t>({0x3c00}, {}, mx::Dtype::float16), VK_DTYPE_FLOAT16, 2},
      {"int16 kept", arrayOf<std::int16_t>({-7}, {1}, mx::Dtype::int16), VK_DTYPE_INT16, 2},
      {"bool kept", arrayOf<std::uint8_t>({1, 0}, {2}, mx::Dtype::bool_), VK_DTYPE_BOOL, 2},
      {"transposed, packed row-major", mx::transpose(arrayOf<std::int32_t>(grid, {2, 3}, mx::Dtype::int32), {1, 0}),
       VK_DTYPE_INT32, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vk_tensors out{};
    exportTensors({{"o", c.array}}, out);
    // An assertion rather than an expectation, because the checks below index items[0].
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out.items[0].dtype, c.code);
    EXPECT_EQ(out.items[0].nbytes, c.nbytes);
    EXPECT_EQ(out.items[0].ndim, static_cast<std::int32_t>(c.array.shape().size()));
    EXPECT_STREQ(out.items[0].name, "o");
    kit::releaseTensors(out);
  }

  // The table above checks types and sizes; this part checks the values, with three tensors in one
  // record to cover their order too.
  vk_tensors out{};
  exportTensors({{"u", arrayOf<std::uint16_t>({65535, 1}, {2}, mx::Dtype::uint16)},
                 {"t", mx::transpose(arrayOf<std::int32_t>(grid, {2, 3}, mx::Dtype::int32), {1, 0})},
                 {"w", arrayOf<std::uint32_t>({4000000000u}, {1}, mx::Dtype::uint32)}},
                out);
  // Reading the 16 bits as signed would turn 65535 into -1.
  EXPECT_EQ(valuesOf<std::int32_t>(out.items[0]), (std::vector<std::int32_t>{65535, 1}));
  // The grid is 1 2 3 / 4 5 6, so its transpose reads 1 4 / 2 5 / 3 6. Copying the source buffer
  // without regard to the new axis order would give 1 to 6 instead.
  EXPECT_EQ(valuesOf<std::int32_t>(out.items[1]), (std::vector<std::int32_t>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(out.items[1].shape[0], 3);
  EXPECT_EQ(valuesOf<std::int64_t>(out.items[2]), (std::vector<std::int64_t>{4000000000}));
  kit::releaseTensors(out);

  struct Refused {
    const char* what;
    mx::Array array;
    const char* text;
  };
  // In the uint64 row the first value, 1, fits, so the range check has to get past the first
  // element to find the bad one.
  const Refused refused[] = {
      {"complex64", arrayOf<float>({1, 2}, {1}, mx::Dtype::complex64),
       "velkora error 5: output o: complex64 has no element type in the interface"},
      {"uint64 above INT64_MAX", arrayOf<std::uint64_t>({1, UINT64_MAX}, {2}, mx::Dtype::uint64),
       "velkora error 5: output o: uint64 value 18446744073709551615 does not fit the interface's int64"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    vk_tensors untouched{nullptr, 0, 0};
    try {
      // A good tensor precedes the refused one, so the throw must not leave a half-filled record
      // behind.
      exportTensors({{"ok", arrayOf<float>({1}, {1}, mx::Dtype::float32)}, {"o", r.array}}, untouched);
      ADD_FAILURE() << "exported";
    } catch (const mx::ErrorObject& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
    EXPECT_EQ(untouched.items, nullptr);
  }
}

// Fails the n-th allocation (counted from 0) and counts all of them.
int gAllocations = 0;
// -1 matches no index, so nothing fails until a test sets it.
int gFailAt = -1;
void* failingAllocate(std::size_t n) {
  // The comparison uses the index before the increment, and a failed call is counted as well.
  if (gAllocations++ == gFailAt) return nullptr;
  return std::malloc(n);
}

// A first run without failures counts the allocations; then the export is repeated once per
// allocation with exactly that one failing.
TEST(MlxPluginExport, APartialAllocationFailureFreesWhatItMadeAndLeavesOutAlone) {
  const std::vector<std::pair<std::string, mx::Array>> pairs{
      {"a", arrayOf<float>({1, 2}, {2}, mx::Dtype::float32)}, {"b", arrayOf<float>({3}, {1}, mx::Dtype::float32)}};
  gAllocations = 0;
  gFailAt = -1;
  vk_tensors probe{};
  exportTensors(pairs, probe, &failingAllocate);
  kit::releaseTensors(probe);
  // Kept in a local because the loop resets the global counter.
  const int total = gAllocations;
  // One items block plus three blocks for each of the two tensors: 1 + 2 * 3 = 7.
  ASSERT_EQ(total, 7) << "items, then name, shape and data per tensor";
  for (int k = 0; k < total; ++k) {
    SCOPED_TRACE(k);
    gAllocations = 0;
    gFailAt = k;
    vk_tensor sentinel{};
    // The sentinel lies on the stack and the count is deliberately false, so writing to, walking
    // or freeing the caller's record on failure would show.
    vk_tensors out{&sentinel, 99, 0};
    EXPECT_THROW(exportTensors(pairs, out, &failingAllocate), std::bad_alloc);
    EXPECT_EQ(out.items, &sentinel);  // ASan reports whatever was left allocated
    EXPECT_EQ(out.count, 99);
  }
}

class MlxPluginTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    vt::ModelBuilder b;
    vt::linearModel(b, 4, 3);
    vt::writeMlxfn(b, file_, vt::mlxExporter());
  }
  std::string variant() const {
    return compactJson(Map{{"id", "t"}, {"path", file_.string()}, {"inputs", List{"x"}}, {"outputs", List{"y"}}});
  }
  // Has to be declared before file_, whose initializer uses it; members are initialized in
  // declaration order.
  test_support::TempDir dir_{"velkora_mlx_trace"};
  fs::path file_ = dir_.path() / "trace.mlxfn";
};

// The record points into v and shape, so both must outlive it and must not be resized while it is
// in use.
vk_tensor floatInput(std::vector<float>& v, std::vector<std::int64_t>& shape) {
  return vk_tensor{"x", VK_DTYPE_FLOAT32, static_cast<std::int32_t>(shape.size()), shape.data(), v.data(),
                   static_cast<std::int64_t>(v.size() * 4)};
}

TEST_F(MlxPluginTrace, TheFirstCallTracesAndAFailedCallKeepsNoTrace) {
  char* err = nullptr;
  void* h = vk_mlx_session_open("gpu", variant().c_str(), "{}", &err);
  ASSERT_NE(h, nullptr) << (err ? err : "");
  // Reaches behind the opaque handle for the trace counter and the parked error, which the C
  // interface does not return. The reference dies with the session.
  Session& s = *static_cast<SessionHandle*>(h)->session;
  EXPECT_EQ(mx::defaultDevice().type, mx::DeviceType::gpu);
  EXPECT_EQ(s.run.traceCount(), 0u) << "opening traces nothing";

  // Six floats do fill a 2 x 3 shape, so the byte count is consistent and the call fails because
  // the function takes (1, 4).
  std::vector<float> good(4, 1.0f), bad(6, 1.0f);
  std::vector<std::int64_t> shape{1, 4}, wrong{2, 3};
  vk_tensor goodItem = floatInput(good, shape), badItem = floatInput(bad, wrong);
  const vk_tensors goodIn{&goodItem, 1, 0}, badIn{&badItem, 1, 0};

  // Frees the outputs and the text on success and failure alike; both start out empty, so a failed
  // call leaves nothing odd to release.
  auto predict = [&](const vk_tensors& in) {
    vk_tensors out{};
    char* e = nullptr;
    const int32_t status = vk_mlx_session_predict(h, &in, &out, &e);
    vk_mlx_tensors_free(&out, 0);
    std::free(e);
    return status;
  };
  // The order matters: a failure before any trace exists, a good call that traces, a replay, then
  // a failure with the trace in place.
  EXPECT_EQ(predict(badIn), 1);
  EXPECT_EQ(s.run.traceCount(), 0u);
  // An error still parked here could surface in a later, unrelated call.
  EXPECT_EQ(s.failure->take(), nullptr) << "runChecked took the parked error";
  EXPECT_EQ(predict(goodIn), 0);
  EXPECT_EQ(s.run.traceCount(), 1u) << "the cold call traced";
  EXPECT_EQ(predict(goodIn), 0);
  EXPECT_EQ(predict(badIn), 1);
  EXPECT_EQ(s.run.traceCount(), 1u) << "replayed, and the failure added nothing";

  vk_mlx_session_close(h);
  // h and s are gone by now; this reads the runtime's own counter, not the session.
  EXPECT_EQ(mx::cacheMemory(), 0u) << "closing clears the buffer cache";
}

}  // namespace
}  // namespace velkora::mlxplugin
