// The consent screen's texts and the two built-in legal documents of the
// current terms version (plain text: a heading line per numbered section,
// bullet lines beginning with "•"). Accepting is ShareController::accept.
#pragma once

#include <string_view>

namespace velkora::app {

inline constexpr std::string_view kConsentOverline = "TERMS OF USE AND PRIVACY POLICY";
inline constexpr std::string_view kConsentBody =
    "Velkora is free to use under its Terms of Use and Privacy Policy. Velkora cannot be used without accepting "
    "both documents.\n\nCompleted runs are shared with the Velkora results database; you can turn sharing off "
    "later.";
inline constexpr std::string_view kReadTermsLabel = "Read the Terms of Use";
inline constexpr std::string_view kReadPrivacyLabel = "Read the Privacy Policy";
inline constexpr std::string_view kAcceptLabel = "Accept";
inline constexpr std::string_view kDeclineLabel = "Decline";
inline constexpr std::string_view kConsentVersionLine = "Version 2026-11-04.";

inline constexpr std::string_view kTermsOfUseTitle = "TERMS OF USE";
inline constexpr std::string_view kPrivacyPolicyTitle = "PRIVACY POLICY";

struct LegalDocument {
  std::string_view title;
  std::string_view text;
};

LegalDocument termsOfUse();
LegalDocument privacyPolicy();

}  // namespace velkora::app
