/*
 * Tests how a native library is found: candidate paths are worked out from the executable's path,
 * and opening prefers symbols already in the process, then the folder beside the executable,
 * Frameworks and the linker's own search. Layout builds a temporary install tree whose slots are
 * filled with fakes, broken files or folders before a search runs on it. fakeId tells which file
 * was opened, and the loader's messages are produced again to compare with the reasons a search
 * reports. Two symbols exported by this program stand for code linked into the process.
 */
#include "velkora/native_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "velkora/formats/errors.hpp"
#include "velkora/test_support/temp_dir.hpp"

// Exported by the test program (it is linked with exports on), so the
// process itself answers for them.
extern "C" __attribute__((visibility("default"))) int vk_test_linked_marker() { return 42; }
extern "C" __attribute__((visibility("default"))) int32_t vk_abi_version() { return 2; }

namespace velkora {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

fs::path fake(const std::string& name) { return fs::path(NATIVE_FAKES_DIR) / ("lib" + name + ".so"); }

// Gives -1 for a library without fake_id, so a wrong library fails the comparison with 1 or 2
// instead of calling a null pointer.
int fakeId(const NativeLibrary& library) {
  auto id = reinterpret_cast<int32_t (*)()>(library.symbol("fake_id"));
  return id == nullptr ? -1 : id();
}

// An install layout: <root>/bin/tool is the executable, <root>/bin and
// <root>/Frameworks hold the candidates.
class Layout {
 public:
  // Only the folders are made: the search is given the executable's path, and no file is created
  // at bin/tool.
  Layout() {
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "Frameworks");
  }
  fs::path executable() const { return dir_.path() / "bin" / "tool"; }
  fs::path slot(const std::string& where, const std::string& name) const {
    return dir_.path() / where / libraryFileName(name);
  }
  // What: "" nothing, a fake's name, "garbage" (not a library), "folder".
  void put(const std::string& where, const std::string& name, const std::string& what) const {
    const fs::path target = slot(where, name);
    if (what.empty()) return;
    if (what == "garbage") {
      std::ofstream(target) << "not a shared library";
    } else if (what == "folder") {
      fs::create_directory(target);
    } else {
      // Copied under the slot's name, so one fake can fill any slot and the loader's messages name
      // the slot's path.
      fs::copy_file(fake(what), target);
    }
  }

 private:
  TempDir dir_;
};

TEST(LibraryFileName, IsTheLinuxSharedLibraryName) {
  EXPECT_EQ(libraryFileName("velkora_native"), "libvelkora_native.so");
}

TEST(NativeLibraryCandidates, BesideTheExecutableThenFrameworks) {
  const auto candidates = nativeLibraryCandidates("/Applications/A.app/Contents/MacOS/tool", "x");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], fs::path("/Applications/A.app/Contents/MacOS/libx.so"));
  // Frameworks lies beside the executable's folder, not in it. Path equality goes by the written
  // form, so a result spelled with ".." would fail.
  EXPECT_EQ(candidates[1], fs::path("/Applications/A.app/Contents/Frameworks/libx.so"));
}

TEST(BundleExecutable, NestedHelperMapsToTheMainBundle) {
  struct Case {
    const char* resolved;
    const char* expected;
  };
  // In the first row /Contents/Helpers/B.app is cut out and the file name is kept, which leaves
  // /Applications/A.app/Contents/MacOS/tool.
  const Case cases[] = {
      {"/Applications/A.app/Contents/Helpers/B.app/Contents/MacOS/tool", "/Applications/A.app/Contents/MacOS/tool"},
      {"/Applications/A.app/Contents/MacOS/A", "/Applications/A.app/Contents/MacOS/A"},
      {"/opt/velkora/bin/velkora", "/opt/velkora/bin/velkora"},
      // Not exactly one helper bundle below Helpers: unchanged.
      {"/Applications/A.app/Contents/Helpers/x/B.app/Contents/MacOS/tool",
       "/Applications/A.app/Contents/Helpers/x/B.app/Contents/MacOS/tool"},
      {"/Applications/A.app/Contents/Helpers/B.app/Contents/MacOS/sub/tool",
       "/Applications/A.app/Contents/Helpers/B.app/Contents/MacOS/sub/tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolved);
    EXPECT_EQ(bundleExecutableFor(c.resolved), fs::path(c.expected));
  }
}

TEST(BundleExecutable, IsThisProgramsResolvedPath) {
  const fs::path self = bundleExecutable();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename(), "velkora_native_test");
  // Compares the files themselves, not the spelling of their paths. The name expected above ties
  // the test to the file name this program is built under.
  EXPECT_TRUE(fs::equivalent(self, "/proc/self/exe"));
}

// The loader's own text for a file it refuses, or for a library without
// the symbol.
std::string loaderRefusal(const fs::path& file) {
  // dlerror() tells of the latest failure and is cleared by reading it, so it must directly follow
  // the failing call.
  EXPECT_EQ(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
  const char* text = dlerror();
  return text ? text : "";
}
std::string loaderMissingSymbol(const fs::path& file, const char* symbol) {
  // EXPECT is used because fatal assertions cannot stand in a function that returns a value. The
  // handle is not closed, so the library stays loaded.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(dlsym(handle, symbol), nullptr);
  const char* text = dlerror();
  return text ? text : "";
}

TEST(OpenNativeLibrary, TakesTheFirstCandidateThatExportsTheProbe) {
  // Why a candidate is passed over: nothing (no file there), the loader
  // refuses the file, or the library lacks the probe.
  enum Passed { None, Refused, NoProbe };
  struct Case {
    const char* what;
    const char* beside;
    const char* frameworks;
    int expectedId;  // -1: none
    // Rows that expect no reason leave these out. A folder also stays at None: it is passed over
    // like a missing file, without a loader message.
    Passed besidePassed = None, frameworksPassed = None;
  };
  // fake_probe_a answers id 1 and fake_probe_b id 2, so the id tells which slot won: in the second
  // row bin is passed over for its missing probe and Frameworks gives 2.
  const Case cases[] = {
      {"beside wins", "fake_probe_a", "fake_probe_b", 1},
      {"beside lacks the probe", "fake_no_probe", "fake_probe_b", 2, NoProbe},
      {"only in Frameworks", "", "fake_probe_a", 1},
      {"loader refuses beside", "garbage", "fake_probe_b", 2, Refused},
      {"a folder is no candidate", "folder", "fake_probe_b", 2},
      {"no candidate has the probe", "fake_no_probe", "fake_no_probe", -1, NoProbe, NoProbe},
      {"nothing anywhere", "", "", -1},  // nor does the linker's search find one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout;
    // The made-up name keeps the linker's search from finding a library of its own, which the rows
    // expecting -1 depend on.
    layout.put("bin", "vk_search_case", c.beside);
    layout.put("Frameworks", "vk_search_case", c.frameworks);
    PassedOver passedOver;
    auto library =
        openNativeLibraryBeside(layout.executable(), "vk_search_case", "vk_test_probe", std::nullopt, &passedOver);
    PassedOver expected;
    // bin comes before Frameworks because the reasons are compared in search order: when both
    // slots lack the probe, two messages are expected, bin's first.
    for (const auto& [where, passed] :
         {std::pair{"bin", c.besidePassed}, std::pair{"Frameworks", c.frameworksPassed}}) {
      const fs::path file = layout.slot(where, "vk_search_case");
      if (passed == None) continue;
      expected.push_back(passed == Refused ? loaderRefusal(file) : loaderMissingSymbol(file, "vk_test_probe"));
      EXPECT_NE(expected.back().find(file.string()), std::string::npos) << expected.back() << " names the file";
    }
    EXPECT_EQ(passedOver, expected);
    EXPECT_EQ(openNativeLibraryBeside(layout.executable(), "vk_search_case", "vk_test_probe").has_value(),
              library.has_value())
        << "the same search without reasons";
    if (c.expectedId < 0) {
      EXPECT_FALSE(library.has_value());
      continue;
    }
    ASSERT_TRUE(library.has_value());
    EXPECT_FALSE(library->isProcess());
    EXPECT_EQ(fakeId(*library), c.expectedId);
    EXPECT_TRUE(library->exports("vk_test_probe"));
  }
}

TEST(OpenNativeLibrary, FollowsASymlinkedCandidate) {
  Layout layout;
  fs::create_symlink(fake("fake_probe_b"), layout.slot("bin", "vk_link_case"));
  auto library = openNativeLibraryBeside(layout.executable(), "vk_link_case", "vk_test_probe");
  ASSERT_TRUE(library.has_value());
  EXPECT_EQ(fakeId(*library), 2);
}

TEST(OpenNativeLibrary, CandidateThatCannotBeCheckedIsAnError) {
  Layout layout;
  const fs::path loop = layout.slot("bin", "vk_loop_case");
  // Following a link to itself fails, so the candidate can be neither found nor ruled out. The
  // good library in Frameworks shows that the search ends with an error instead of going on to the
  // next candidate.
  fs::create_symlink(loop, loop);
  layout.put("Frameworks", "vk_loop_case", "fake_probe_a");
  EXPECT_THROW(openNativeLibraryBeside(layout.executable(), "vk_loop_case", "vk_test_probe"), FileSystemError);
}

TEST(OpenNativeLibrary, FallsBackToTheLinkersSearch) {
  Layout layout;  // empty: only the search (this program's run path) has it
  auto library = openNativeLibraryBeside(layout.executable(), "velkora_native", "vkn_abi_version");
  ASSERT_TRUE(library.has_value());
  // The linker chose the place, so the path is just the bare file name; libraryLocation has to
  // give the real one.
  EXPECT_EQ(library->path(), fs::path("libvelkora_native.so"));
  EXPECT_TRUE(library->exports("vkn_sha256_file"));
  // Where the search found it, for the reasons a loader gives.
  EXPECT_TRUE(fs::equivalent(libraryLocation(*library), fs::path(VELKORA_TEST_STAGE_DIR) / "libvelkora_native.so"));

  // Found by the search but without the probe: passed over with the
  // loader's text, which names the file it found.
  PassedOver passedOver;
  EXPECT_FALSE(
      openNativeLibraryBeside(layout.executable(), "velkora_native", "vk_no_such_probe", std::nullopt, &passedOver)
          .has_value());
  // The two empty slots give no reason; the single entry comes from the library the linker found.
  ASSERT_EQ(passedOver.size(), 1u);
  EXPECT_NE(passedOver[0].find(libraryLocation(*library)), std::string::npos) << passedOver[0];
  EXPECT_NE(passedOver[0].find("vk_no_such_probe"), std::string::npos) << passedOver[0];
}

TEST(OpenNativeLibrary, TheProcessAnswersForWhatItAlreadyExports) {
  struct Case {
    const char* what;
    const char* probe;
    std::optional<std::string> linked;
    bool expectProcess;
  };
  // Each row also has a usable file in bin, so the first two show that the process is preferred to
  // it. In the first the linked symbol decides, though the probe is another; in the third that
  // symbol is absent and the file with id 1 is opened.
  const Case cases[] = {
      {"linked symbol in the process", "vk_test_probe", "vk_test_linked_marker", true},
      {"probe symbol in the process", "vk_test_linked_marker", std::nullopt, true},
      {"linked symbol not in the process", "vk_test_probe", "vk_not_exported_anywhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout;
    layout.put("bin", "vk_process_case", "fake_probe_a");
    auto library = openNativeLibraryBeside(layout.executable(), "vk_process_case", c.probe, c.linked);
    ASSERT_TRUE(library.has_value());
    EXPECT_EQ(library->isProcess(), c.expectProcess);
    if (c.expectProcess) {
      auto marker = reinterpret_cast<int (*)()>(library->symbol("vk_test_linked_marker"));
      ASSERT_NE(marker, nullptr);
      EXPECT_EQ(marker(), 42);
    } else {
      EXPECT_EQ(fakeId(*library), 1);
    }
  }
}

// This program exports vk_abi_version, yet an engine's generic abi symbol in
// the process is never taken as the engine asked for.
TEST(OpenNativeLibrary, NeverAsksTheProcessForTheEngineAbiSymbol) {
  // Shows that the symbol is visible in the process, so the refusals below cannot come from its
  // absence. The layout is empty, so neither slot can answer.
  ASSERT_NE(dlsym(dlopen(nullptr, RTLD_NOW), "vk_abi_version"), nullptr);
  Layout layout;
  EXPECT_FALSE(openNativeLibraryBeside(layout.executable(), "vk_abi_case", "vk_abi_version").has_value());
  // The rule holds as well when the symbol is given as the linked one instead of the probe.
  EXPECT_FALSE(openNativeLibraryBeside(layout.executable(), "vk_abi_case", "vk_test_probe", "vk_abi_version")
                   .has_value());
}

TEST(ReadAscii, TakesExactlySixtyFourBytes) {
  char buffer[80];
  // The fill runs past the limit: bytes 64 to 79 must be left out, while the NUL at 20 must not
  // end the text. The expected parts are 16 digits, four q, the NUL and 43 q, together 64.
  std::memset(buffer, 'q', sizeof buffer);
  std::memcpy(buffer, "0123456789abcdef", 16);
  buffer[20] = '\0';
  const std::string text = readAscii(buffer);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 16), "0123456789abcdef");
  EXPECT_EQ(text[20], '\0');
  EXPECT_EQ(text.substr(21), std::string(43, 'q'));
}

}  // namespace
}  // namespace velkora
