/*
 * Checks the Value type and its insertion-ordered Map: strict kinds, lookup, reading and writing
 * through nested members, equality and copying. The tests share no state. Exceptions are part of
 * what is checked: TypeError for a wrong kind, RangeError for an integer that does not fit,
 * ArgumentError for an absent key.
 */
#include "velkora/formats/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "velkora/formats/errors.hpp"

namespace velkora {
namespace {

TEST(ValueTest, IntegersAndDoublesStayApart) {
  Value i = 30;
  Value d = 30.0;
  EXPECT_TRUE(i.isInt());
  EXPECT_TRUE(d.isDouble());
  EXPECT_FALSE(i == d);
  EXPECT_EQ(i.asDouble(), 30.0);  // an integer reads as a double on request
  EXPECT_THROW(d.asInt(), TypeError);
  EXPECT_THROW(Value("x").asInt(), TypeError);
  // The largest uint64 does not fit a signed 64-bit integer, so construction itself throws;
  // INT64_MAX is the last value accepted.
  EXPECT_THROW(Value(std::numeric_limits<std::uint64_t>::max()), RangeError);
  EXPECT_EQ(Value(std::uint64_t{INT64_MAX}).asInt(), INT64_MAX);
}

TEST(ValueTest, KindNamesArePythons) {
  struct Case {
    Value value;
    const char* name;
  };
  const Case cases[] = {{Value(), "NoneType"}, {true, "bool"}, {1, "int"},          {1.5, "float"},
                        {"s", "str"},          {List{}, "list"}, {Map{}, "dict"}};
  for (const auto& c : cases) EXPECT_STREQ(c.value.typeName(), c.name);
}

TEST(ValueTest, MapKeepsFirstPositionAndLastValue) {
  Map m;
  m.set("b", 1);
  m.set("a", 2);
  m.set("b", 3);
  ASSERT_EQ(m.keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m.at("b").asInt(), 3);
  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a"}));
  EXPECT_THROW(m.at("zz"), ArgumentError);
}

TEST(ValueTest, LargeMapLookupSurvivesEraseAndGrowth) {
  // Crosses the point where lookups switch to a hash index, erases from the
  // middle, and checks every key still finds its own value.
  Map m;
  for (int i = 0; i < 100; ++i) m.set("k" + std::to_string(i), i);
  // Removes 34 keys, k0 to k99 in steps of three, so k1 becomes the first; the next 40 must then
  // land at the end.
  for (int i = 0; i < 100; i += 3) ASSERT_TRUE(m.erase("k" + std::to_string(i)));
  for (int i = 100; i < 140; ++i) m.set("k" + std::to_string(i), i);
  for (int i = 0; i < 140; ++i) {
    const Value* v = m.find("k" + std::to_string(i));
    if (i < 100 && i % 3 == 0) {
      EXPECT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(v->asInt(), i);
    }
  }
  EXPECT_EQ(m.keys().front(), "k1");
  EXPECT_EQ(m.keys().back(), "k139");
}

TEST(ValueTest, MemberAccess) {
  Value v;
  // Writing through a null Value creates the maps on the way. Reading through the const reference
  // answers null for what is absent, even below an integer, where a write throws.
  v["a"]["b"] = 1;
  const Value& c = v;
  EXPECT_EQ(c["a"]["b"].asInt(), 1);
  EXPECT_TRUE(c["missing"].isNull());
  EXPECT_TRUE(c["a"]["b"]["deeper"].isNull());
  Value n = 5;
  EXPECT_THROW(n["x"] = 1, TypeError);
}

TEST(ValueTest, EqualityIsStrictAndOrdered) {
  Map ab{{"a", 1}, {"b", 2}};
  Map ba{{"b", 2}, {"a", 1}};
  EXPECT_FALSE(Value(ab) == Value(ba));
  EXPECT_TRUE(Value(ab) == Value(Map{{"a", 1}, {"b", 2}}));
  double nan = std::nan("");
  EXPECT_FALSE(Value(nan) == Value(nan));
  EXPECT_TRUE(Value(List{1, "x", Value()}) == Value(List{1, "x", Value()}));
}

TEST(ValueTest, CopiesAreDeep) {
  Value a = Map{{"list", List{1, 2}}};
  Value b = a;
  // Grows the list of the copy only; a shared list would show size 3 through a as well.
  b["list"].asList().push_back(3);
  EXPECT_EQ(a["list"].asList().size(), 2u);
  EXPECT_EQ(b["list"].asList().size(), 3u);
}

}  // namespace
}  // namespace velkora
