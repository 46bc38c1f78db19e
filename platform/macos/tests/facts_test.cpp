// The Linux fact readers over small fixture trees: each case is a tree in
// which one fact is shaped the way some machine shapes it.
#include "linux_facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::macos::facts {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder to serve as the file system root. write() adds one file
// to the tree, while tree() replaces the whole tree.
class FactsTree : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) { test_support::writeFile(root_ / rel, text); }
  void tree(const std::map<std::string, std::string>& files) {
    // Files of the previous case must go first, or a reader could find a fact that the current
    // case leaves out.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [rel, text] : files) write(rel, text);
  }

  test_support::TempDir tmp_{"velkora_facts"};
  // Members are initialised in the order they are declared, so the temporary folder has to stay
  // above this line.
  const fs::path root_ = tmp_.path();
};

TEST_F(FactsTree, ProvidingPowerSource) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    // Tells apart the two kinds of none: false means no result at all, true with an empty source
    // means supplies are listed but none is known to provide power.
    bool listed;
    std::optional<std::string> providing;
  };
  const std::string ps = "sys/class/power_supply/";
  // The "empty" case holds a .keep folder, because a tree is built from files. That entry has no
  // type file, so the reader skips it and finds no supply. The mouse battery has no "present" file
  // and still counts as a battery.
  const Case cases[] = {
      {"no power_supply folder", {{"etc/x", ""}}, false, std::nullopt},
      {"empty power_supply folder", {{ps + ".keep/x", ""}}, false, std::nullopt},
      {"laptop on the charger",
       {{ps + "AC/type", "Mains\n"}, {ps + "AC/online", "1\n"}, {ps + "BAT0/type", "Battery\n"}},
       true, "AC Power"},
      {"laptop unplugged",
       {{ps + "AC/type", "Mains\n"}, {ps + "AC/online", "0\n"}, {ps + "BAT0/type", "Battery\n"},
        {ps + "BAT0/present", "1\n"}},
       true, "Battery Power"},
      {"charging over USB-C", {{ps + "ucsi/type", "USB\n"}, {ps + "ucsi/online", "1\n"}, {ps + "BAT1/type", "Battery\n"}},
       true, "AC Power"},
      {"battery bay empty, mains offline",
       {{ps + "AC/type", "Mains\n"}, {ps + "AC/online", "0\n"}, {ps + "BAT0/type", "Battery\n"},
        {ps + "BAT0/present", "0\n"}},
       true, std::nullopt},
      {"only a mouse battery reported as a device", {{ps + "hid/type", "Battery\n"}}, true, "Battery Power"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree(c.files);
    auto got = powerSources(root_);
    // Presence is asserted first, as the source can be compared only when there is a result.
    ASSERT_EQ(got.has_value(), c.listed);
    if (got) {
      EXPECT_EQ(got->providing, c.providing);
    }
  }
}

TEST_F(FactsTree, PlatformUuidPrefersDmiThenMachineId) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::optional<std::string> uuid;
  };
  // The first case has both sources, with different values, to show that DMI wins. In the third,
  // the all-zero DMI value is refused and the machine id is used. "not-an-id" fails at its first
  // letter, which is no hex digit.
  const Case cases[] = {
      {"dmi uuid", {{"sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4432\n"},
                    {"etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n"}},
       "4C4C4544-0042-3510-8052-B4C04F4E4432"},
      {"machine id only", {{"etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n"}},
       "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"firmware placeholder falls back", {{"sys/class/dmi/id/product_uuid", "00000000-0000-0000-0000-000000000000"},
                                           {"etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4"}},
       "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"malformed machine id", {{"etc/machine-id", "not-an-id\n"}}, std::nullopt},
      {"neither", {{"etc/hostname", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree(c.files);
    EXPECT_EQ(platformUuid(root_), c.uuid);
  }
}

TEST_F(FactsTree, OsReleaseQuotingAndFallback) {
  // After the C++ escapes, the VARIANT line holds backslashes before its inner quotes, which the
  // reader has to remove. The single-quoted BUILD_ID keeps its blank.
  write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nBUILD_ID='2024 a'\nVARIANT=\"say \\\"hi\\\"\"\nEMPTY=\n");
  EXPECT_EQ(osReleaseValue(root_, "VERSION_ID"), "12");
  EXPECT_EQ(osReleaseValue(root_, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(osReleaseValue(root_, "BUILD_ID"), "2024 a");
  EXPECT_EQ(osReleaseValue(root_, "VARIANT"), "say \"hi\"");
  EXPECT_EQ(osReleaseValue(root_, "EMPTY"), std::nullopt);
  EXPECT_EQ(osReleaseValue(root_, "MISSING"), std::nullopt);
  // Replacing the tree removes etc/os-release, which is what sends the reader to the second path.
  // The value here has no quotes.
  tree({{"usr/lib/os-release", "VERSION_ID=24.04\n"}});
  EXPECT_EQ(osReleaseValue(root_, "VERSION_ID"), "24.04");
}

TEST_F(FactsTree, CoresOfAHybridProcessor) {
  // Four performance cores with two threads each (cpus 0-7), four efficiency
  // cores (cpus 8-11).
  write("sys/devices/cpu_core/cpus", "0-7\n");
  write("sys/devices/cpu_atom/cpus", "8-11\n");
  for (int cpu = 0; cpu < 12; ++cpu) {
    auto topo = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    write(topo + "physical_package_id", "0\n");
    // Cpus 0 and 1 get core id 0, cpus 2 and 3 get 4, and so on up to 12, so eight threads make
    // four cores. Cpus 8 to 11 get the separate ids 24 to 27.
    write(topo + "core_id", std::to_string(cpu < 8 ? cpu / 2 * 4 : 16 + cpu) + "\n");
  }
  write("sys/devices/system/cpu/online", "0-11\n");
  EXPECT_EQ(hybridCores(root_, 0), 4);
  EXPECT_EQ(hybridCores(root_, 1), 4);
  // Both core lists exist here, so the none comes from the level itself.
  EXPECT_EQ(hybridCores(root_, 2), std::nullopt);
  EXPECT_EQ(logicalCpus(root_), 12);

  // Without the two core lists the answer is none, even though the online list is readable.
  tree({{"sys/devices/system/cpu/online", "0-3\n"}});
  EXPECT_EQ(hybridCores(root_, 0), std::nullopt) << "one kind of core: no performance levels";
}

TEST_F(FactsTree, CpuinfoAndMeminfo) {
  // Processors 0 and 1 are threads of one core. Processor 2 has the same core id in another
  // package, so it counts as a second core: the pairs are (0,0) and (1,0). A reader that looked at
  // core ids alone would find one.
  write("proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nmodel name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 2\nmodel name\t: Test CPU 9000\nphysical id\t: 1\ncore id\t\t: 0\n\n");
  write("proc/meminfo", "MemTotal:       16384 kB\nMemFree:        100 kB\n");
  EXPECT_EQ(cpuBrand(root_), "Test CPU 9000");
  EXPECT_EQ(logicalCpus(root_), 3) << "no online list: processors of cpuinfo";
  EXPECT_EQ(physicalCores(root_), 2);
  EXPECT_EQ(memoryBytes(root_), 16384 * 1024);

  // Twenty nines exceed int64, so the number is refused while its digits are read, before the
  // conversion to bytes.
  write("proc/meminfo", "MemTotal:       99999999999999999999 kB\n");
  EXPECT_EQ(memoryBytes(root_), std::nullopt) << "overflow is not a size";
  // Neither block names a model or a core id, and the last one ends without a blank line yet must
  // still be counted.
  write("proc/cpuinfo", "processor\t: 0\nFeatures\t: fp asimd\n\nprocessor\t: 1\n");
  EXPECT_EQ(cpuBrand(root_), std::nullopt);
  EXPECT_EQ(physicalCores(root_), 2) << "without core ids every processor counts";
}

TEST(CpuList, Parses) {
  using V = std::vector<int>;
  EXPECT_EQ(parseCpuList("0-3,8,10-11\n"), (V{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(parseCpuList("5"), (V{5}));
  // Empty text is a list without cpus, not a malformed one.
  EXPECT_EQ(parseCpuList(""), V{});
  // In turn: a descending range, a piece that is no number, an empty piece, and a range without an
  // upper end.
  for (const char* bad : {"3-1", "a", "1,,2", "1-"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseCpuList(bad), std::nullopt);
  }
}

TEST(VersionText, LeadingNumbers) {
  using V = std::vector<std::int64_t>;
  // Leading zeros carry no weight, so "04" gives 4. A trailing dot or a part that is no number
  // ends the list but keeps what came before it, while an oversized first number leaves the list
  // empty.
  const std::pair<const char*, V> cases[] = {
      {"12", V{12}},
      {"24.04", V{24, 4}},
      {"6.1.0-18-amd64", V{6, 1, 0}},
      {"26.0.1.7", V{26, 0, 1}},  // three at most
      {"12.x", V{12}},
      {"12.", V{12}},
      {"bookworm", V{}},
      {"", V{}},
      {"99999999999999999999.1", V{}},  // too large for int64
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(leadingNumbers(text), want);
  }
}

}  // namespace
}  // namespace velkora::macos::facts
