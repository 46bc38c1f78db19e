// The registry and the four openers over the test engine builds. Each
// opener looks beside a fake executable in one build's folder, so the
// search really runs: folder, file name, probe symbol, binding, abi.
#include "velkora/registry.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

using testing::TestEngineControl;
using testing::testEnginePath;
using testing::testEnginesDir;

// Checks how engine libraries are found, registered and turned into backends. Each opener gets a
// search whose executable path lies in one test build's folder; the registry keeps the factories
// and creates backends from them by name. The same unusable library shows up in three ways: a
// direct opener returns null, creating one backend throws, and creating several leaves a note. The
// registry is shared by the whole process, so the fixture empties it around each test, and a
// registration has to come before the creation that relies on it.
LibrarySearch in(const std::string& folder) { return LibrarySearch{testEnginesDir() / folder / "velkora"}; }

class RegistryTest : public ::testing::Test {
 protected:
  // Factories outlive the test that registered them, so the registry is emptied on both sides:
  // before, against whatever ran earlier in this process, and after, so that nothing leaks into
  // later tests.
  void SetUp() override { clearBackendRegistry(); }
  void TearDown() override { clearBackendRegistry(); }

  // Reads the names the backends report, not the names asked for: a request for "ort" comes back
  // as "onnxruntime".
  static std::vector<std::string> namesOf(const CreatedBackends& c) {
    std::vector<std::string> names;
    for (const auto& b : c.backends) names.push_back(b->name());
    return names;
  }
};

// The engines are registered mlx first but come out coreml first, so a creation without names
// follows a default order, not the order of registration.
TEST_F(RegistryTest, DefaultEnginesInOrder) {
  registerMlxBackend("/data", std::nullopt, in("table"));
  registerCoreMLBackend("/data", in("table"));
  auto created = createBackends();
  EXPECT_EQ(namesOf(created), (std::vector<std::string>{"coreml", "mlx"}));
  EXPECT_TRUE(created.notes.empty());
}

TEST_F(RegistryTest, NotesWordForWord) {
  // A case registers its engines, asks for `names`, and expects the backends' own names in `built`
  // and the exact texts in `notes`. A name that fails gives a note and no exception.
  struct Case {
    const char* what;
    std::function<void()> registerAll;
    std::vector<std::string> names;
    std::vector<std::string> built;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"ort builds onnxruntime",
       [] { registerOrtBackend("/data", BuildConfig(false, BuildEnv::prod, {}), {}, in("symbols")); },
       {"ort"},
       {"onnxruntime"},
       {}},
      {"a library naming another engine",
       [] { registerOrtBackend("/data", BuildConfig(false, BuildEnv::prod, {}), {}, in("other_engine")); },
       {"ort"},
       {},
       {"ort: its library is the litert engine's"}},
      {"one engine asked twice",
       [] { registerMlxBackend("/data", std::nullopt, in("table")); },
       {"mlx", "mlx"},
       {"mlx"},
       {"mlx: its library is the mlx engine's"}},
      {"an unknown name",
       [] {
         // The expected hint lists the names in the order of these three calls, and it says
         // "onnxruntime" although "ort" is accepted as a request too.
         registerOrtBackend("/data", BuildConfig(false, BuildEnv::prod, {}), {}, in("symbols"));
         registerCoreMLBackend("/data", in("table"));
         registerMlxBackend("/data", std::nullopt, in("table"));
       },
       {"gpu"},
       {},
       {"unknown backend 'gpu' (choose from onnxruntime, coreml, mlx)"}},
      {"a missing library",
       [] { registerCoreMLBackend("/data", in("nowhere")); },
       {"coreml"},
       {},
       {"coreml: Bad state: coreml: backend library not found"}},
      // The note keeps its text and adds why the library was passed over.
      {"abi 1 counts as missing",
       [] { registerMlxBackend("/data", std::nullopt, in("wrong_abi")); },
       {"mlx"},
       {},
       {"mlx: Bad state: mlx: backend library not found (passed over: " +
        testEnginePath("wrong_abi", "VelkoraMLXDynamic").string() + ": engine interface version 1, wanted 2)"}},
      {"an entry without table counts as missing",
       [] { registerCoreMLBackend("/data", in("null_entry")); },
       {"coreml"},
       {},
       {"coreml: Bad state: coreml: backend library not found (passed over: " +
        testEnginePath("null_entry", "VelkoraCoreMLDynamic").string() +
        ": vk_get_api_coreml returned no function table)"}},
      {"an empty slot the search does not call is no reason to pass a library over",
       [] { registerCoreMLBackend("/data", in("null_slot")); },
       {"coreml"},
       {"coreml"},
       {}},
      {"litert",
       [] { registerLiteRtBackend("/data", in("symbols")); },
       {"litert", "onnxruntime"},
       {"litert"},
       {"unknown backend 'onnxruntime' (choose from litert)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, engines from the previous case would stay registered and, for example, the
    // litert case could no longer expect "choose from litert" alone.
    clearBackendRegistry();
    c.registerAll();
    auto created = createBackends(c.names);
    // Asking for {"mlx", "mlx"} builds one backend: the first request takes the engine, and the
    // second leaves the note that the library is the mlx engine's.
    EXPECT_EQ(namesOf(created), c.built);
    EXPECT_EQ(created.notes, c.notes);
  }
}

// Every library the search looks at and does not take leaves its reason, in
// search order, on the factory's failure and in the engine's note; the error
// itself reads as before.
TEST_F(RegistryTest, AMissingEngineKeepsWhyEachLibraryWasPassedOver) {
  test_support::TempDir dir("velkora_passed_over");
  // A text file under the library's name makes the loader refuse the first candidate, which is a
  // different reason from the second one's wrong interface version.
  const std::filesystem::path beside = dir.write("bin/libVelkoraMLXDynamic.so", "not a shared library");
  // Frameworks is a sibling of the executable's bin folder and is searched after it, so this
  // library supplies the second reason.
  const std::filesystem::path frameworks = dir.path() / "Frameworks" / "libVelkoraMLXDynamic.so";
  std::filesystem::create_directories(frameworks.parent_path());
  std::filesystem::copy_file(testEnginePath("wrong_abi", "VelkoraMLXDynamic"), frameworks);
  // The loader's own words for the file it refuses.
  ASSERT_EQ(::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
  // dlerror() describes the latest failure and clears it when read, so it has to be taken right
  // after the refused dlopen. The assertion above guarantees there is a message, since a null
  // pointer must not reach std::string.
  const std::vector<std::string> expected = {::dlerror(),
                                             frameworks.string() + ": engine interface version 1, wanted 2"};
  // The loader's message has to name the file itself, because the expected note adds no path in
  // front of it.
  ASSERT_NE(expected[0].find(beside.string()), std::string::npos) << expected[0];

  registerMlxBackend("/data", std::nullopt, LibrarySearch{dir.path() / "bin" / "velkora"});
  try {
    createBackend("mlx");
    ADD_FAILURE() << "a backend without a usable library";
  } catch (const EngineLibraryMissing& e) {
    // The message stays short and the reasons travel separately in passedOver(). className() still
    // answers "StateError" although the C++ type is more specific.
    EXPECT_STREQ(e.what(), "Bad state: mlx: backend library not found");
    EXPECT_STREQ(e.className(), "StateError");
    EXPECT_EQ(e.passedOver(), expected);
  }
  // The same failure through createBackends becomes one note, with the reasons joined by "; "
  // inside the parentheses.
  const CreatedBackends created = createBackends(std::vector<std::string>{"mlx"});
  EXPECT_EQ(created.notes, (std::vector<std::string>{"mlx: Bad state: mlx: backend library not found (passed over: " +
                                                     expected[0] + "; " + expected[1] + ")"}));
  // The list is flat: the engine's name is repeated for each reason, so two refused libraries give
  // two pairs.
  EXPECT_EQ(created.passedOver,
            (std::vector<std::pair<std::string, std::string>>{{"mlx", expected[0]}, {"mlx", expected[1]}}));
}

TEST_F(RegistryTest, EveryCreationIsANewBackend) {
  registerMlxBackend("/data", std::nullopt, in("table"));
  registerCoreMLBackend("/data", in("table"));
  // Registering "mlx" again swaps the factory but keeps the name's position, so the order stays
  // mlx, coreml. The exporter "0.29.1" makes it visible below which factory ran.
  registerBackend("mlx", [] { return std::unique_ptr<Backend>(openMlxBackend("/data", "0.29.1", in("table"))); });
  EXPECT_EQ(registeredBackendNames(), (std::vector<std::string>{"mlx", "coreml"})) << "a name keeps its first place";
  auto a = createBackend("mlx");
  auto b = createBackend("mlx");
  // createBackend returns the general Backend type, while runId() and options() are read from
  // FfiBackend. A failed cast gives null, which the assertion catches before use.
  auto* fa = dynamic_cast<FfiBackend*>(a.get());
  auto* fb = dynamic_cast<FfiBackend*>(b.get());
  ASSERT_TRUE(fa && fb);
  EXPECT_NE(fa->runId(), fb->runId());
  EXPECT_EQ(fa->options(), (Map{{"data_dir", "/data"}, {"mlx_exporter", "0.29.1"}})) << "the replaced factory runs";
}

TEST_F(RegistryTest, OpenerOptionsAndCompileRules) {
  auto mlx = openMlxBackend("/data", std::nullopt, in("table"));
  ASSERT_TRUE(mlx);
  EXPECT_EQ(mlx->name(), "mlx");
  EXPECT_EQ(mlx->format(), "mlx");
  EXPECT_EQ(mlx->options(), (Map{{"data_dir", "/data"}})) << "no exporter, no mlx_exporter";
  // For mlx compiles() holds no function, so a caller has to test it before calling it.
  EXPECT_FALSE(mlx->compiles());

  auto coreml = openCoreMLBackend("/data", in("table"));
  ASSERT_TRUE(coreml);
  EXPECT_EQ(coreml->format(), "coreml");
  ASSERT_TRUE(coreml->compiles());
  // The Core ML rule looks at the target's role: "npu" counts as compiling, "gpu" does not.
  Target npu, gpu;
  npu.role = "npu";
  gpu.role = "gpu";
  EXPECT_TRUE(coreml->compiles()(npu));
  EXPECT_FALSE(coreml->compiles()(gpu));

  const BuildConfig prod(false, BuildEnv::prod, {});
  auto ort = openOrtBackend(&prod, "/data", {}, in("symbols"));
  ASSERT_TRUE(ort);
  EXPECT_EQ(ort->name(), "onnxruntime") << "the engine's own name";
  EXPECT_EQ(ort->format(), "onnx");
  EXPECT_EQ(ort->options(), (Map{{"data_dir", "/data"}})) << "no build key, no cache key";
  // The ONNX rule looks at the "ep" option instead. The last entry is a number rather than a
  // string and has to give false, not an exception.
  for (const auto& [ep, compiles] : std::vector<std::pair<Value, bool>>{
           {"QNNExecutionProvider", true}, {"OpenVINOExecutionProvider", true}, {"VitisAIExecutionProvider", true},
           {"CUDAExecutionProvider", false}, {Value(1), false}}) {
    Target t;
    t.options.set("ep", ep);
    EXPECT_EQ(ort->compiles()(t), compiles);
  }

  auto litert = openLiteRtBackend("/data", &prod, in("symbols"));
  ASSERT_TRUE(litert);
  EXPECT_EQ(litert->name(), "litert");
  EXPECT_EQ(litert->format(), "tflite");

  // A wrong interface version, an entry without a table and a folder without the library all end
  // in a null pointer when an opener is called directly.
  EXPECT_EQ(openMlxBackend("/data", std::nullopt, in("wrong_abi")), nullptr);
  EXPECT_EQ(openCoreMLBackend("/data", in("null_entry")), nullptr);
  EXPECT_EQ(openOrtBackend(&prod, "/data", {}, in("nowhere")), nullptr);
}

class FixedKey : public BuildKeyProvider {
 public:
  // A constant key makes the cache key repeatable, so the value an engine received can be compared
  // with one computed later from the same configuration.
  std::optional<BuildKey> buildKey() const override {
    BuildKey k{};
    k.fill(7);
    return k;
  }
};

TEST_F(RegistryTest, OrtConfigureDocument) {
  // The control works on the same library file the opener loads, which is how it can read back the
  // document the engine was configured with.
  TestEngineControl control(testEnginePath("symbols", "velkora_ort"));
  control.reset();
  const std::string bundled = (testEnginesDir() / "symbols").string();

  // With no function for the NVIDIA folder, the document leaves out nvidia_dir entirely, while
  // ep_libs stays as an empty list.
  const BuildConfig prod(false, BuildEnv::prod, {{"VELKORA_EP_LIBS", "a=/x"}});
  ASSERT_TRUE(openOrtBackend(&prod, "/data", {}, in("symbols")));
  EXPECT_EQ(control.captured("configure"), "{\"bundled_dir\":\"" + bundled + "\",\"ep_libs\":[]}")
      << "production builds ignore VELKORA_EP_LIBS";

  const BuildConfig dev(false, BuildEnv::dev, {{"VELKORA_EP_LIBS", " a = /x ; ;b=/y=z;c"}});
  // The function receives the opener's data folder, so "/data" becomes "/data/store/nvidia" in the
  // document.
  NvidiaDirFn nvidia = [](const BuildConfig&, const std::filesystem::path& data) {
    return std::optional<std::filesystem::path>(data / "store" / "nvidia");
  };
  ASSERT_TRUE(openOrtBackend(&dev, "/data", nvidia, in("symbols")));
  EXPECT_EQ(control.captured("configure"),
            "{\"bundled_dir\":\"" + bundled +
                "\",\"nvidia_dir\":\"/data/store/nvidia\",\"ep_libs\":[{\"name\":\"a\",\"path\":\"/x\"},"
                "{\"name\":\"b\",\"path\":\"/y=z\"}]}");
  // The count starts at the reset above: one call from the production opener and one from the
  // development opener.
  EXPECT_EQ(control.calls("configure"), 2) << "every time the opener runs";

  const BuildConfig signedBuild(true, BuildEnv::prod, {}, std::make_shared<FixedKey>());
  auto keyed = openOrtBackend(&signedBuild, "/data", {}, in("symbols"));
  ASSERT_TRUE(keyed);
  ASSERT_TRUE(keyed->options().contains("cache_key"));
  EXPECT_EQ(keyed->options().at("cache_key"), Value(*signedBuild.cacheKey()));
  EXPECT_EQ(keyed->options().keys(), (std::vector<std::string>{"data_dir", "cache_key"}));
}

// The application and its worker register the same engines alike: each
// opener gets its arguments (the build configuration reaches the ORT opener,
// the suite's exporter the MLX one).
TEST_F(RegistryTest, DesktopEnginesInTheApplicationsOrderWithTheirArguments) {
  // One folder holding the three engine builds, as the installed layout does.
  test_support::TempDir dir("velkora_desktop_engines");
  // The openers share one search, so links bring builds from two folders together under the file
  // names that the search expects.
  for (const auto& [folder, base] : std::vector<std::pair<std::string, std::string>>{
           {"table", "VelkoraMLXDynamic"}, {"table", "VelkoraCoreMLDynamic"}, {"symbols", "velkora_ort"}})
    std::filesystem::create_symlink(testEnginePath(folder, base), dir.path() / ("lib" + base + ".so"));
  const LibrarySearch search{dir.path() / "velkora"};

  Suite suite;
  suite.exporters = Map{{"mlx", "0.32.2"}};
  const BuildConfig signedBuild(true, BuildEnv::prod, {}, std::make_shared<FixedKey>());
  registerDesktopEngines("/data", suite, signedBuild, search);
  EXPECT_EQ(registeredBackendNames(), (std::vector<std::string>{"onnxruntime", "coreml", "mlx"}));
  // An unknown name is asked for on purpose: it builds nothing, and its note shows the names on
  // offer.
  EXPECT_EQ(createBackends(std::vector<std::string>{"gpu"}).notes,
            (std::vector<std::string>{"unknown backend 'gpu' (choose from onnxruntime, coreml, mlx)"}));

  // Named requests are answered in the order asked, here the reverse of the registration order.
  CreatedBackends created = createBackends(std::vector<std::string>{"mlx", "coreml", "ort"});
  ASSERT_EQ(namesOf(created), (std::vector<std::string>{"mlx", "coreml", "onnxruntime"})) << created.notes.size();
  EXPECT_TRUE(created.notes.empty());
  // The cast is to a reference, so a backend of another type would throw std::bad_cast instead of
  // being read wrongly.
  auto options = [&](std::size_t i) { return dynamic_cast<FfiBackend&>(*created.backends[i]).options(); };
  EXPECT_EQ(options(0), (Map{{"data_dir", "/data"}, {"mlx_exporter", "0.32.2"}}));
  EXPECT_EQ(options(1), (Map{{"data_dir", "/data"}}));
  EXPECT_EQ(options(2), (Map{{"data_dir", "/data"}, {"cache_key", *signedBuild.cacheKey()}}));

  // A manifest without an MLX exporter gives none.
  clearBackendRegistry();
  registerDesktopEngines("/data", Suite{}, signedBuild, search);
  auto mlx = createBackend("mlx");
  EXPECT_EQ(dynamic_cast<FfiBackend&>(*mlx).options(), (Map{{"data_dir", "/data"}}));
}

TEST(ParseEpLibs, PiecesNamesAndPaths) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pieces are split at ";" and trimmed. " a = /x " gives a and /x, the blank piece is dropped,
  // "b=/y=z" splits at its first "=" only, and "c" is dropped because it has no "=".
  EXPECT_EQ(parseEpLibs(" a = /x ; ;b=/y=z;c"), (Pairs{{"a", "/x"}, {"b", "/y=z"}}));
  EXPECT_EQ(parseEpLibs(std::nullopt), Pairs{});
  EXPECT_EQ(parseEpLibs(""), Pairs{});
  // An empty side does not drop a piece: "=/p" keeps an empty name and "n=" an empty path.
  EXPECT_EQ(parseEpLibs("=/p;n="), (Pairs{{"", "/p"}, {"n", ""}}));
}

}  // namespace
}  // namespace velkora
