// Platform queries against what /proc, /sys and the kernel say on this machine.
#include "velkora/macos_ffi.hpp"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cpuinfo.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

using test_support::firstLine;
using testing::cpuinfoModelName;

TEST(MacosFfi, SysctlIntAnswersCoresAndFullMemory) {
  // Online processors are the yardstick here, not configured ones, so a processor taken offline
  // lowers both sides.
  EXPECT_EQ(sysctlInt("hw.ncpu"), sysconf(_SC_NPROCESSORS_ONLN));
  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  // 64 bits wide: machines with 4 GiB or more must not wrap.
  EXPECT_EQ(sysctlInt("hw.memsize"), static_cast<std::int64_t>(si.totalram) * si.mem_unit);
  // Linux lists these two devices on processors that mix core types. Only there may a second
  // performance level have an answer; elsewhere the query must come back empty.
  bool hybrid = fs::exists("/sys/devices/cpu_atom/cpus") && fs::exists("/sys/devices/cpu_core/cpus");
  EXPECT_EQ(sysctlInt("hw.perflevel1.physicalcpu").has_value(), hybrid);
  EXPECT_EQ(sysctlInt("sysctl.proc_translated"), std::nullopt);
  EXPECT_EQ(sysctlInt("no.such.value"), std::nullopt);
}

TEST(MacosFfi, SysctlStringAnswersBrandAndSystem) {
  std::string brand = cpuinfoModelName();
  // A machine whose cpuinfo names no model must give no brand, not an empty string.
  EXPECT_EQ(sysctlString("machdep.cpu.brand_string"), brand.empty() ? std::nullopt : std::optional(brand));
  EXPECT_EQ(sysctlString("kern.ostype"), "Linux");
  EXPECT_EQ(sysctlString("no.such.value"), std::nullopt);
  // A numeric value read as text is its raw bytes up to the first NUL, never
  // a read past the buffer.
  auto raw = sysctlString("hw.memsize");
  // The memory size is 64 bits wide, so its bytes read as text can fill eight characters at most.
  // No answer at all is accepted too.
  if (raw) {
    EXPECT_LE(raw->size(), 8u);
  }
}

TEST(MacosFfi, PlatformUuidMatchesMachineIdentity) {
  std::string dmi = firstLine("/sys/class/dmi/id/product_uuid");
  std::string machineId = firstLine("/etc/machine-id");
  auto uuid = platformUuid();
  // With neither a firmware UUID nor a 32-digit machine id there is nothing to derive an identity
  // from, so no answer is the right one.
  if (dmi.empty() && machineId.size() != 32) {
    EXPECT_EQ(uuid, std::nullopt);
    return;
  }
  ASSERT_TRUE(uuid);
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(uuid->size(), 36u);
  // Without a firmware UUID the answer must be the machine id itself, compared here with the
  // hyphens taken out and the letters in lower case.
  if (dmi.empty()) {
    std::string hex;
    for (char c : *uuid)
      if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex, machineId);
  }
  EXPECT_EQ(platformUuid(), uuid) << "stable across calls";
}

TEST(MacosFfi, PowerQueriesAreHonestAboutAbsence) {
  bool listed = false;
  // With an error code passed in, a missing folder gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/power_supply", ec))
    if (fs::exists(e.path() / "type")) listed = true;
  // Checks one direction only: a machine with a listed supply may still have none that is
  // providing power.
  if (!listed) {
    EXPECT_EQ(providingPowerSource(), std::nullopt);
  }

  std::string profile = firstLine("/sys/firmware/acpi/platform_profile");
  if (profile.empty())
    EXPECT_EQ(lowPowerModeEnabled(), std::nullopt);
  else
    EXPECT_EQ(lowPowerModeEnabled(), profile == "low-power");
}

}  // namespace
}  // namespace velkora
