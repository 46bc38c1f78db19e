// The consent screen's built-in legal documents.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "velkora/app/consent.hpp"
#include "velkora/definitions/settings.hpp"

namespace velkora::app {
namespace {

// The documents are plain text with one heading line per numbered section,
// in order, for the version the consent screen names.
TEST(LegalTexts, NumberedSectionsOfTheCurrentVersion) {
  const struct {
    LegalDocument doc;
    std::string_view title;
    int sections;
  } docs[] = {{termsOfUse(), "TERMS OF USE", 23}, {privacyPolicy(), "PRIVACY POLICY", 15}};
  EXPECT_EQ(kConsentVersionLine, "Version " + std::string(kTermsVersion) + ".");
  for (const auto& d : docs) {
    EXPECT_EQ(d.doc.title, d.title);
    EXPECT_NE(d.doc.text.find("Version " + std::string(kTermsVersion)), std::string_view::npos);
    int next = 1;
    std::size_t at = 0;
    while (at < d.doc.text.size()) {
      const std::size_t end = std::min(d.doc.text.find('\n', at), d.doc.text.size());
      const std::string line(d.doc.text.substr(at, end - at));
      if (line.rfind(std::to_string(next) + ". ", 0) == 0) ++next;
      at = end + 1;
    }
    EXPECT_EQ(next - 1, d.sections) << d.title;
    EXPECT_NE(d.doc.text.find("\n• "), std::string_view::npos) << d.title;
  }
}

}  // namespace
}  // namespace velkora::app
