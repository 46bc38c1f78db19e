#include "velkora/formats/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkora {
namespace {

TEST(Base64, PublishedVectors) {
  // RFC 4648, section 10, and bytes that use the last two letters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64Encode(bytes), text);
  }
}

TEST(Base64, DecodesCanonicalTextOnly) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9vYmFy", "foobar"}, {"+/+/AA==", std::string("\xfb\xff\xbf\x00", 4)},
  };
  for (const auto& [text, bytes] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64Decode(text), bytes);
    EXPECT_EQ(base64Encode(bytes), text);
  }
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", " Zm9v", "Zm-_",
                          "Zg==Zg==", "=Zg=", "Zm9v="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64Decode(bad), std::nullopt);
  }
}

// Long inputs are encoded piecewise: no padding or terminator may show up
// between pieces.
TEST(Base64, LongInputsEncodeAsOneText) {
  constexpr std::size_t kGroups = (std::size_t{1} << 20) + 7;
  std::string bytes, text;
  for (std::size_t i = 0; i < kGroups; ++i) {
    bytes += "Man";
    text += "TWFu";
  }
  bytes += "Ma";
  text += "TWE=";
  const std::string encoded = base64Encode(bytes);
  ASSERT_EQ(encoded.size(), text.size());
  EXPECT_TRUE(encoded == text);  // not printed whole when it fails
}

}  // namespace
}  // namespace velkora
