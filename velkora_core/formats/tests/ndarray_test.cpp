/*
 * Checks the array type and the number conversions beneath it: dtypes, construction, element
 * access, astype, views, transpose and rounding to float16 and float32. Most tests run a table of
 * cases against worked values. Bulk conversions are also compared with the element accessors, and
 * the float16 routines with arrays computed by NumPy. The inputs for the sampled NumPy results are
 * generated again here, so the generator must match the script's bit for bit.
 */
#include "velkora/formats/ndarray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/test_support/expect.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora {
namespace {

using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test_support::messageOf;

std::string oracleDir() { return (test_support::sourceDir() / "velkora_core/formats/tests/oracles").string(); }

// ---------------------------------------------------------------- DType

TEST(DTypeTest, MembersInIndexOrderWithNamesAndSizes) {
  struct Row {
    DType dtype;
    const char* name;
    std::size_t itemSize;
    bool isFloat;
    const char* text;
  };
  const Row rows[] = {
      {DType::float16, "float16", 2, true, "DType.float16"}, {DType::float32, "float32", 4, true, "DType.float32"},
      {DType::float64, "float64", 8, true, "DType.float64"}, {DType::int8, "int8", 1, false, "DType.int8"},
      {DType::int16, "int16", 2, false, "DType.int16"},      {DType::int32, "int32", 4, false, "DType.int32"},
      {DType::int64, "int64", 8, false, "DType.int64"},      {DType::uint8, "uint8", 1, false, "DType.uint8"},
      {DType::uint16, "uint16", 2, false, "DType.uint16"},   {DType::uint32, "uint32", 4, false, "DType.uint32"},
      {DType::uint64, "uint64", 8, false, "DType.uint64"},   {DType::bool_, "bool", 1, false, "DType.bool_"},
  };
  ASSERT_EQ(std::size(rows), DType::all().size());
  // The position of a row is the index under test, so the rows must stay in the order of
  // DType::all().
  for (int i = 0; i < DType::kCount; ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.dtype.index(), i);
    EXPECT_EQ(DType::all()[i], r.dtype);
    EXPECT_EQ(DType::fromIndex(i), r.dtype);
    EXPECT_EQ(r.dtype.name(), r.name);
    EXPECT_EQ(r.dtype.itemSize(), r.itemSize);
    EXPECT_EQ(r.dtype.isFloat(), r.isFloat);
    EXPECT_EQ(r.dtype.toString(), r.text);
    EXPECT_EQ(DType::byName(r.name), r.dtype);
  }
}

TEST(DTypeTest, ByNameRejectsIdentifiersAndUnknownNames) {
  // Lookup goes by the dtype's name and minds case: "bool" is found, but the C++ identifier bool_
  // is not.
  for (const char* bad : {"bool_", "float8", "", "Float32", "f4"}) {
    SCOPED_TRACE(bad);
    const std::string msg = messageOf<ArgumentError>([&] { DType::byName(bad); });
    EXPECT_THAT(msg, HasSubstr("dtype"));
    EXPECT_THAT(msg, HasSubstr(std::string("\"") + bad + "\""));
  }
  // There are 12 dtypes, so this is the first index past the end.
  EXPECT_THROW(DType::fromIndex(12), ArgumentError);
  EXPECT_THROW(DType::fromIndex(-1), ArgumentError);
}

// ---------------------------------------------------------------- construction

TEST(NDArrayTest, ConstructorChecksElementCount) {
  EXPECT_EQ(messageOf<ArgumentError>([] { NDArray(DType::float32, {2, 3}, std::vector<float>(5)); }),
            "data has 5 elements, shape [2, 3] needs 6");
  // The element type of the data must be the dtype's stored type.
  EXPECT_THROW(NDArray(DType::float64, {2}, std::vector<float>(2)), ArgumentError);
  // float16 is stored as uint16 bit patterns and bool as uint8. A signed vector is refused
  // although its elements have the right width.
  EXPECT_THROW(NDArray(DType::float16, {2}, std::vector<std::int16_t>(2)), ArgumentError);
  EXPECT_NO_THROW(NDArray(DType::float16, {2}, std::vector<std::uint16_t>(2)));
  EXPECT_NO_THROW(NDArray(DType::bool_, {2}, std::vector<std::uint8_t>(2)));
  // Raw storage must hold whole elements.
  EXPECT_THROW(NDArray(DType::int32, {1}, ArrayStorage::allocate(5)), ArgumentError);
}

TEST(NDArrayTest, ZeroDimensionalArrayHoldsOneElement) {
  // The product of no extents is 1, so this shape needs exactly one element, and the empty vector
  // below is refused.
  NDArray a(DType::float64, {}, std::vector<double>{2.5});
  EXPECT_EQ(a.ndim(), 0u);
  EXPECT_EQ(a.size(), 1);
  EXPECT_EQ(a.getDouble(0), 2.5);
  EXPECT_EQ(a.toString(), "NDArray(float64, [])");
  EXPECT_THROW(NDArray(DType::float64, {}, std::vector<double>{}), ArgumentError);
}

TEST(NDArrayTest, NegativeAndOverflowingExtentsAreRejected) {
  struct Case {
    const char* what;
    Shape shape;
  };
  const Case cases[] = {
      {"negative", {2, -3}},
      // -2 x -3 has the right product, which an unchecked product would accept.
      {"two negatives", {-2, -3}},
      {"product beyond int64", {std::int64_t{1} << 32, std::int64_t{1} << 32}},
      // Wraps to 0 modulo 2^64, so an unchecked product would pass an empty buffer.
      {"product wrapping to zero", {std::int64_t{1} << 32, std::int64_t{1} << 32, std::int64_t{1} << 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(NDArray(DType::float32, c.shape, ArrayStorage{}), ArgumentError);
    EXPECT_THROW(NDArray::zeros(DType::uint8, c.shape), ArgumentError);
    EXPECT_THROW(checkedElementCount(c.shape), ArgumentError);
  }
  // Bytes beyond int64 although the element count fits.
  EXPECT_THROW(NDArray::zeros(DType::float64, {std::int64_t{1} << 61}), ArgumentError);
  EXPECT_EQ(checkedElementCount(Shape{}), 1);
  // One zero extent makes the array empty, however large the others are.
  EXPECT_EQ(checkedElementCount(Shape{0, std::int64_t{1} << 62}), 0);
}

TEST(NDArrayTest, ZerosAreZeroAndToStringNamesDtypeAndShape) {
  NDArray a = NDArray::zeros(DType::float16, {2});
  EXPECT_EQ(a.toString(), "NDArray(float16, [2])");
  EXPECT_EQ(NDArray::zeros(DType::float32, {1, 3}).toString(), "NDArray(float32, [1, 3])");
  for (DType d : DType::all()) {
    SCOPED_TRACE(d.toString());
    NDArray z = NDArray::zeros(d, {3, 5});
    EXPECT_EQ(z.byteSize(), 15 * d.itemSize());
    for (std::uint8_t b : z.bytes()) ASSERT_EQ(b, 0);
  }
}

TEST(NDArrayTest, StorageWindowsAreCheckedAndKeepOwnersAlive) {
  ArrayStorage s = ArrayStorage::allocate(16);
  // The arguments are offset and length in 16 bytes: 12 + 8 = 20 runs past the end, and 17 lies
  // outside even with length 0. Offset 16 with length 0 is the empty window at the end.
  EXPECT_THROW(s.window(12, 8), RangeError);
  EXPECT_THROW(s.window(17, 0), RangeError);
  EXPECT_EQ(s.window(16, 0).size(), 0u);
  // A misaligned window cannot hold int32 elements.
  EXPECT_THROW(NDArray(DType::int32, {1}, s.window(1, 4)), ArgumentError);

  // The array uses the vector's own memory and shares its ownership. After owner.reset() only the
  // array's storage keeps the vector alive, and assigning an empty array drops that last
  // reference, which the weak pointer observes.
  auto owner = std::make_shared<std::vector<std::int32_t>>(std::vector<std::int32_t>{7, 8, 9});
  NDArray a(DType::int32, {3},
            ArrayStorage::alias(owner, reinterpret_cast<std::uint8_t*>(owner->data()), owner->size() * 4));
  std::weak_ptr<std::vector<std::int32_t>> watch = owner;
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(a.getInt(2), 9);
  a = NDArray();
  EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------- element access

TEST(NDArrayTest, ElementRulesPerDtype) {
  struct Case {
    const char* what;
    DType dtype;
    bool viaDouble;  // store with setDouble (else setInt)
    // The input of setDouble, as v below is the input of setInt; the one a case does not use is 0.
    double x;
    std::int64_t v;
    double wantDouble;
    std::int64_t wantInt;  // getInt, when the element reads as an integer
    bool intReadFails;
  };
  // 300.7 truncates to 300, and 300 - 256 = 44. 40000 - 65536 = -25536. 1e30 saturates to the
  // int64 maximum, whose low 32 bits are all ones, so int32 reads -1. 1 + 2^-11 lies halfway
  // between the float16 values 1 and 1 + 2^-10 and goes to the even one; 2049 lies between 2048
  // and 2050 and goes to 2048. A uint64 element is read through int64, so all ones give -1, from
  // getDouble too.
  const Case cases[] = {
      {"float16 -2.5 truncates toward zero", DType::float16, true, -2.5, 0, -2.5, -2, false},
      {"float16 rounds to even", DType::float16, true, 1.0 + 0x1p-11, 0, 1.0, 1, false},
      {"float16 overflow to inf", DType::float16, true, 65520.0, 0, kInf, 0, true},
      {"float16 setInt", DType::float16, false, 0, 2049, 2048.0, 2048, false},
      {"float32 rounds", DType::float32, true, 0.1, 0, static_cast<double>(0.1f), 0, false},
      {"float32 beyond range", DType::float32, true, 1e300, 0, kInf, 0, true},
      {"float32 just above FLT_MAX", DType::float32, true, 3.4028235e38 * (1 + 0x1p-30), 0,
       static_cast<double>(std::numeric_limits<float>::max()), std::numeric_limits<std::int64_t>::max(), false},
      {"float32 setInt rounds to float", DType::float32, false, 0, (std::int64_t{1} << 24) + 1, 16777216.0, 16777216,
       false},
      {"float64 as is", DType::float64, true, -1e-300, 0, -1e-300, 0, false},
      {"float64 getInt saturates", DType::float64, true, 1e30, 0, 1e30, std::numeric_limits<std::int64_t>::max(),
       false},
      {"float64 getInt saturates low", DType::float64, true, -1e30, 0, -1e30, std::numeric_limits<std::int64_t>::min(),
       false},
      {"float64 NaN cannot become an integer", DType::float64, true, kNaN, 0, kNaN, 0, true},
      {"int8 wraps 300", DType::int8, false, 0, 300, 44.0, 44, false},
      {"int8 setDouble truncates then wraps", DType::int8, true, 300.7, 0, 44.0, 44, false},
      {"int8 -1.9 truncates to -1", DType::int8, true, -1.9, 0, -1.0, -1, false},
      {"int16 wraps", DType::int16, false, 0, 40000, -25536.0, -25536, false},
      {"int32 setDouble saturates then wraps", DType::int32, true, 1e30, 0, -1.0, -1, false},
      {"int64 keeps all bits", DType::int64, false, 0, std::numeric_limits<std::int64_t>::min(), -0x1p63,
       std::numeric_limits<std::int64_t>::min(), false},
      {"uint8 wraps -1", DType::uint8, false, 0, -1, 255.0, 255, false},
      {"uint16 wraps", DType::uint16, false, 0, 65537, 1.0, 1, false},
      {"uint32 wraps -1", DType::uint32, false, 0, -1, 4294967295.0, 4294967295, false},
      {"uint64 max reads as -1", DType::uint64, false, 0, -1, -1.0, -1, false},
      {"bool setDouble NaN", DType::bool_, true, kNaN, 0, 1.0, 1, false},
      {"bool setDouble -0.0", DType::bool_, true, -0.0, 0, 0.0, 0, false},
      {"bool setDouble tiny", DType::bool_, true, 5e-324, 0, 1.0, 1, false},
      {"bool setInt", DType::bool_, false, 0, -7, 1.0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The store goes to the second element, so a wrong offset shows up in the first, which must
    // stay 0.
    NDArray a = NDArray::zeros(c.dtype, {2});
    if (c.viaDouble) {
      a.setDouble(1, c.x);
    } else {
      a.setInt(1, c.v);
    }
    if (std::isnan(c.wantDouble)) {
      EXPECT_TRUE(std::isnan(a.getDouble(1)));
    } else {
      EXPECT_EQ(a.getDouble(1), c.wantDouble);
      // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(a.getDouble(1)), std::signbit(c.wantDouble));
    }
    // NaN and infinity have no integer reading and throw, while a finite value beyond int64
    // saturates.
    if (c.intReadFails) {
      EXPECT_THROW(a.getInt(1), UnsupportedError);
    } else {
      EXPECT_EQ(a.getInt(1), c.wantInt);
    }
    EXPECT_EQ(a.getInt(0), 0) << "a neighbouring element changed";
  }
}

TEST(NDArrayTest, FailedStoresLeaveTheElementUnchanged) {
  // bool is not in this list, because it accepts NaN and stores 1.
  for (DType d : {DType::int8, DType::int32, DType::uint64, DType::int64}) {
    SCOPED_TRACE(d.toString());
    NDArray a = NDArray::zeros(d, {1});
    a.setInt(0, 5);
    EXPECT_THROW(a.setDouble(0, kNaN), UnsupportedError);
    EXPECT_THROW(a.setDouble(0, -kInf), UnsupportedError);
    EXPECT_EQ(a.getInt(0), 5);
  }
}

TEST(NDArrayTest, FlatIndexOutsideTheArrayIsARangeError) {
  NDArray a = NDArray::zeros(DType::int16, {2, 2});
  // 4 is the first index past 2 x 2 elements. The int64 maximum would overflow if it were
  // multiplied by the item size before being checked.
  for (std::int64_t i : {std::int64_t{-1}, std::int64_t{4}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(i);
    EXPECT_THROW(a.getInt(i), RangeError);
    EXPECT_THROW(a.getDouble(i), RangeError);
    EXPECT_THROW(a.setInt(i, 1), RangeError);
    EXPECT_THROW(a.setDouble(i, 1), RangeError);
  }
}

TEST(NDArrayTest, ListsCoverEveryDtype) {
  const std::vector<double> values = {0.0, 1.0, -2.0, 3.5, 100.0};
  for (DType d : DType::all()) {
    SCOPED_TRACE(d.toString());
    NDArray a = NDArray::fromDoubles(d, {5}, values);
    // The lists are compared with the element accessors and not with values, as storing can change
    // a value: 3.5 becomes 3 in an int8 array.
    const std::vector<double> got = a.toFloat64List();
    const std::vector<std::int64_t> ints = a.toIntList();
    ASSERT_EQ(got.size(), 5u);
    for (std::int64_t i = 0; i < 5; ++i) {
      EXPECT_EQ(got[static_cast<std::size_t>(i)], a.getDouble(i));
      EXPECT_EQ(ints[static_cast<std::size_t>(i)], a.getInt(i));
    }
  }
  // Spot values of the fast paths.
  EXPECT_EQ(NDArray::fromDoubles(DType::float32, {2}, std::vector<double>{0.1, -3.0}).toFloat64List(),
            (std::vector<double>{static_cast<double>(0.1f), -3.0}));
  // 0x3C00 has exponent field 15, which is the bias, and no fraction: 1. 0xC000 has the sign bit
  // and exponent field 16: -2.
  EXPECT_EQ(NDArray(DType::float16, {2}, std::vector<std::uint16_t>{0x3C00, 0xC000}).toFloat64List(),
            (std::vector<double>{1.0, -2.0}));
  EXPECT_EQ(NDArray(DType::uint64, {1}, std::vector<std::uint64_t>{~std::uint64_t{0}}).toIntList(),
            (std::vector<std::int64_t>{-1}));
  // Five values for a shape of three are refused, not cut off.
  EXPECT_THROW(NDArray::fromDoubles(DType::float32, {3}, values), ArgumentError);
  EXPECT_THROW(NDArray(DType::float32, {1}, std::vector<float>{NAN}).toIntList(), UnsupportedError);
}

// ---------------------------------------------------------------- astype

TEST(NDArrayTest, AstypeFollowsTheElementRules) {
  struct Case {
    const char* what;
    DType from;
    double value;        // stored with setDouble into float sources
    std::int64_t count;  // stored with setInt into integer sources
    DType to;
    double want;
  };
  // 1 + 3 * 2^-11 lies halfway between the float16 values 1 + 2^-10 and 1 + 2^-9 and goes to the
  // second, whose last bit is 0. 70000 is beyond 65504, the largest finite float16, and becomes
  // infinity. 200 - 256 = -56.
  const Case cases[] = {
      {"float32 to int8 wraps 300", DType::float32, 300.7, 0, DType::int8, 44},
      {"float32 to int8 truncates -1.9", DType::float32, -1.9, 0, DType::int8, -1},
      {"int64 to uint8 wraps -1", DType::int64, 0, -1, DType::uint8, 255},
      {"float32 to bool of NaN", DType::float32, kNaN, 0, DType::bool_, 1},
      {"float16 to bool of -0.0", DType::float16, -0.0, 0, DType::bool_, 0},
      {"int16 to bool", DType::int16, 0, -3, DType::bool_, 1},
      {"bool to float32", DType::bool_, 0, 1, DType::float32, 1},
      {"float64 to float16 rounds to even", DType::float64, 1.0 + 3 * 0x1p-11, 0, DType::float16, 1.0 + 4 * 0x1p-11},
      {"float16 to float64 is exact", DType::float16, 0x1p-24, 0, DType::float64, 0x1p-24},
      {"uint64 beyond int64 to float64", DType::uint64, 0, -1, DType::float64, -1},
      {"int32 to float16 overflows", DType::int32, 0, 70000, DType::float16, kInf},
      {"uint8 to int8 wraps", DType::uint8, 0, 200, DType::int8, -56},
      // Integers reach float32 through double: 2^53 + 2^29 + 1 becomes the tie 2^53 + 2^29 first, which
      // then goes to the even 2^53 (one direct rounding would give 2^53 + 2^30).
      {"int64 to float32 through double", DType::int64, 0, (std::int64_t{1} << 53) + (std::int64_t{1} << 29) + 1,
       DType::float32, 0x1p53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NDArray src = NDArray::zeros(c.from, {1});
    if (c.from.isFloat()) {
      src.setDouble(0, c.value);
    } else {
      src.setInt(0, c.count);
    }
    NDArray dst = src.astype(c.to);
    EXPECT_EQ(dst.dtype(), c.to);
    EXPECT_EQ(dst.getDouble(0), c.want);
  }
  NDArray nan(DType::float64, {2}, std::vector<double>{1.0, kNaN});
  EXPECT_THROW(nan.astype(DType::int32), UnsupportedError);
}

TEST(NDArrayTest, AstypeAgreesWithElementwiseConversionForEveryPair) {
  // The bulk loops must give what element-by-element conversion gives.
  const std::vector<double> values = {0.0, 1.0, -1.0, 2.75, -129.5, 255.0, 65504.0, 40000.5, -0.0, 7.0};
  for (DType from : DType::all()) {
    const NDArray src = NDArray::fromDoubles(from, {2, 5}, values);
    for (DType to : DType::all()) {
      SCOPED_TRACE(from.toString() + " -> " + to.toString());
      const NDArray dst = src.astype(to);
      ASSERT_EQ(dst.shape(), src.shape());
      NDArray want = NDArray::zeros(to, {2, 5});
      for (std::int64_t i = 0; i < src.size(); ++i) {
        // With a float on either side the reference value goes through double. Between integers it
        // goes through int64, which keeps all 64 bits where a double has only 53.
        if (from.isFloat() || to.isFloat()) {
          want.setDouble(i, src.getDouble(i));
        } else {
          want.setInt(i, src.getInt(i));
        }
      }
      // Comparing bytes also tells -0.0 from 0.0. This form of std::equal takes the length from
      // dst alone; want has the same dtype and, by the check above, the same shape.
      EXPECT_TRUE(std::equal(dst.bytes().begin(), dst.bytes().end(), want.bytes().begin()));
    }
  }
}

TEST(NDArrayTest, AstypeToTheSameDtypeIsAnIndependentCopy) {
  NDArray a(DType::int32, {3}, std::vector<std::int32_t>{1, 2, 3});
  // If the same dtype gave back shared storage, the write to b would show in a.
  NDArray b = a.astype(DType::int32);
  b.setInt(0, 99);
  EXPECT_EQ(a.getInt(0), 1);
  EXPECT_EQ(b.getInt(0), 99);
}

// ---------------------------------------------------------------- views

TEST(NDArrayTest, ReshapeInfersOneExtent) {
  struct Case {
    Shape from;
    Shape request;
    Shape want;
  };
  // The -1 becomes the element count divided by the product of the other extents: 12 / 4 = 3 in
  // the first case, 24 / (2 * 3) = 4 in the last. When another extent is 0 there is nothing to
  // divide by, and the inferred extent is 0.
  const Case cases[] = {
      {{2, 6}, {-1, 4}, {3, 4}},
      {{0}, {0, -1}, {0, 0}},
      {{2, 3}, {6}, {6}},
      {{}, {-1}, {1}},
      {{1, 1}, {}, {}},
      {{4, 0, 2}, {-1, 0}, {0, 0}},
      {{24}, {2, -1, 3}, {2, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shapeText(c.from) + " to " + shapeText(c.request));
    NDArray a = NDArray::zeros(DType::int8, c.from);
    EXPECT_EQ(a.reshape(c.request).shape(), c.want);
  }
}

TEST(NDArrayTest, ReshapeRejectsMismatchesAndBadExtents) {
  EXPECT_EQ(messageOf<ArgumentError>([] { NDArray::zeros(DType::float32, {2, 3}).reshape({4, -1}); }),
            "cannot reshape [2, 3] to [4, -1]");
  struct Case {
    Shape from;
    Shape request;
  };
  // 2^32 * 2^32 is 2^64, which wraps to 0 and would leave the -1 case with a zero divisor. (2^62 +
  // 1) * 4 is 2^64 + 4, which wraps to 4, the very element count of the source. The checks must
  // therefore catch the overflow itself.
  const Case cases[] = {
      {{2, 3}, {-1, -1}},
      {{2, 3}, {-2, -3}},  // the right product, from two negative extents
      {{2, 3}, {-3, 2, -1}},
      {{2, 3}, {7}},
      {{12}, {-1, std::int64_t{1} << 32, std::int64_t{1} << 32}},
      // Products that wrap to the element count modulo 2^64.
      {{0}, {std::int64_t{1} << 32, std::int64_t{1} << 32, std::int64_t{1} << 32}},
      {{4}, {(std::int64_t{1} << 62) + 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shapeText(c.from) + " to " + shapeText(c.request));
    NDArray a = NDArray::zeros(DType::int8, c.from);
    const std::string msg = messageOf<ArgumentError>([&] { a.reshape(c.request); });
    EXPECT_THAT(msg, HasSubstr("cannot reshape " + shapeText(c.from) + " to " + shapeText(c.request)));
    EXPECT_EQ(a.shape(), c.from);
  }
}

TEST(NDArrayTest, ViewsShareStorageAndCopiesDoNot) {
  NDArray a = NDArray::fromDoubles(DType::float32, {3, 2}, std::vector<double>{0, 1, 2, 3, 4, 5});
  // a is [[0, 1], [2, 3], [4, 5]]. Row 1 covers flat elements 2 and 3, so index 0 of row is
  // element 2 of a. slice(1, 3) covers elements 2 to 5, so index 3 of part is element 5.
  NDArray row = a[1];
  EXPECT_EQ(row.shape(), Shape{2});
  EXPECT_EQ(row.toFloat64List(), (std::vector<double>{2, 3}));
  row.setDouble(0, 20);
  EXPECT_EQ(a.getDouble(2), 20);

  NDArray part = a.slice(1, 3);
  EXPECT_EQ(part.shape(), (Shape{2, 2}));
  EXPECT_EQ(part.toFloat64List(), (std::vector<double>{20, 3, 4, 5}));
  part.setDouble(3, 50);
  EXPECT_EQ(a.getDouble(5), 50);

  NDArray flat = a.reshape({6});
  flat.setDouble(0, -1);
  EXPECT_EQ(a.getDouble(0), -1);

  NDArray copied = a.copy();
  copied.setDouble(1, 100);
  EXPECT_EQ(a.getDouble(1), 1);

  // bytes() is exactly the window, not the whole storage.
  EXPECT_EQ(part.bytes().size(), 16u);
  // part starts at row 1, which is 2 float32 elements or 8 bytes into a.
  EXPECT_EQ(part.bytes().data(), a.bytes().data() + 8);
  // Equal bounds give no rows, and the other extents stay.
  EXPECT_EQ(a.slice(2, 2).shape(), (Shape{0, 2}));
}

TEST(NDArrayTest, ViewsOutliveTheArrayTheyCameFrom) {
  NDArray row;
  {
    NDArray a = NDArray::fromDoubles(DType::float64, {2, 2}, std::vector<double>{1, 2, 3, 4});
    // The steps give [1, 2, 3, 4], then [3, 4], then the 0-d element 4. The arrays in between and
    // a itself are gone when row is read, so row must hold its own share of the storage.
    row = a.reshape({4}).slice(2, 4)[1];
  }
  EXPECT_EQ(row.getDouble(0), 4);  // the address sanitizer catches a dangling window
}

TEST(NDArrayTest, RowAndSliceBounds) {
  NDArray a = NDArray::zeros(DType::int32, {3, 2});
  EXPECT_THROW(a[3], RangeError);
  EXPECT_THROW(a[-1], RangeError);
  EXPECT_THROW(a.slice(2, 1), RangeError);
  EXPECT_THROW(a.slice(0, 4), RangeError);
  EXPECT_THROW(a.slice(-1, 1), RangeError);
  // A 0-d array has no rows. slice reports this as a wrong state, while indexing reports index 0
  // as out of range.
  NDArray scalar = NDArray::zeros(DType::int32, {});
  EXPECT_EQ(messageOf<StateError>([&] { scalar.slice(0, 1); }), "slice of a 0-d array");
  EXPECT_THROW(scalar[0], RangeError);
  // Rows of a zero-width array are empty windows.
  EXPECT_EQ(NDArray::zeros(DType::int32, {3, 0})[2].size(), 0);
}

TEST(NDArrayTest, TransposeMovesChannelsFirst) {
  const Shape shape = {2, 2, 3, 4};  // n, y, x, c
  NDArray src = NDArray::zeros(DType::int32, shape);
  // This gives each element a value of its own, so a misplaced element cannot go unnoticed.
  for (std::int64_t i = 0; i < src.size(); ++i) src.setInt(i, i * 7 + 1);
  NDArray t = src.transpose();
  ASSERT_EQ(t.shape(), (Shape{2, 4, 2, 3}));
  for (std::int64_t n = 0; n < 2; ++n)
    for (std::int64_t c = 0; c < 4; ++c)
      for (std::int64_t y = 0; y < 2; ++y)
        for (std::int64_t x = 0; x < 3; ++x) {
          // Both flat indices are row-major: the source uses the extents 2, 3, 4 after n, the
          // result 4, 2, 3 with c moved forward. For n = 1, y = 0, x = 2, c = 3, source element 35
          // must be result element 44.
          const std::int64_t want = src.getInt(((n * 2 + y) * 3 + x) * 4 + c);
          ASSERT_EQ(t.getInt(((n * 4 + c) * 2 + y) * 3 + x), want) << n << c << y << x;
        }
  // Independent storage.
  t.setInt(0, -5);
  EXPECT_EQ(src.getInt(0), 1);
  EXPECT_EQ(NDArray::zeros(DType::float32, {1, 2, 2, 3}).transpose().shape(), (Shape{1, 3, 2, 2}));
}

TEST(NDArrayTest, TransposeCopiesStoredBitsAndNeedsRankFour) {
  // A NaN payload survives: elements move as bits, not through double.
  NDArray h(DType::float16, {1, 1, 1, 2}, std::vector<std::uint16_t>{0x7E01, 0xFC00});
  const NDArray t = h.transpose();
  // The stored patterns are read directly, because getDouble would turn the NaN 0x7E01 into the
  // one NaN that halfToDouble gives.
  const auto bits = t.elements<std::uint16_t>();
  EXPECT_EQ(bits[0], 0x7E01);
  EXPECT_EQ(bits[1], 0xFC00);
  EXPECT_EQ(messageOf<ArgumentError>([] { NDArray::zeros(DType::float32, {1, 2, 3}).transpose(); }),
            "axes [0, 3, 1, 2] for ndim 3");
}

TEST(NDArrayTest, TypedElementViewsCheckTheType) {
  NDArray a = NDArray::zeros(DType::float32, {4});
  a.mutableElements<float>()[2] = 1.5f;
  EXPECT_EQ(a.getDouble(2), 1.5);
  EXPECT_THROW(a.elements<double>(), ArgumentError);
  // The same width is not enough: bool is stored as uint8, so a view as int8 is refused.
  EXPECT_THROW(NDArray::zeros(DType::bool_, {1}).elements<std::int8_t>(), ArgumentError);
}

// ---------------------------------------------------------------- half and float32 conversion

TEST(HalfTest, DoubleToHalfCases) {
  struct Case {
    double x;
    std::uint16_t want;
  };
  // 65504 is the largest finite float16 and the next step would be 65536, so 65520 lies halfway
  // and goes to infinity, while 65519.99 goes back down. 2^-24 is the smallest subnormal: half of
  // it, 2^-25, is a tie and goes to the even 0, but 1.5 times that half rounds up to 0x0001. NaN
  // keeps only its sign.
  const Case cases[] = {
      {1.0, 0x3C00},           {-2.0, 0xC000},          {65504.0, 0x7BFF},
      {65520.0, 0x7C00},       {65519.99, 0x7BFF},      {0x1p-24, 0x0001},
      {0x1p-25, 0x0000},       {1.5 * 0x1p-25, 0x0001}, {-0.0, 0x8000},
      {0.0, 0x0000},           {kNaN, 0x7E00},          {-kNaN, 0xFE00},
      {1.0 + 0x1p-11, 0x3C00}, {1.0 + 3 * 0x1p-11, 0x3C02},
      {kInf, 0x7C00},          {-kInf, 0xFC00},         {1e300, 0x7C00},
      {5e-324, 0x0000},        {-5e-324, 0x8000},       {0x1p-14, 0x0400},
      // The largest subnormal rounds up into the smallest normal.
      {0x1p-14 - 0x1p-26, 0x0400},
      {0x1p-14 - 0x1p-24, 0x03FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(doubleToHalf(c.x), c.want);
  }
  // A NaN read from float16 converts back as the negative quiet NaN.
  EXPECT_EQ(doubleToHalf(halfToDouble(0x7E01)), 0xFE00);
}

TEST(HalfTest, HalfToDoubleCases) {
  EXPECT_EQ(halfToDouble(0x7C00), kInf);
  EXPECT_EQ(halfToDouble(0xFC00), -kInf);
  EXPECT_EQ(halfToDouble(0x0001), 0x1p-24);
  EXPECT_EQ(halfToDouble(0x3C00), 1.0);
  const double negZero = halfToDouble(0x8000);
  EXPECT_EQ(negZero, 0.0);
  EXPECT_TRUE(std::signbit(negZero));
  // These patterns cover both signs as well as quiet and signalling NaNs, and they share one
  // answer. The bits are compared because a NaN is not equal even to itself.
  for (std::uint16_t nan : {0x7E01, 0x7C01, 0xFE00, 0x7FFF}) {
    SCOPED_TRACE(nan);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(halfToDouble(nan)), 0xFFF8000000000000ULL);
  }
}

// The generator shared with make_half_oracle.py.
struct SplitMix64 {
  std::uint64_t state;
  // The state grows by a fixed odd constant modulo 2^64, and only a copy of it is mixed, so the
  // sequence depends on the seed alone. Another constant or shift would give other samples than
  // the script's.
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

// Builds a double exactly halfway between two neighbouring float16 magnitudes, the hardest input
// for rounding to even. The bits of r choose the exponent field h from 0 to 30, the 10-bit
// fraction q and, with bit 63, the sign.
double tieOf(std::uint64_t r) {
  const std::uint64_t h = (r >> 10) % 31;
  const std::uint64_t q = r & 0x3FF;
  // For h = 0 the neighbours are q and q + 1 times 2^-24, so q = 0 gives 2^-25. For h = 15 and q =
  // 0 the result is 2049 * 2^-11 = 1 + 2^-11, halfway between 1 and 1 + 2^-10. The top case, h =
  // 30 and q = 1023, gives 4095 * 2^4 = 65520, the border to infinity.
  const double v = h == 0 ? std::ldexp(static_cast<double>(2 * q + 1), -25)
                          : std::ldexp(static_cast<double>(2048 + 2 * q + 1), static_cast<int>(h) - 26);
  return (r >> 63) ? -v : v;
}

// Makes the bits of sample i from the random word r; five kinds of sample take turns. The expected
// results belong to exactly this sequence, so the order of the cases and the shifts can only
// change together with the script and its output.
std::uint64_t sampleBits(std::uint64_t i, std::uint64_t r) {
  const std::uint64_t sign = r & (std::uint64_t{1} << 63);
  switch (i % 5) {
    // The word as it is, so NaN and infinity can occur here.
    case 0: return r;
    case 1: {
      // Exponents from -27 to 17 reach from below 2^-24, the smallest float16 subnormal, to beyond
      // the overflow just under 2^16.
      const std::int64_t e = -27 + static_cast<std::int64_t>((r >> 52) % 45);
      return sign | (static_cast<std::uint64_t>(1023 + e) << 52) | (r & ((std::uint64_t{1} << 52) - 1));
    }
    case 2: return std::bit_cast<std::uint64_t>(tieOf(r));
    // Moves a tie by -3 to 3 steps of the last bit of a double; a remainder of 3 leaves the tie
    // itself. Narrowing through float32 first would lose so small a step and round the value as a
    // tie.
    case 3: return std::bit_cast<std::uint64_t>(tieOf(r)) + ((r >> 20) % 7) - 3;
    default: {
      // Exponents at the borders of float32: 120 to 129 around its overflow at 2^128, or -155 to
      // -120 around its subnormals, the smallest of which is 2^-149.
      const std::int64_t e = ((r >> 51) & 1) ? 120 + static_cast<std::int64_t>((r >> 52) % 10)
                                             : -155 + static_cast<std::int64_t>((r >> 52) % 36);
      // Bit 51 of r has already chosen the range, so only the lower 51 bits go into the fraction
      // and its top bit stays 0.
      return sign | (static_cast<std::uint64_t>(1023 + e) << 52) | (r & ((std::uint64_t{1} << 51) - 1));
    }
  }
}

// Loads the NumPy results once for the tests of this suite, which only read them. Their element
// views point into the loaded arrays, so the map must live until TearDownTestSuite frees it.
class HalfOracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { oracle_ = new ArrayMap(readNpz(oracleDir() + "/half_oracle.npz")); }
  static void TearDownTestSuite() {
    delete oracle_;
    oracle_ = nullptr;
  }
  static ArrayMap* oracle_;
};
ArrayMap* HalfOracleTest::oracle_ = nullptr;

TEST_F(HalfOracleTest, EveryHalfPatternWidensAsNumPyDoes) {
  const auto want = oracle_->at("half_to_double").elements<double>();
  ASSERT_EQ(want.size(), 65536u);
  const auto& table = halfTable();
  int mismatches = 0;
  for (std::uint32_t i = 0; i < 65536; ++i) {
    const double got = halfToDouble(static_cast<std::uint16_t>(i));
    // Compared as bits, since == fails for two equal NaNs and takes -0.0 for 0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(table[i]), std::bit_cast<std::uint64_t>(got));
    if (std::isnan(want[i])) {
      // NumPy keeps sign and payload; this system always answers one NaN.
      if (std::bit_cast<std::uint64_t>(got) != 0xFFF8000000000000ULL) ++mismatches;
    } else if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want[i])) {
      ADD_FAILURE() << "pattern " << i << ": " << got << " vs NumPy " << want[i];
      // The loop ends at the eleventh mismatch, so a broken conversion does not print thousands of
      // lines.
      if (++mismatches > 10) break;
    }
  }
  // A wrong NaN above is counted without a message of its own, so this total is what reports it.
  EXPECT_EQ(mismatches, 0);
  // float16 arrays read through the table.
  NDArray all = NDArray::zeros(DType::float16, {65536});
  // Each 16-bit pattern is stored at its own index, so the widened list must equal the table
  // itself. memcmp also covers NaNs and signed zeros.
  auto bits = all.mutableElements<std::uint16_t>();
  for (std::uint32_t i = 0; i < 65536; ++i) bits[i] = static_cast<std::uint16_t>(i);
  const std::vector<double> widened = all.toFloat64List();
  EXPECT_EQ(std::memcmp(widened.data(), table.data(), sizeof(double) * 65536), 0);
}

TEST_F(HalfOracleTest, SampledDoublesNarrowAsNumPyDoes) {
  const auto wantHalf = oracle_->at("sample_to_half").elements<std::uint16_t>();
  const auto wantF32 = oracle_->at("sample_to_f32").elements<std::uint32_t>();
  const auto head = oracle_->at("sample_head").elements<std::uint64_t>();
  ASSERT_EQ(wantHalf.size(), 100000u);
  // One next() for each sample, in order, reproduces the script's inputs. The comparison with
  // sample_head below stops the test as soon as the two sequences part.
  SplitMix64 rng{0x5EEDF16};
  int faults = 0;
  // Half and float32 faults share one count, and the loop ends once it reaches ten.
  for (std::uint64_t i = 0; i < wantHalf.size() && faults < 10; ++i) {
    const std::uint64_t bits = sampleBits(i, rng.next());
    if (i < head.size()) {
      ASSERT_EQ(bits, head[i]) << "the generator differs from the script's at " << i;
    }
    const double x = std::bit_cast<double>(bits);
    const std::uint16_t got = doubleToHalf(x);
    // NumPy keeps NaN payload bits; this system writes the one quiet NaN.
    const std::uint16_t want = std::isnan(x) ? static_cast<std::uint16_t>(((bits >> 48) & 0x8000) | 0x7E00) : wantHalf[i];
    // For a NaN sample the shift by 48 moves the sign from bit 63 to bit 15, so 0x7E00 or 0xFE00
    // is expected.
    if (got != want) {
      ADD_FAILURE() << "sample " << i << " (" << x << "): " << got << " vs " << want;
      ++faults;
    }
    if (i < wantF32.size() && !std::isnan(x)) {
      // f32() answers a double that already has a float32 value, so the cast changes nothing and
      // the bits can be compared with NumPy's.
      const auto f = std::bit_cast<std::uint32_t>(static_cast<float>(f32(x)));
      if (f != wantF32[i]) {
        ADD_FAILURE() << "f32 of sample " << i << " (" << x << "): " << f << " vs " << wantF32[i];
        ++faults;
      }
    }
  }
  EXPECT_EQ(faults, 0);
}

TEST(F32Test, RoundsLikeTheProcessorWithoutUndefinedCasts) {
  constexpr double kMax = std::numeric_limits<float>::max();
  EXPECT_EQ(f32(0.1), static_cast<double>(0.1f));
  EXPECT_EQ(f32(kMax), kMax);
  EXPECT_EQ(f32(0x1.ffffffp127), kInf);  // halfway to 2^128 rounds to even: infinity
  // The largest float is 2^128 - 2^104, and the midpoint above is 2^128 - 2^103. One double step
  // below that midpoint must round down again.
  EXPECT_EQ(f32(std::nextafter(0x1.ffffffp127, 0.0)), kMax);
  // A plain cast of a finite double beyond the range of float is undefined in C++, so this case
  // needs its own handling.
  EXPECT_EQ(f32(-1e300), -kInf);
  EXPECT_TRUE(std::isnan(f32(kNaN)));
  // The smallest float32 subnormal is 2^-149, about 1.4e-45; this value is below half of it and
  // rounds to 0.
  EXPECT_EQ(f32(1e-50), 0.0);
}

TEST(TruncateTest, SaturatesAndRefusesNonFiniteValues) {
  EXPECT_EQ(truncateToInt64(-2.9), -2);
  // 2^63 is one more than the int64 maximum and saturates, while -2^63 below is the minimum itself
  // and fits exactly.
  EXPECT_EQ(truncateToInt64(0x1p63), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(truncateToInt64(-0x1p63), std::numeric_limits<std::int64_t>::min());
  // Doubles just below 2^63 are 1024 apart, so this one is 2^63 - 1024 and converts exactly,
  // without saturating.
  EXPECT_EQ(truncateToInt64(std::nextafter(0x1p63, 0.0)), std::int64_t{0x7FFFFFFFFFFFFC00});
  EXPECT_THROW(truncateToInt64(kNaN), UnsupportedError);
  EXPECT_THROW(truncateToInt64(kInf), UnsupportedError);
  EXPECT_THROW(truncateToInt64(-kInf), UnsupportedError);
}

}  // namespace
}  // namespace velkora
