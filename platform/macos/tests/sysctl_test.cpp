// System-control values against what the kernel tells through other doors:
// sysconf, sysinfo(2), uname(2) and /proc read here independently.
#include "velkora/macos/sysctl.hpp"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace velkora::macos {
namespace {

// Reads system-control values by name and compares them with the same facts taken from the kernel
// directly. The helpers return nullopt when a name fails, so a test can compare failure like any
// other value. Numbers come back in 4 or 8 bytes: the reader offers 8, looks at the size reported
// back and widens a 4-byte answer with its sign. The later tests pin the calling convention
// itself: sizes, error codes and the size reported after a short read.
std::optional<std::int64_t> sysctlNumber(const char* name) {
  std::int64_t v = 0;
  std::size_t size = sizeof v;
  if (sysctlbyname(name, &v, &size, nullptr, 0) != 0) return std::nullopt;
  if (size == 4) {
    std::int32_t v32;
    std::memcpy(&v32, &v, 4);
    return v32;
  }
  return v;
}

// A text read by the calling convention, checking the NUL it ends with.
std::optional<std::string> conventionText(const char* name) {
  std::size_t size = 0;
  // A null buffer asks only for the size, which counts the NUL; the second call then fills a
  // buffer of just that length.
  if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0) return std::nullopt;
  std::string buf(size, '\0');
  if (sysctlbyname(name, buf.data(), &size, nullptr, 0) != 0) return std::nullopt;
  EXPECT_EQ(buf.back(), '\0') << name;
  return std::string(buf.c_str());
}

std::string cpuinfoValue(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // This is a prefix match and the first hit wins, so the value is that of the first processor
    // listed. "model name : X" leaves " X" after the colon and "X" after trimming.
    if (line.rfind(key, 0) == 0) {
      auto colon = line.find(':');
      auto v = line.substr(colon + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return {};
}

TEST(Sysctl, AnswersThisMachine) {
  EXPECT_EQ(sysctlNumber("hw.ncpu"), sysconf(_SC_NPROCESSORS_ONLN));

  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  auto mem = sysctlNumber("hw.memsize");
  ASSERT_TRUE(mem);
  // totalram counts units of mem_unit bytes: with a unit of 4096, 1000 units are 4096000 bytes.
  EXPECT_EQ(*mem, static_cast<std::int64_t>(si.totalram) * si.mem_unit);

  std::string brand = cpuinfoValue("model name");
  // Where the kernel lists no model name, the call must fail rather than yield an empty text.
  if (brand.empty())
    EXPECT_FALSE(conventionText("machdep.cpu.brand_string"));
  else
    EXPECT_EQ(conventionText("machdep.cpu.brand_string"), brand);

  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(conventionText("kern.ostype"), "Linux");
  EXPECT_EQ(conventionText("kern.osrelease"), std::string(u.release));
  EXPECT_EQ(conventionText("kern.osversion"), std::string(u.release));
}

TEST(Sysctl, TextReadsAreTheConventionsTexts) {
  // The unknown name is in the list so that both readers must also agree on failure.
  for (const char* name : {"machdep.cpu.brand_string", "hw.model", "hw.machine", "kern.ostype", "kern.osrelease",
                           "kern.version", "kern.osproductversion", "no.such.name"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sysctlText(name), conventionText(name));
  }
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(sysctlText("hw.machine"), std::string(u.machine));
  EXPECT_EQ(sysctlText("no.such.name"), std::nullopt);
}

TEST(Sysctl, CountsAreFourBytesMemoryEight) {
  for (const char* name : {"hw.ncpu", "hw.logicalcpu", "hw.physicalcpu"}) {
    SCOPED_TRACE(name);
    std::size_t size = 0;
    ASSERT_EQ(sysctlbyname(name, nullptr, &size, nullptr, 0), 0);
    EXPECT_EQ(size, 4u);
  }
  std::size_t size = 0;
  ASSERT_EQ(sysctlbyname("hw.memsize", nullptr, &size, nullptr, 0), 0);
  EXPECT_EQ(size, 8u);
  auto physical = sysctlNumber("hw.physicalcpu");
  ASSERT_TRUE(physical);
  EXPECT_GE(*physical, 1);
  EXPECT_LE(*physical, *sysctlNumber("hw.ncpu"));
}

TEST(Sysctl, FailuresFollowTheCallingConvention) {
  struct Case {
    const char* name;
    std::size_t bufferSize;
    bool withNewValue;
    int err;
  };
  const Case cases[] = {
      {"no.such.name", 8, false, ENOENT},
      {"sysctl.proc_translated", 8, false, ENOENT},  // nothing runs translated here
      {"hw.memsize", 4, false, ENOMEM},
      {"machdep.cpu.brand_string", 1, false, ENOMEM},
      {"hw.ncpu", 8, true, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[8] = {};
    // Set anew for each case because the call may overwrite it.
    std::size_t size = c.bufferSize;
    int one = 1;
    // Cleared so that an errno left by an earlier case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(sysctlbyname(c.name, buf, &size, c.withNewValue ? &one : nullptr, c.withNewValue ? sizeof one : 0), -1);
    EXPECT_EQ(errno, c.err);
  }
  // A failed short read reports the size it needed.
  std::size_t size = 4;
  char buf[8];
  EXPECT_EQ(sysctlbyname("hw.memsize", buf, &size, nullptr, 0), -1);
  EXPECT_EQ(size, 8u);
}

}  // namespace
}  // namespace velkora::macos
