// The Core Foundation, IOKit and Foundation surface on this machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "velkora/macos/corefoundation.hpp"
#include "velkora/macos/foundation.hpp"
#include "velkora/macos/iokit.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora::macos {
namespace {

namespace fs = std::filesystem;

using test_support::firstLine;

// Checks the macOS-style calls against what Linux itself reports: string creation and read-out,
// then platform identity, power sources and power mode. The string test runs on fixed inputs; the
// others read files under /sys or /etc and derive the expected answer from them, so they hold on
// machines with and without the hardware. Results of Create and Copy calls are released here,
// while the power source type comes from a Get call and is only borrowed.
TEST(CoreFoundation, StringsRoundTripAndRefuse) {
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "Grüße", kCFStringEncodingUTF8);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
  char buf[8];
  ASSERT_TRUE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8));  // 7 bytes and the NUL
  EXPECT_STREQ(buf, "Grüße");
  // Seven bytes hold the text but not its NUL, so the call must refuse instead of truncating.
  char small[7];
  EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(s, buf, sizeof buf, 0x0600));
  CFRetain(s);
  CFRelease(s);
  CFRelease(s);  // the sanitizer build catches a leak or an early free here

  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is no continuation byte, so creation must fail.
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "\xC3\x28", kCFStringEncodingUTF8), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "ok", 0x0600), nullptr);
}

TEST(IOKit, PlatformUuidIsThisMachinesIdentity) {
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOPlatformExpertDevice"));
  ASSERT_NE(service, 0u);
  CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, "IOPlatformUUID", kCFStringEncodingUTF8);
  CFTypeRef value = IORegistryEntryCreateCFProperty(service, key, kCFAllocatorDefault, 0);
  CFRelease(key);

  std::string dmi = firstLine("/sys/class/dmi/id/product_uuid");
  std::string machineId = firstLine("/etc/machine-id");
  // With no DMI UUID and no 32-digit machine id there is nothing to build an identity from, and
  // the property must be absent.
  if (dmi.empty() && machineId.size() != 32) {
    EXPECT_EQ(value, nullptr);
  } else {
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(CFGetTypeID(value), CFStringGetTypeID());
    char buf[64];
    ASSERT_TRUE(CFStringGetCString(static_cast<CFStringRef>(value), buf, sizeof buf, kCFStringEncodingUTF8));
    std::string uuid = buf;
    // 32 hex digits and 4 hyphens.
    ASSERT_EQ(uuid.size(), 36u);
    std::string hex;
    for (char c : uuid)
      if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the fallback is compared digit by digit; with a DMI value present just the form is
    // checked.
    if (dmi.empty()) {
      EXPECT_EQ(hex, machineId);
    }
    CFRelease(value);
  }
  EXPECT_EQ(IOObjectRelease(service), KERN_SUCCESS);

  EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOPMrootDomain")), 0u);
}

TEST(IOKit, PowerSourcesFollowSysfs) {
  bool listed = false;
  // The error-code overload turns a missing directory into an empty loop instead of an exception,
  // leaving listed false.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/power_supply", ec))
    if (fs::exists(e.path() / "type")) listed = true;
  CFTypeRef info = IOPSCopyPowerSourcesInfo();
  EXPECT_EQ(info != nullptr, listed);
  if (info) {
    CFStringRef type = IOPSGetProvidingPowerSourceType(info);
    if (type) {
      char buf[32];
      ASSERT_TRUE(CFStringGetCString(type, buf, sizeof buf, kCFStringEncodingUTF8));
      EXPECT_TRUE(std::string(buf) == "AC Power" || std::string(buf) == "Battery Power") << buf;
    }
    CFRelease(info);
  }
  EXPECT_EQ(IOPSGetProvidingPowerSourceType(nullptr), nullptr);
}

TEST(Foundation, PowerModeFollowsThePlatformProfile) {
  std::string profile = firstLine("/sys/firmware/acpi/platform_profile");
  auto low = NSProcessInfo::processInfo()->isLowPowerModeEnabled();
  auto settings = pmsetSettings();
  if (profile.empty()) {
    // Without a profile the answer is unknown, which differs from false.
    EXPECT_EQ(low, std::nullopt);
    EXPECT_EQ(settings, std::nullopt);
  } else {
    EXPECT_EQ(low, profile == "low-power");
    ASSERT_TRUE(settings);
    EXPECT_NE(settings->find(" powermode "), std::string::npos);
  }
}

}  // namespace
}  // namespace velkora::macos
