/*
 * Tests the system facts at two levels. One test compares collectSystem with what the kernel,
 * /proc and /etc say of the machine it runs on, so it expects Linux on x86_64 and a processor that
 * names itself. The others feed fixed input to collectSystem and to the helpers behind the probe,
 * and so cover macOS answers that this machine cannot give.
 */
#include "velkora/sysinfo.hpp"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include "cpuinfo.hpp"

namespace velkora {
namespace {

using sysinfo_detail::addPowerMode;
using sysinfo_detail::gb;
using sysinfo_detail::powerModeFrom;

using testing::cpuinfoModelName;

// The VERSION_ID value without its surrounding quotes, or empty when the file or the line is
// missing.
std::string osReleaseVersionId() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VERSION_ID=", 0) == 0) {
      // "VERSION_ID=" is 11 characters long, so a line ending in "22.04" in quotes yields those
      // quotes too; the next step takes them off.
      auto v = line.substr(11);
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  return {};
}

TEST(SystemFacts, DescribeThisMachine) {
  Map doc = collectSystem();
  auto keys = doc.keys();
  ASSERT_GE(keys.size(), 3u);
  // The position matters as well as the presence: the fixed entries come before the probed ones.
  EXPECT_EQ(keys[0], "os");
  EXPECT_EQ(keys[1], "arch");
  EXPECT_EQ(keys[2], "python");
  EXPECT_EQ(doc.at("os"), Value("Linux"));
  EXPECT_EQ(doc.at("arch"), Value("x86_64"));
  EXPECT_TRUE(doc.at("python").isNull());
  EXPECT_FALSE(doc.contains("emulated"));

  std::string brand = cpuinfoModelName();
  ASSERT_FALSE(brand.empty()) << "this machine names its processor in /proc/cpuinfo";
  EXPECT_EQ(doc.at("cpu"), Value(brand));
  EXPECT_EQ(doc.at("cpu_cores"), Value(static_cast<std::int64_t>(sysconf(_SC_NPROCESSORS_ONLN))));

  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  // totalram counts units of mem_unit bytes, so the product is needed before dividing down to GiB.
  double gib = static_cast<double>(si.totalram) * si.mem_unit / 1073741824.0;
  ASSERT_TRUE(doc.at("ram_gb").isDouble());
  // Rounding to one decimal moves a value by at most half a step, 0.05; the next check confirms
  // that it was rounded.
  EXPECT_NEAR(doc.at("ram_gb").asDouble(), gib, 0.05);
  EXPECT_EQ(doc.at("ram_gb").asDouble(), std::round(doc.at("ram_gb").asDouble() * 10) / 10);

  std::string versionId = osReleaseVersionId();
  if (!versionId.empty()) {
    EXPECT_EQ(doc.at("os_version"), Value(versionId));
  }
  EXPECT_TRUE(doc.at("os_build").isString());

  EXPECT_FALSE(doc.contains("npu")) << "no neural engine here";
  for (const auto& [key, value] : doc)
    if (key != "python") {
      EXPECT_FALSE(value.isNull()) << key << " is left out when unknown, not null";
    }
}

TEST(SystemFacts, GivenFactsReplaceTheProbeAndLoseTheirNulls) {
  // Covers three cases at once: a null fact that must vanish, new facts that are added, and an
  // "os" that overrides the fixed entry. "arch" is not given, so the build's own value stays.
  Map facts{{"cpu", "Apple M2"}, {"device_model", nullptr}, {"cpu_cores", 8}, {"os", "macOS"}};
  Map doc = collectSystem(facts);
  EXPECT_EQ(doc, (Map{{"os", "macOS"}, {"arch", "x86_64"}, {"python", nullptr}, {"cpu", "Apple M2"}, {"cpu_cores", 8}}));
}

TEST(SystemFacts, MemoryInGiB) {
  EXPECT_EQ(gb(17179869184), 16.0);
  EXPECT_EQ(gb(0), std::nullopt);
  EXPECT_EQ(gb(std::nullopt), std::nullopt);
  EXPECT_EQ(gb(25273307136), 23.5);  // 23.5374... GiB
  // 0.25 GiB is exactly half way at one decimal: half to even gives 0.2.
  EXPECT_EQ(gb(268435456), 0.2);
}

TEST(SystemFacts, PowerModeLine) {
  struct Case {
    const char* output;
    std::optional<std::string> mode;
  };
  // The match needs the exact first word and a second word. Leading blanks, tabs and further words
  // do no harm, but "powermodes", "lowpowermode" and a bare "powermode" give nothing.
  const Case cases[] = {
      {"System-wide power settings:\n powermode 3\n", "3"},
      {" lowpowermode 1\n powermode 0\n", "0"},
      {" lowpowermode 1\n", std::nullopt},
      {" powermode\n", std::nullopt},
      {"\tpowermode\t\t2   extra\n", "2"},
      {"powermodes 1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(powerModeFrom(c.output), c.mode);
  }
}

TEST(SystemFacts, PowerModeAndLowPowerMode) {
  struct Case {
    std::optional<std::string> pmset;
    std::optional<bool> lowPower;
    Map want;
  };
  // In the first case the pmset mode 0 wins over a low power flag of true. The flag counts only
  // when the text has no "powermode" line or there is no text, and an unknown flag is stored as
  // null, which collectSystem drops later.
  const Case cases[] = {
      {" powermode 0\n", true, Map{{"power_mode", "automatic"}, {"low_power_mode", false}}},
      {" powermode 1\n", std::nullopt, Map{{"power_mode", "low"}, {"low_power_mode", true}}},
      {" powermode 2\n", std::nullopt, Map{{"power_mode", "high"}, {"low_power_mode", false}}},
      {" powermode 3\n", std::nullopt, Map{{"power_mode", "3"}, {"low_power_mode", false}}},
      {" lowpowermode 1\n", true, Map{{"low_power_mode", true}}},
      {std::nullopt, false, Map{{"low_power_mode", false}}},
      {std::nullopt, std::nullopt, Map{{"low_power_mode", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pmset.value_or("<no pmset>"));
    Map m;
    addPowerMode(m, c.pmset, c.lowPower);
    EXPECT_EQ(m, c.want);
  }
}

}  // namespace
}  // namespace velkora
