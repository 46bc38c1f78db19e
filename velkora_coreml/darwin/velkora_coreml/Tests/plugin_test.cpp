// The Core ML plug-in opened with dlopen and driven through its table only.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "test_package.hpp"
#include <openssl/evp.h>

#include <regex>

#include "velkora/cpu_runtime/model.hpp"
#include "velkora/test_support/exports.hpp"
#include "velkora/test_support/files.hpp"

namespace {

using namespace vt;

// Hands out a reference to the plug-in's own table, not a copy.
// SixteenSlotsAreTheExportedFunctions compares its address with what the exported getters return,
// so returning the table by value would break that check.
const vk_backend_api& api() { return Plugin::instance().api(); }
std::string take(char* t) { return Plugin::instance().take(t); }

// A session opened through the table, closed with the object.
struct Open {
  // Stays null when the open is refused, and OpenErrors relies on that. The other session tests
  // assert on it before use and print the error text, so a failed open shows its reason.
  void* handle = nullptr;
  std::string error;
  // The target is a plain pointer because OpenErrors passes nullptr, and building a std::string
  // from null would be undefined. The two texts are lent for the duration of the constructor, so
  // callers may pass temporaries.
  Open(const char* target, const std::string& variant, const std::string& options) {
    char* err = nullptr;
    handle = api().session_open(target, variant.c_str(), options.c_str(), &err);
    // A successful open leaves err at null, so the text is taken only when one was written. An
    // empty error string therefore goes with a null err.
    if (err) error = take(err);
  }
  // Runs for a refused open too, handing null to session_close; NullHandlesAndRecordsAreRefused
  // makes the same call on purpose. Tests that need the session gone at a certain point use a
  // block scope or a unique_ptr.
  ~Open() { api().session_close(handle); }
  // A copy would hold the same handle, and the session would then be closed twice.
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
};

// Output list owned by the caller, released through the table.
struct Outputs {
  // Starts with null items and count 0, so releasing it is harmless when the call under test fails
  // and writes nothing.
  vk_tensors list{};
  // The second argument is 0 because the record is a member of this struct: its items are
  // released, the record itself is not. Records that the plug-in allocates, such as the timed
  // loop's kept list, are released with 1.
  ~Outputs() { api().tensors_free(&list, 0); }
};

// Reads in binary so the bytes compare and hash exactly as stored. A file that cannot be opened
// gives an empty string, the same as an empty file, so callers check existence separately where
// the difference matters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A path that cannot be examined gives 0, which lets a caller compare two results without handling
// errors. Equal numbers before and after an open show that the file was left in place and not
// swapped for a new one.
ino_t inodeOf(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// /proc/cpuinfo's first "model name", else uname's machine.
std::string expectedChip() {
  // If the file cannot be opened, the first getline fails and the function goes straight on to
  // uname, as it also does when no line begins with "model name".
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) {
      // For "model name\t: Some Chip" the text after the colon is " Some Chip", and dropping the
      // leading blanks leaves "Some Chip". The value is compared inside an exact document, so one
      // blank too many would fail the test.
      auto v = line.substr(line.find(':') + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  struct utsname u{};
  uname(&u);
  return u.machine;
}

// Writes each slash as a backslash and a slash, so "A/B" becomes "A\/B"; other characters pass
// through unchanged. It shapes the chip name to fit the targets document, which is compared byte
// for byte.
std::string jsonText(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

// --- table and documents ---------------------------------------------------

TEST(CoreMLTable, SixteenSlotsAreTheExportedFunctions) {
  auto& plugin = Plugin::instance();
  const auto& t = api();
  EXPECT_EQ(t.version, 2u);
  // Each table slot is paired with the name of the function it should hold. The casts to const
  // void* give pointers of different function types one common type, so a single loop can compare
  // them.
  const std::pair<const char*, const void*> slots[] = {
      {"vk_coreml_abi", reinterpret_cast<const void*>(t.abi)},
      {"vk_coreml_backend_name", reinterpret_cast<const void*>(t.backend_name)},
      {"vk_coreml_backend_available", reinterpret_cast<const void*>(t.backend_available)},
      {"vk_coreml_backend_targets", reinterpret_cast<const void*>(t.backend_targets)},
      {"vk_coreml_backend_versions", reinterpret_cast<const void*>(t.backend_versions)},
      {"vk_coreml_session_open", reinterpret_cast<const void*>(t.session_open)},
      {"vk_coreml_session_io_spec", reinterpret_cast<const void*>(t.session_io_spec)},
      {"vk_coreml_session_predict", reinterpret_cast<const void*>(t.session_predict)},
      {"vk_coreml_session_predict_batch", reinterpret_cast<const void*>(t.session_predict_batch)},
      {"vk_coreml_session_timed_loop", reinterpret_cast<const void*>(t.session_timed_loop)},
      {"vk_coreml_session_concurrency_probe", reinterpret_cast<const void*>(t.session_concurrency_probe)},
      {"vk_coreml_session_contention_probe", reinterpret_cast<const void*>(t.session_contention_probe)},
      {"vk_coreml_session_placement", reinterpret_cast<const void*>(t.session_placement)},
      {"vk_coreml_session_close", reinterpret_cast<const void*>(t.session_close)},
      {"vk_coreml_free", reinterpret_cast<const void*>(t.free)},
      {"vk_coreml_tensors_free", reinterpret_cast<const void*>(t.tensors_free)},
  };
  for (const auto& [name, slot] : slots) {
    SCOPED_TRACE(name);
    EXPECT_NE(slot, nullptr);
    // Equal addresses mean that a caller using the table and one looking the function up by name
    // run the same code. SCOPED_TRACE adds the slot's name to a failure.
    EXPECT_EQ(plugin.symbol(name), slot);
  }
  auto entry = reinterpret_cast<vk_get_api_fn>(plugin.symbol("vk_get_api_coreml"));
  auto table = reinterpret_cast<const void* (*)()>(plugin.symbol("vk_coreml_api_table"));
  // Both pointers are called just below, so a missing symbol has to end the test here; going on
  // would call through null.
  ASSERT_TRUE(entry && table);
  // Both getters must return the address of the one table, not merely a table with equal contents.
  EXPECT_EQ(entry(), &t);
  EXPECT_EQ(table(), static_cast<const void*>(&t));
  EXPECT_EQ(t.abi(), 2);
  auto abiVersion = reinterpret_cast<int32_t (*)()>(plugin.symbol("vk_coreml_abi_version"));
  ASSERT_TRUE(abiVersion);
  EXPECT_EQ(abiVersion(), 2);
}

TEST(CoreMLTable, NameHelloAndAvailability) {
  auto hello = reinterpret_cast<const char* (*)()>(Plugin::instance().symbol("vk_coreml_hello"));
  ASSERT_TRUE(hello);
  const char* name = api().backend_name();
  EXPECT_STREQ(name, "coreml");
  // Comparing pointers, not text: repeated calls return the same string, and hello returns it too.
  // It is therefore not a fresh allocation, and the test does not pass it to take().
  EXPECT_EQ(api().backend_name(), name);
  EXPECT_EQ(hello(), name);
  // An address no allocation would give, used as a marker and never dereferenced. When the backend
  // is available the reason must not be written at all, not even to null.
  char* reason = reinterpret_cast<char*>(0x1);  // must stay untouched
  EXPECT_EQ(api().backend_available(&reason), 1);
  EXPECT_EQ(reason, reinterpret_cast<char*>(0x1));
}

// This machine has its CPU only: the cpu row and the hidden automatic row.
// The gpu and npu targets still open by key (the session tests below).
TEST(CoreMLDocuments, TargetsTextIsExact) {
  // The name goes through jsonText because the document writes slashes escaped; a chip name with a
  // slash would otherwise not match.
  const std::string chip = jsonText(expectedChip());
  const std::string precisions = R"("precisions":["fp16","a8w8","w8","w4","lut4"])";
  // Keys stand in alphabetical order and no blanks are allowed, since the whole text is compared.
  // The middle piece needs the delimiter j: its "(ALL)" is followed by a quote, which would end an
  // undelimited raw string early.
  const std::string want =
      R"([{"key":"cpu","name":")" + chip + R"( CPU","options":{"compute_unit":"cpu"},)" + precisions +
      R"j(,"role":"cpu","vendor":"Apple"},{"key":"auto","name":"Core ML automatic (ALL)","options":{"auto":true,"compute_unit":"auto"},)j" +
      precisions + R"(,"role":"npu","vendor":"Apple"}])";
  // Both texts are held at once before either is taken. Had the first been released before the
  // second call, the allocator could have handed out the same address and the pointer comparison
  // would mean nothing.
  char* a = api().backend_targets();
  char* b = api().backend_targets();
  EXPECT_NE(a, b);
  EXPECT_EQ(take(a), want);
  EXPECT_EQ(take(b), want);
}

TEST(CoreMLDocuments, VersionsNameTheLayerAndTheRunningSystem) {
  // uname(2): the system's name in lower case with its kernel release.
  struct utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string system = u.sysname;
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold. The assertion after it guards the expected text, where the
  // key "linux" is written out.
  std::transform(system.begin(), system.end(), system.begin(), [](unsigned char c) { return std::tolower(c); });
  ASSERT_EQ(system, "linux");
  const std::string want =
      R"j({"coreml":"velkora-coreml-layer 1 (CPU runtime, CPU only)","linux":")j" + std::string(u.release) + R"("})";
  EXPECT_EQ(take(api().backend_versions()), want);
}

// Only the engine interface leaves the library: no template of the standard
// library, nothing of the layers below it.
TEST(CoreMLTable, ExportsExactlyItsInterface) {
  // A set drops the order in which symbols are listed, and comparing it with the expected one
  // works both ways: a missing function fails, and so does an extra export. The 23 names are the
  // 16 table functions and 7 that are reached by name alone.
  std::set<std::string> names;
  for (const auto& [symbol, type] : velkora::test_support::definedDynamicSymbols(VELKORA_COREML_PLUGIN_PATH))
    names.insert(symbol);
  const std::set<std::string> expected = {
      "vk_get_api_coreml",
      "vk_coreml_api_table",
      "vk_coreml_abi",
      "vk_coreml_abi_version",
      "vk_coreml_backend_name",
      "vk_coreml_hello",
      "vk_coreml_backend_available",
      "vk_coreml_backend_targets",
      "vk_coreml_backend_versions",
      "vk_coreml_session_open",
      "vk_coreml_session_io_spec",
      "vk_coreml_session_predict",
      "vk_coreml_session_predict_batch",
      "vk_coreml_session_timed_loop",
      "vk_coreml_session_concurrency_probe",
      "vk_coreml_session_contention_probe",
      "vk_coreml_session_placement",
      "vk_coreml_session_close",
      "vk_coreml_free",
      "vk_coreml_tensors_free",
      "vk_coreml_stop_requested",
      "vk_coreml_call_progress",
      "vk_coreml_memo_counts",
  };
  EXPECT_EQ(names, expected);
}

TEST(CoreMLHelpers, StopFlagProgressAndTensorRelease) {
  auto& plugin = Plugin::instance();
  auto stop = reinterpret_cast<int32_t (*)(const int32_t*)>(plugin.symbol("vk_coreml_stop_requested"));
  auto call = reinterpret_cast<int32_t (*)(vk_progress_fn, void*, double)>(plugin.symbol("vk_coreml_call_progress"));
  ASSERT_TRUE(stop && call);
  // Three answers are pinned: no flag at all means go on, 0 means go on, and any other value is
  // reduced to 1, as 7 shows.
  const int32_t zero = 0, seven = 7;
  EXPECT_EQ(stop(nullptr), 0);
  EXPECT_EQ(stop(&zero), 0);
  EXPECT_EQ(stop(&seven), 1);
  EXPECT_EQ(call(nullptr, nullptr, 0.5), 0);
  double seen = -1;
  // The lambda captures nothing, which is what lets it convert to a C function pointer; its state
  // travels through the user pointer. The answer 42 must come back unchanged, so the helper may
  // not reduce it to 0 or 1 as the stop helper does.
  auto fn = [](void* user, double f) -> int32_t {
    *static_cast<double*>(user) = f;
    return 42;
  };
  EXPECT_EQ(call(fn, &seen, 0.25), 42);
  EXPECT_EQ(seen, 0.25);

  // A null record must be accepted even with the flag that asks for the record itself to be
  // released.
  api().tensors_free(nullptr, 1);
  // A record with count 0: only its items go; the record is reset for reuse.
  vk_tensors empty{static_cast<vk_tensor*>(std::malloc(sizeof(vk_tensor))), 0, 0};
  api().tensors_free(&empty, 0);
  EXPECT_EQ(empty.items, nullptr);
  EXPECT_EQ(empty.count, 0);
  api().tensors_free(&empty, 0);  // a second release frees nothing twice
  // NULL items with a count are guarded.
  vk_tensors broken{nullptr, 3, 0};
  api().tensors_free(&broken, 0);
  EXPECT_EQ(broken.count, 0);
  // This record comes from the heap, so 1 asks the plug-in to release it as well as its items. It
  // must not be read afterwards, which is why nothing is checked after the call.
  auto* owned = static_cast<vk_tensors*>(std::calloc(1, sizeof(vk_tensors)));
  api().tensors_free(owned, 1);
}

// --- sessions ----------------------------------------------------------------

class CoreMLSession : public ::testing::Test {
 protected:
  // Declared before data, whose initialiser reads its path, so swapping the two would use an
  // object not yet built. Members of derived fixtures are destroyed before these, so their
  // sessions close while the folder object is still alive.
  TempDir dir;
  fs::path data = dir.path() / "data";
};

TEST_F(CoreMLSession, OpenErrors) {
  // Supplies a valid model for the two target cases, so that the unknown target is the only thing
  // wrong there.
  const fs::path two = twoOutputModel(dir.path());
  fs::create_directories(dir.path() / "empty.mlpackage");
  fs::create_directories(dir.path() / "bad.mlpackage");
  std::ofstream(dir.path() / "bad.mlpackage" / "graph.json") << "{not json";
  // The package itself is well formed, but its single node names an operation the runtime does not
  // know. It therefore gets past the reading of graph.json and fails in the compile.
  Package broken(dir.path(), "broken");
  broken.input("x", {1, 4}).output("y").node("n", "no_such_op", {"x"}, "y").write();
  // Each want is the start of the expected message. In the last case "[1,2]" is valid JSON but has
  // no path to offer, so the message names an empty package.
  struct Case {
    const char* target;
    std::string variant;
    std::string want;
  } cases[] = {
      {"tpu", variantJson(two), "unknown target tpu"},
      {nullptr, variantJson(two), "unknown target "},
      {"cpu", variantJson(dir.path() / "empty.mlpackage"),
       "\"empty.mlpackage\" is not a model package: it holds no readable graph.json"},
      {"cpu", variantJson(dir.path() / "bad.mlpackage"), "graph.json of \"bad.mlpackage\" is not valid JSON: "},
      {"cpu", variantJson(broken.path()), "cannot compile \"broken.mlpackage\": "},
      {"cpu", variantJson(dir.path() / "gone.mlmodelc"),
       "cannot load the compiled model \"gone.mlmodelc\": no such compiled model folder"},
      {"cpu", "[1,2]", "\"\" is not a model package: it holds no readable graph.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    Open s(c.target, c.variant, optionsJson(data));
    EXPECT_EQ(s.handle, nullptr);
    // Compares just the first want.size() characters, because some messages go on with detail from
    // the parser or compiler that the test does not pin. The full text is printed on a mismatch.
    EXPECT_EQ(s.error.substr(0, c.want.size()), c.want) << s.error;
  }
}

TEST_F(CoreMLSession, IoSpecTexts) {
  Package f64(dir.path(), "f64");
  // One relu from x to y, both declared float64. The spec is expected to list the input as float32
  // but the output as float64, although Float64OutputCrossesAsFloat32 shows that the output's data
  // also arrives as float32.
  f64.input("x", {1, 3}, "float64").output("y", "float64").node("r", "relu", {"x"}, "y").write();
  struct Case {
    fs::path model;
    std::string want;
  } cases[] = {
      {twoOutputModel(dir.path()),
       R"({"inputs":[{"dtype":"float32","name":"x","shape":[1,4]}],"outputs":[{"dtype":"float32","name":"a","shape":[1,4]},{"dtype":"float32","name":"b","shape":[1,4]}],"supports_batch":true,"supports_concurrency":true,"timer":"coreml-native"})"},
      // float64 cannot cross the interface: its input is fed as float32.
      {f64.path(),
       R"({"inputs":[{"dtype":"float32","name":"x","shape":[1,3]}],"outputs":[{"dtype":"float64","name":"y","shape":[1,3]}],"supports_batch":true,"supports_concurrency":true,"timer":"coreml-native"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.string());
    Open s("cpu", variantJson(c.model), optionsJson(data));
    ASSERT_NE(s.handle, nullptr) << s.error;
    char* text = nullptr;
    EXPECT_EQ(api().session_io_spec(s.handle, &text), 0);
    EXPECT_EQ(take(text), c.want);
    // The out pointer may be null; the call still reports success.
    EXPECT_EQ(api().session_io_spec(s.handle, nullptr), 0);
  }
}

TEST_F(CoreMLSession, PredictMatchesTheRuntimeOnThePackage) {
  const fs::path two = twoOutputModel(dir.path());
  const std::vector<float> x{0.5f, -1.25f, 2.0f, 0.75f};
  // The same graph is run directly through the CPU runtime to get reference values, so the test
  // needs no hand-computed numbers and follows the model helper if that changes.
  auto runtime = velkora::cpu_runtime::loadModel(two / "graph.json");
  const auto xt = velkora::cpu_runtime::Tensor::fromFloats(velkora::cpu_runtime::DType::Float32, {1, 4}, x);
  const auto want = runtime->predict({xt.view()});  // b, a

  // Each target key opens and must give exactly the same floats, without a tolerance.
  for (const char* target : {"cpu", "gpu", "npu", "auto"}) {
    SCOPED_TRACE(target);
    Open s(target, variantJson(two), optionsJson(data));
    ASSERT_NE(s.handle, nullptr) << s.error;
    Inputs in;
    in.add("x", x, {1, 4});
    Outputs out;
    char* err = nullptr;
    // The message is streamed only when the assertion fails, so take() is not reached with the
    // null err of a successful call.
    ASSERT_EQ(api().session_predict(s.handle, in.get(), &out.list, &err), 0) << take(err);
    ASSERT_EQ(out.list.count, 2);
    EXPECT_STREQ(out.list.items[0].name, "a");
    EXPECT_STREQ(out.list.items[1].name, "b");
    // The runtime lists the outputs in the order b, a while the plug-in sorts them by name. Item 0
    // therefore belongs to want[1] and item 1 to want[0].
    EXPECT_EQ(floatsOf(out.list.items[0]), want[1].toFloats());
    EXPECT_EQ(floatsOf(out.list.items[1]), want[0].toFloats());
    EXPECT_EQ(out.list.items[0].dtype, VK_DTYPE_FLOAT32);
    EXPECT_EQ(out.list.items[0].ndim, 2);
    EXPECT_EQ(out.list.items[0].shape[1], 4);
  }
}

// The caller lends its input bytes for the call only: the outputs handed out
// are blocks of their own, apart from the inputs and from another session's
// outputs, and stay intact once the inputs, the other session and its
// outputs are gone.
TEST_F(CoreMLSession, OutputsAreBlocksOfTheirOwn) {
  const fs::path two = twoOutputModel(dir.path());
  const std::vector<float> x{0.5f, -1.25f, 2.0f, 0.75f};
  const auto xt = velkora::cpu_runtime::Tensor::fromFloats(velkora::cpu_runtime::DType::Float32, {1, 4}, x);
  const auto want = velkora::cpu_runtime::loadModel(two / "graph.json")->predict({xt.view()});  // b, a
  // The inputs, the second session and its outputs live behind unique_ptr so they can be destroyed
  // in the middle of the test while the first session's outputs are still held.
  auto in = std::make_unique<Inputs>();
  in->add("x", x, {1, 4});
  Open mine("cpu", variantJson(two), optionsJson(data));
  auto other = std::make_unique<Open>("cpu", variantJson(two), optionsJson(data));
  ASSERT_NE(mine.handle, nullptr) << mine.error;
  ASSERT_NE(other->handle, nullptr) << other->error;
  Outputs out;
  auto theirs = std::make_unique<Outputs>();
  ASSERT_EQ(api().session_predict(mine.handle, in->get(), &out.list, nullptr), 0);
  ASSERT_EQ(api().session_predict(other->handle, in->get(), &theirs->list, nullptr), 0);
  ASSERT_EQ(out.list.count, 2);
  ASSERT_EQ(theirs->list.count, 2);
  // Compared with a fresh encoding of x, so any write into the lent bytes shows up here.
  EXPECT_EQ(in->items[0].data, bytesOf(x)) << "the plug-in never writes its inputs";
  const auto* inBegin = in->items[0].data.data();
  const auto* inEnd = inBegin + in->items[0].data.size();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto* begin = static_cast<const std::uint8_t*>(out.list.items[i].data);
    // The two byte ranges must not overlap: an output has to end at or before the first input
    // byte, or start at or after the end of the input. An output that pointed into the lent input
    // would fail.
    EXPECT_TRUE(begin + out.list.items[i].nbytes <= inBegin || begin >= inEnd);
    EXPECT_NE(out.list.items[i].data, theirs->list.items[i].data);
    // For two outputs, 1 - i is the other one, so a and b may not share a block either.
    EXPECT_NE(out.list.items[i].data, out.list.items[1 - i].data);
  }
  // Everything the outputs could wrongly depend on is dropped before they are read again. An
  // output borrowing memory from any of these would now be reading released storage.
  in.reset();
  theirs.reset();
  other.reset();
  EXPECT_EQ(floatsOf(out.list.items[0]), want[1].toFloats());
  EXPECT_EQ(floatsOf(out.list.items[1]), want[0].toFloats());
}

TEST_F(CoreMLSession, Float64OutputCrossesAsFloat32) {
  Package f64(dir.path(), "f64");
  f64.input("x", {1, 3}, "float64").output("y", "float64").node("r", "relu", {"x"}, "y").write();
  Open s("cpu", variantJson(f64.path()), optionsJson(data));
  ASSERT_NE(s.handle, nullptr) << s.error;
  Inputs in;
  in.add("x", {-1.0f, 0.5f, 3.0f}, {1, 3});
  Outputs out;
  ASSERT_EQ(api().session_predict(s.handle, in.get(), &out.list, nullptr), 0);
  ASSERT_EQ(out.list.count, 1);
  EXPECT_EQ(out.list.items[0].dtype, VK_DTYPE_FLOAT32);
  // Three elements of 4 bytes each. Had the data crossed as float64 the size would be 24.
  EXPECT_EQ(out.list.items[0].nbytes, 12);
  EXPECT_EQ(floatsOf(out.list.items[0]), (std::vector<float>{0.0f, 0.5f, 3.0f}));
}

TEST_F(CoreMLSession, InputErrors) {
  Open s("cpu", variantJson(twoOutputModel(dir.path())), optionsJson(data));
  ASSERT_NE(s.handle, nullptr) << s.error;
  // Six floats are 24 bytes, exactly what shape23 needs at 2 x 3 x 4 bytes. Cases that use this
  // shape and size can therefore fail for no reason but the one they name.
  std::vector<float> buf(6, 1.0f);
  // The product of huge does not fit in 64 bits. In emptyButHuge the leading 0 makes the byte
  // count 0, which agrees with the 0 bytes passed, so that record gets past the size comparison
  // and is refused later with a different message.
  std::int64_t shape23[] = {2, 3}, shape14[] = {1, 4}, negative[] = {-2, 3}, huge[] = {INT64_MAX / 2, 8},
               emptyButHuge[] = {0, INT64_MAX / 2, 8};
  // Each case spoils one property of a one-tensor record. The count and nullItems fields describe
  // the record around the tensor, so a bad count or a missing item list can be tested with a good
  // tensor. Null data shares the size message, which is why that text shows 24 twice.
  struct Case {
    const char* what;
    vk_tensor t;
    int32_t count;
    bool nullItems;
    std::string want;
  } cases[] = {
      {"int64",
       {"x", VK_DTYPE_INT64, 2, shape14, buf.data(), 32},
       1,
       false,
       "input x: dtype 7 not supported by Core ML"},
      {"no type",
       {"x", VK_DTYPE_NONE, 2, shape14, buf.data(), 16},
       1,
       false,
       "input x: dtype 2 not supported by Core ML"},
      {"short", {"x", VK_DTYPE_FLOAT32, 2, shape23, buf.data(), 20}, 1, false, "input x: 20 bytes for a shape of 24"},
      {"null data", {"x", VK_DTYPE_FLOAT32, 2, shape23, nullptr, 24}, 1, false, "input x: 24 bytes for a shape of 24"},
      {"negative extent",
       {"x", VK_DTYPE_FLOAT32, 2, negative, buf.data(), 24},
       1,
       false,
       "input x: negative extent -2"},
      {"overflow",
       {"x", VK_DTYPE_FLOAT32, 2, huge, buf.data(), 24},
       1,
       false,
       "input x: the shape's byte count overflows"},
      // No element, but a layout no memory holds.
      {"empty with huge extents",
       {"x", VK_DTYPE_FLOAT32, 3, emptyButHuge, nullptr, 0},
       1,
       false,
       "multi-array is too large"},
      {"negative ndim", {"x", VK_DTYPE_FLOAT32, -1, shape14, buf.data(), 4}, 1, false, "input x: negative ndim -1"},
      {"null shape", {"x", VK_DTYPE_FLOAT32, 2, nullptr, buf.data(), 16}, 1, false, "input x: no shape"},
      {"null name", {nullptr, VK_DTYPE_FLOAT32, 2, shape14, buf.data(), 16}, 1, false, "input 0: no name"},
      {"negative count",
       {"x", VK_DTYPE_FLOAT32, 2, shape14, buf.data(), 16},
       -1,
       false,
       "input record has a negative count -1"},
      {"null items", {"x", VK_DTYPE_FLOAT32, 2, shape14, buf.data(), 16}, 2, true, "input record has no items"},
      {"wrong name",
       {"z", VK_DTYPE_FLOAT32, 2, shape14, buf.data(), 16},
       1,
       false,
       "Feature x is required but not specified."},
      {"wrong shape",
       {"x", VK_DTYPE_FLOAT32, 2, shape23, buf.data(), 24},
       1,
       false,
       "Feature x has shape [2, 3] but the model expects [1, 4]."},
  };
  // The loop variable is a non-const reference because the record built below needs a writable
  // pointer to the case's tensor.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    vk_tensors in{c.nullItems ? nullptr : &c.t, c.count, 0};
    vk_tensors out{};
    char* err = nullptr;
    // One session serves all the cases, so a refused input must also leave it usable for the next
    // call.
    EXPECT_EQ(api().session_predict(s.handle, &in, &out, &err), 1);
    EXPECT_EQ(take(err), c.want);
    EXPECT_EQ(out.items, nullptr);  // untouched on failure
    EXPECT_EQ(out.count, 0);
  }
}

TEST_F(CoreMLSession, BatchListsItemByItemInNameOrder) {
  // Target options in the session options change nothing: the key decides.
  Open s("cpu", variantJson(twoOutputModel(dir.path())),
         compactJson(Map{{"compute_unit", "npu"}, {"auto", true}, {"data_dir", data.string()}}));
  ASSERT_NE(s.handle, nullptr) << s.error;
  Inputs in;
  // The record is one flat list. The model has a single input, so each add makes one batch item,
  // and the first value differs from item to item to show any mix-up.
  for (int i = 0; i < 16; ++i) in.add("x", {float(i), 1.0f, -1.0f, 0.5f}, {1, 4});
  Outputs out;
  char* err = nullptr;
  ASSERT_EQ(api().session_predict_batch(s.handle, in.get(), 16, &out.list, &err), 0) << take(err);
  // 16 items with 2 outputs each. Item i owns positions 2i and 2i + 1, so item 5 has its a at 10
  // and its b at 11.
  ASSERT_EQ(out.list.count, 32);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(out.list.items[2 * i].name, "a");
    EXPECT_STREQ(out.list.items[2 * i + 1].name, "b");
    // Item i's own input decides its output.
    Inputs one;
    one.add("x", {float(i), 1.0f, -1.0f, 0.5f}, {1, 4});
    Outputs single;
    ASSERT_EQ(api().session_predict(s.handle, one.get(), &single.list, nullptr), 0);
    // The batch result must equal a separate single prediction on the same values exactly. Had two
    // items been swapped, their different first inputs would be expected to show here.
    EXPECT_EQ(floatsOf(out.list.items[2 * i + 1]), floatsOf(single.list.items[1]));
  }
  Outputs none;
  // The batch size decides, not the record: it still lists 16 tensors but none is run. The answer
  // is a success with count 0 and a non-null items pointer, which Outputs then releases.
  ASSERT_EQ(api().session_predict_batch(s.handle, in.get(), 0, &none.list, nullptr), 0);
  EXPECT_EQ(none.list.count, 0);
  EXPECT_NE(none.list.items, nullptr);
}

TEST_F(CoreMLSession, NullHandlesAndRecordsAreRefused) {
  Inputs in;
  in.add("x", {1, 2, 3, 4}, {1, 4});
  // Every call given this record is expected to fail, so it stays empty and needs no release.
  vk_tensors out{};
  char* err = nullptr;
  EXPECT_EQ(api().session_predict(nullptr, in.get(), &out, &err), 1);
  EXPECT_EQ(take(err), "no session");
  // The text just taken must not be taken again, so err goes back to null before each new call.
  err = nullptr;
  EXPECT_EQ(api().session_predict_batch(nullptr, in.get(), 1, &out, &err), 1);
  EXPECT_EQ(take(err), "no session");
  // Placement has no status or error argument, so a null result is how a missing session is
  // reported.
  EXPECT_EQ(api().session_placement(nullptr), nullptr);
  api().session_close(nullptr);
  Open s("cpu", variantJson(twoOutputModel(dir.path())), optionsJson(data));
  ASSERT_NE(s.handle, nullptr) << s.error;
  err = nullptr;
  EXPECT_EQ(api().session_predict(s.handle, nullptr, &out, &err), 1);
  EXPECT_EQ(take(err), "input record is missing");
  err = nullptr;
  // The inputs and the session are good here, so the missing output record is the sole cause of
  // the error.
  EXPECT_EQ(api().session_predict(s.handle, in.get(), nullptr, &err), 1);
  EXPECT_EQ(take(err), "output record is missing");
}


// --- the timed loop ------------------------------------------------------------

struct Loop {
  // Begins at -1, a value none of the tests expect as a status, so a loop that was not run cannot
  // pass for a success.
  int32_t status = -1;
  std::vector<double> latencies;
  // The marker tells "no text was handed out" apart from "[]", which is the text for a loop that
  // kept no calls.
  std::string checkpoints = "<null>";
  std::vector<std::pair<std::string, std::vector<float>>> kept;
  std::string error;
  std::vector<double> progress;
  // True when any of the four result pointers or the count was written. Tests of failed and
  // stopped loops need it to be false.
  bool wroteAnything = false;
};

// The defaults describe a quick successful run: two warm-up calls, 30 timed calls, no kept calls,
// one input set and progress reported. Each test changes only the fields it is about.
struct LoopArgs {
  std::string options = R"({"warmup_iters":2,"min_seconds":0,"min_iters":30,"max_iters":20000})";
  std::vector<int32_t> keep;
  int32_t nSets = 1;
  // Null means the loop has no stop flag. Otherwise the pointed-to value must outlive the call,
  // since the loop reads it while running.
  const int32_t* stop = nullptr;
  bool withProgress = true;
  // Counts reports from 1, because the callback adds a report before comparing. With 3 the third
  // report is still recorded and then answered with a stop; -1 matches no size, so the loop runs
  // on.
  int stopProgressAt = -1;  // answer nonzero on this call
};

// Makes one timed-loop call and copies all that it hands out into a Loop, releasing the plug-in's
// blocks on the way. Callers therefore own plain C++ values and can run several loops without
// cleaning up.
Loop runLoop(void* session, Inputs& in, const LoopArgs& a) {
  Loop r;
  double* lat = nullptr;
  int32_t n = 0;
  char* cps = nullptr;
  vk_tensors* kept = nullptr;
  char* err = nullptr;
  struct P {
    Loop* r;
    int stopAt;
  } p{&r, a.stopProgressAt};
  // Has to be free of captures to pass as a C callback, so the result and the stop position reach
  // it through the user pointer. The struct p lives in this function and is valid until the loop
  // returns.
  vk_progress_fn fn = [](void* user, double f) -> int32_t {
    auto* p = static_cast<P*>(user);
    p->r->progress.push_back(f);
    return static_cast<int>(p->r->progress.size()) == p->stopAt ? 1 : 0;
  };
  r.status = api().session_timed_loop(session, in.get(), a.nSets, a.options.c_str(), a.keep.data(),
                                      static_cast<int32_t>(a.keep.size()), a.stop, a.withProgress ? fn : nullptr, &p,
                                      &lat, &n, &cps, &kept, &err);
  // Worked out before anything is released, while the pointers still say what the loop wrote.
  r.wroteAnything = lat || n || cps || kept;
  if (lat) r.latencies.assign(lat, lat + n);
  // Also reached with null after a failed or stopped loop, so the table's free must accept it.
  api().free(lat);
  if (cps) r.checkpoints = take(cps);
  if (kept) {
    // Names and values are copied before the next line releases the list they point into.
    for (int32_t i = 0; i < kept->count; ++i) r.kept.emplace_back(kept->items[i].name, floatsOf(kept->items[i]));
    // The plug-in allocated this record as well as its items, so the flag is 1, unlike the 0 used
    // by Outputs.
    api().tensors_free(kept, 1);
  }
  if (err) r.error = take(err);
  return r;
}

class CoreMLTimedLoop : public CoreMLSession {
 protected:
  // Opens the two-output model once for each test and prepares one input set. A failed ASSERT here
  // is fatal in SetUp, so the test body does not run with a null session.
  void SetUp() override {
    session = std::make_unique<Open>("cpu", variantJson(twoOutputModel(dir.path())), optionsJson(data));
    ASSERT_NE(session->handle, nullptr) << session->error;
    in.add("x", {1, 2, 3, 4}, {1, 4});
  }
  std::unique_ptr<Open> session;
  Inputs in;
};

TEST_F(CoreMLTimedLoop, EndsByCountsAndFallsBackToDefaults) {
  // The maximum ends the loop first: 5 calls run although 10 seconds and 30 calls were asked for.
  // With no time to fill, the minimum count decides. A whole number written as 12.0 is accepted,
  // and a count of 0 or a maximum of -1 still gives one call.
  struct Case {
    const char* options;
    std::size_t calls;
  } cases[] = {
      {R"({"warmup_iters":0,"min_seconds":10,"min_iters":30,"max_iters":5})", 5},
      {R"({"warmup_iters":0,"min_seconds":0,"min_iters":30,"max_iters":20000})", 30},
      {R"({"warmup_iters":0,"min_seconds":0,"min_iters":30.5,"max_iters":20000})", 30},  // a fraction: default 30
      {R"({"warmup_iters":0,"min_seconds":0,"min_iters":"7","max_iters":20000})", 30},   // a text: default 30
      {R"({"warmup_iters":0,"min_seconds":0,"min_iters":12.0,"max_iters":20000})", 12},
      {R"({"warmup_iters":0,"min_seconds":0,"min_iters":0})", 1},  // min_iters 0 never divides
      {R"({"warmup_iters":-4,"min_seconds":0,"min_iters":3,"max_iters":99999999999})", 3},
      {R"({"warmup_iters":0,"min_seconds":0,"min_iters":40,"max_iters":-1})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    LoopArgs a;
    a.options = c.options;
    Loop r = runLoop(session->handle, in, a);
    ASSERT_EQ(r.status, 0) << r.error;
    // One latency is recorded for each timed call, so the number of latencies is the number of
    // calls the loop made.
    EXPECT_EQ(r.latencies.size(), c.calls);
    for (double l : r.latencies) EXPECT_GT(l, 0);
    ASSERT_FALSE(r.progress.empty());
    // Whatever ended the loop, the last report must be exactly 1.0, even in the first case, where
    // neither the time nor the minimum count was reached.
    EXPECT_EQ(r.progress.back(), 1.0);
    EXPECT_EQ(r.checkpoints, "[]");
  }
}

TEST_F(CoreMLTimedLoop, MinSecondsHoldsTheLoop) {
  LoopArgs a;
  a.options = R"({"warmup_iters":0,"min_seconds":1,"min_iters":2})";  // the integer 1 counts as 1.0 s
  Loop r = runLoop(session->handle, in, a);
  ASSERT_EQ(r.status, 0) << r.error;
  double sum = 0;
  for (double l : r.latencies) sum += l;
  // The minimum of 2 calls is passed quickly, so more than 2 latencies show that the minimum time
  // kept the loop going.
  EXPECT_GT(r.latencies.size(), 2u);
  // The latencies must add up to no more than the one-second window plus half a second, which
  // leaves room for a slow call that begins near the end.
  EXPECT_LE(sum, 1.0 + 0.5);  // the calls fit in the measured window
}

TEST_F(CoreMLTimedLoop, WithoutAMinimumCountProgressFollowsTheTime) {
  LoopArgs a;
  // A minimum count of 0 gives no number to measure progress against, so the reports have to come
  // from the elapsed share of the half second.
  a.options = R"({"warmup_iters":0,"min_seconds":0.5,"min_iters":0})";
  Loop r = runLoop(session->handle, in, a);
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_GE(r.progress.size(), 2u) << "reports while the half second runs";
  // Covers all reports but the last, which is checked on its own after the loop.
  for (std::size_t i = 0; i + 1 < r.progress.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(r.progress[i], 1.0) << "done only when the loop is";
  }
  EXPECT_EQ(r.progress.back(), 1.0);
}

TEST_F(CoreMLTimedLoop, ProgressRisesInStepsAndCanStop) {
  LoopArgs a;
  // With 100 calls one call is 0.01 of the way, so a step of 0.02 is two calls and the expected
  // fractions are easy to follow.
  a.options = R"({"warmup_iters":0,"min_seconds":0,"min_iters":100})";
  Loop r = runLoop(session->handle, in, a);
  ASSERT_EQ(r.status, 0);
  ASSERT_GE(r.progress.size(), 2u);
  for (std::size_t i = 0; i + 1 < r.progress.size(); ++i) {
    SCOPED_TRACE(i);
    // Reports before the last must be at least 0.02 apart, less a tiny allowance for rounding when
    // fractions are subtracted. The last one need only not go backwards, because the closing 1.0
    // may come right after a regular report. With 5 reports the looser bound applies at i = 3.
    EXPECT_GE(r.progress[i + 1] - (i ? r.progress[i] : 0.0), i + 2 < r.progress.size() ? 0.02 - 1e-12 : 0.0);
  }
  EXPECT_EQ(r.progress.back(), 1.0);
  EXPECT_EQ(r.progress.front(), 0.02);  // 2 of 100 calls

  // A nonzero answer from the callback ends the loop with status 3, the same as the stop flag. The
  // latencies measured up to then are not handed out.
  a.stopProgressAt = 3;
  Loop stopped = runLoop(session->handle, in, a);
  EXPECT_EQ(stopped.status, 3);
  EXPECT_EQ(stopped.progress.size(), 3u);
  EXPECT_FALSE(stopped.wroteAnything);

  // The arguments are reused, so the stop position is cleared too. Without a callback the loop
  // must still make all 100 calls.
  a.withProgress = false;
  a.stopProgressAt = -1;
  Loop quiet = runLoop(session->handle, in, a);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.latencies.size(), 100u);
}

TEST_F(CoreMLTimedLoop, KeptCallsGiveExactCheckpoints) {
  // In a checkpoint, iter is the call number from 0, first is the index of that call's first
  // tensor in the kept list and count is how many it has. With two outputs, calls 8 and 17 start
  // at 0 and 2. Calls 26 and 29 are dropped when only 20 calls run, and 17 named twice is kept
  // once.
  struct Case {
    std::vector<int32_t> keep;
    int iters;
    std::string want;
  } cases[] = {
      {{8, 17, 26, 29}, 30,
       R"([{"count":2,"first":0,"iter":8},{"count":2,"first":2,"iter":17},{"count":2,"first":4,"iter":26},{"count":2,"first":6,"iter":29}])"},
      {{8, 17, 26, 29}, 20, R"([{"count":2,"first":0,"iter":8},{"count":2,"first":2,"iter":17}])"},
      {{17, 17}, 30, R"([{"count":2,"first":0,"iter":17}])"},
      {{}, 30, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    LoopArgs a;
    a.keep = c.keep;
    // Giving the same number as minimum and maximum fixes the count of timed calls exactly,
    // whatever the speed of the machine.
    a.options = R"({"warmup_iters":1,"min_seconds":0,"min_iters":)" + std::to_string(c.iters) +
                R"(,"max_iters":)" + std::to_string(c.iters) + "}";
    Loop r = runLoop(session->handle, in, a);
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.checkpoints, c.want);
    // Each checkpoint is a flat object with one opening brace, so counting braces counts the
    // checkpoints without parsing. Each must have brought two tensors, a before b.
    const std::size_t kept = std::count(r.checkpoints.begin(), r.checkpoints.end(), '{');
    ASSERT_EQ(r.kept.size(), 2 * kept);
    for (std::size_t i = 0; i < r.kept.size(); ++i) EXPECT_EQ(r.kept[i].first, i % 2 ? "b" : "a");
  }
}

TEST_F(CoreMLTimedLoop, InputSetsRotate) {
  Inputs sets;
  // Three sets of one tensor each, laid end to end in one record; nSets tells the loop how to
  // divide them. The value 1 sits in a different place in each set, so the sets can be told apart
  // by their outputs.
  sets.add("x", {1, 0, 0, 0}, {1, 4}).add("x", {0, 1, 0, 0}, {1, 4}).add("x", {0, 0, 1, 0}, {1, 4});
  LoopArgs a;
  a.nSets = 3;
  a.keep = {0, 1, 2, 3, 4, 5};
  a.options = R"({"warmup_iters":0,"min_seconds":0,"min_iters":6,"max_iters":6})";
  Loop r = runLoop(session->handle, sets, a);
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_EQ(r.kept.size(), 12u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Call i has its tensors at 2i and 2i + 1, and the odd one is b. Six calls over three sets run
    // 0, 1, 2, 0, 1, 2, so calls 1 and 4 must agree, for example.
    EXPECT_EQ(r.kept[2 * i + 1].second, r.kept[2 * (i + 3) + 1].second);  // call i and i + 3 share set i
    // Neighbouring sets must differ. Without this, a loop that used set 0 for each call would pass
    // the comparison above.
    EXPECT_NE(r.kept[2 * i + 1].second, r.kept[2 * ((i + 1) % 3) + 1].second);
  }
}

// Kept outputs are copies made after the loop: they equal an untimed
// prediction on the same set and outlive the input sets lent to the call.
TEST_F(CoreMLTimedLoop, KeptOutputsOutliveTheLentInputs) {
  auto sets = std::make_unique<Inputs>();
  sets->add("x", {1, -2, 3, 0.5f}, {1, 4}).add("x", {-1, 0.25f, 2, 4}, {1, 4});
  std::vector<std::vector<float>> untimed;  // a, b of set 0, then of set 1
  for (int set = 0; set < 2; ++set) {
    Inputs one;
    // Copies one set into a record of its own, so it can be predicted by itself and the copy does
    // not depend on sets.
    one.items.push_back(sets->items[static_cast<std::size_t>(set)]);
    Outputs out;
    ASSERT_EQ(api().session_predict(session->handle, one.get(), &out.list, nullptr), 0);
    for (int32_t i = 0; i < out.list.count; ++i) untimed.push_back(floatsOf(out.list.items[i]));
  }
  const std::vector<int32_t> keep{8, 17};
  // The warm-up call does not shift the numbering: timed call 8 still runs on set 8 % 2 = 0 and
  // call 17 on set 1.
  const char* options = R"({"warmup_iters":1,"min_seconds":0,"min_iters":20,"max_iters":20})";
  double* lat = nullptr;
  int32_t n = 0;
  char* checkpoints = nullptr;
  vk_tensors* kept = nullptr;
  char* err = nullptr;
  // The table is called directly here because runLoop copies and releases the kept list before it
  // returns, whereas this test must hold the list while the inputs are destroyed.
  ASSERT_EQ(api().session_timed_loop(session->handle, sets->get(), 2, options, keep.data(), 2, nullptr, nullptr,
                                     nullptr, &lat, &n, &checkpoints, &kept, &err),
            0)
      << take(err);
  api().free(lat);
  EXPECT_EQ(take(checkpoints), R"([{"count":2,"first":0,"iter":8},{"count":2,"first":2,"iter":17}])");
  // Comes after the loop and before the kept tensors are read. Kept data that still pointed into
  // the lent inputs would be reading released memory below.
  sets.reset();
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->count, 4);
  // Call 8 ran on set 0, call 17 on set 1.
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(floatsOf(kept->items[i]), untimed[static_cast<std::size_t>(i)]) << i;
  api().tensors_free(kept, 1);
}

TEST_F(CoreMLTimedLoop, StatusesWithoutResults) {
  // The flag is nonzero before the loop starts, so the loop must end without a single report.
  const int32_t set = 1;
  Inputs none;
  // Status 4 stands for a missing input set, 3 for a stop and 1 for a failed prediction. A stop is
  // not an error, so its text stays empty.
  struct Case {
    const char* what;
    Inputs* in;
    int32_t nSets;
    const int32_t* stop;
    int32_t status;
    std::string error;
  } cases[] = {
      {"no input sets", &in, 0, nullptr, 4, "timed loop: no input sets"},
      {"negative sets", &in, -2, nullptr, 4, "timed loop: no input sets"},
      {"stop already set", &in, 1, &set, 3, ""},
      {"empty tensor list", &none, 1, nullptr, 1,
       R"(timed loop: Error Domain=com.velkora.coreml Code=1 "Feature x is required but not specified.")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopArgs a;
    a.nSets = c.nSets;
    a.stop = c.stop;
    // Asks for call 0 to be kept, so the check that nothing was written covers the kept list and
    // checkpoints as well as the latencies.
    a.keep = {0};
    Loop r = runLoop(session->handle, *c.in, a);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.wroteAnything);
    EXPECT_TRUE(r.progress.empty());
  }
  Inputs bad;
  // The 32 bytes fit four int64 values, so the size is right and the type alone is refused. The
  // refusal comes from the record check, and its domain in the message differs from that of a
  // failed prediction.
  bad.items.push_back({"x", VK_DTYPE_INT64, {1, 4}, std::vector<std::uint8_t>(32)});
  Loop r = runLoop(session->handle, bad, LoopArgs{});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error, R"(timed loop: Error Domain=velkora Code=1 "input x: dtype 7 not supported by Core ML")");
}

TEST_F(CoreMLTimedLoop, AStopSetWhileRunningEndsTheLoop) {
  // The flag is set by another thread mid-loop; the loop must read it anew
  // before every call.
  std::atomic<int32_t> flag{0};
  // Captures the flag by reference, so the thread must be joined before the flag goes out of
  // scope.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag.store(1);
  });
  LoopArgs a;
  // 600 seconds and two thousand million calls put the other ways of ending far out of reach, so a
  // prompt return can be due only to the flag.
  a.options = R"({"warmup_iters":0,"min_seconds":600,"min_iters":30,"max_iters":2000000000})";
  // Lets the plug-in read the atomic through a plain int32_t pointer, which relies on the two
  // having the same size and layout.
  a.stop = reinterpret_cast<const int32_t*>(&flag);
  a.keep = {0, 1};
  Loop r = runLoop(session->handle, in, a);
  setter.join();
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.wroteAnything);
}

TEST_F(CoreMLTimedLoop, NullOutPointersKeepNothing) {
  double* lat = nullptr;
  int32_t keep = 0;
  // Call 0 is marked to be kept, but there is nowhere to put the count, the checkpoints, the kept
  // list or an error. The loop must still succeed and hand out the latencies.
  EXPECT_EQ(api().session_timed_loop(session->handle, in.get(), 1, R"({"min_seconds":0,"min_iters":3,"warmup_iters":0})",
                                     &keep, 1, nullptr, nullptr, nullptr, &lat, nullptr, nullptr, nullptr, nullptr),
            0);
  ASSERT_NE(lat, nullptr);
  api().free(lat);
  char* err = nullptr;
  // With no session and every result pointer null, the error text is the one thing that can be
  // written.
  EXPECT_EQ(api().session_timed_loop(nullptr, in.get(), 1, "{}", nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, &err),
            1);
  EXPECT_EQ(take(err), "timed loop: no session");
}

// --- the compiled-model cache --------------------------------------------------

// SHA-256 over each regular file's "/relative/path", a 0 byte and its bytes,
// files in path order: the digest a sidecar records.
std::string treeDigest(const fs::path& root) {
  std::vector<std::string> rels;
  // Symbolic links and folders are skipped. Paths are taken relative to the root with a leading
  // slash, so the digest does not depend on where the folder stands.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) rels.push_back("/" + fs::relative(e.path(), root).string());
  // Directory iteration has no fixed order, so without sorting the same folder could give
  // different digests.
  std::sort(rels.begin(), rels.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& r : rels) {
    const std::string body = slurp(root.string() + r);
    EVP_DigestUpdate(ctx, r.data(), r.size());
    // Feeds the single terminating byte of the empty literal. It marks where the path ends;
    // otherwise "/a" with the body "bc" would hash the same as "/ab" with the body "c".
    EVP_DigestUpdate(ctx, "", 1);
    EVP_DigestUpdate(ctx, body.data(), body.size());
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  // Room for 64 hex digits and a terminator. Each snprintf writes two digits and a terminator,
  // which the next pair overwrites, so the last one closes the string.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

// Lists the top level alone, which is enough to see whether a compile left something behind. The
// folder has to exist, since the iterator throws otherwise; SetUp creates it.
std::vector<std::string> leftovers(const fs::path& tmp) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename().string());
  return names;
}

class CoreMLCache : public CoreMLSession {
 protected:
  // The temporary folder must exist and TMPDIR must point to it before the first open, so that
  // leftovers() sees just what this test's sessions put there.
  void SetUp() override {
    fs::create_directories(tmp);
    const char* old = std::getenv("TMPDIR");
    savedTmp = old ? old : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);  // the plug-in compiles into the system's temporary folder
    pkg = twoOutputModel(dir.path());
    // Entries are named by the first 16 characters of the model's digest, so tests can look into
    // the entry without asking the plug-in.
    entry = data / "coreml_cache" / digestFor(pkg).substr(0, 16);
  }
  // The environment belongs to the whole process, so the old value has to come back before other
  // tests run. A variable that was unset or empty is unset again.
  void TearDown() override {
    if (savedTmp.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", savedTmp.c_str(), 1);
  }
  // Opens the package and closes the session again before returning, so callers look at the cache
  // with no session alive. ADD_FAILURE is used because the ASSERT macros do not work in a function
  // that returns a value.
  bool opens(const std::string& run = "") {
    Open s("cpu", variantJson(pkg), optionsJson(data, run));
    if (!s.handle) ADD_FAILURE() << s.error;
    return s.handle != nullptr;
  }
  fs::path tmp = dir.path() / "tmp";
  std::string savedTmp;
  fs::path pkg, entry;
};

TEST_F(CoreMLCache, FirstOpenBuildsTheEntryAndTheNextOneHits) {
  ASSERT_TRUE(opens());
  EXPECT_TRUE(fs::is_directory(entry / "model.mlmodelc"));
  EXPECT_FALSE(fs::exists(entry / "model.partial.mlmodelc"));
  const std::string side = slurp(entry / "model.mlmodelc.sha256");
  // The raw string needs a delimiter because the pattern holds a closing bracket followed by a
  // quote. The first group captures the 64 hex digits of the tree digest for the comparison below.
  const std::regex form(
      R"re(\{"os":"Version [0-9.]+ \(Build [^"]+\)","source":"graph.json=[^"]+","tree":"([0-9a-f]{64})"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(side, m, form)) << side;
  // The digest is worked out again by the test's own code, so the sidecar must describe the folder
  // that is really there.
  EXPECT_EQ(m[1].str(), treeDigest(entry / "model.mlmodelc"));
  EXPECT_TRUE(leftovers(tmp).empty());

  const ino_t built = inodeOf(entry / "model.mlmodelc" / "graph.json");
  const auto written = fs::last_write_time(entry / "model.mlmodelc" / "graph.json");
  // Puts the second open clearly later than the first build, so that a file written again would
  // show a different modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(opens());
  EXPECT_EQ(inodeOf(entry / "model.mlmodelc" / "graph.json"), built);  // used as it stands
  EXPECT_EQ(fs::last_write_time(entry / "model.mlmodelc" / "graph.json"), written);
  EXPECT_EQ(slurp(entry / "model.mlmodelc.sha256"), side);
}

TEST_F(CoreMLCache, EntriesAreNeverWritableByOthersWhateverTheUmask) {
  // The mask is 0 inside the lambda only, so it is restored before the checks run. With it at 0,
  // nothing from the environment removes write permission, and the plug-in has to do so itself.
  const bool opened = [&] {
    const velkora::test_support::ScopedUmask open(0);
    return opens();
  }();
  ASSERT_TRUE(opened);
  std::vector<std::string> writable;
  for (const std::string& e : velkora::test_support::writableByOthers(data / "coreml_cache"))
    writable.push_back("coreml_cache/" + e);
  struct stat root {};
  ASSERT_EQ(::stat((data / "coreml_cache").c_str(), &root), 0);
  // The cache's root folder is checked by hand, as the list before it is about what lies inside.
  // Write permission for the group or for others counts as a finding.
  if ((root.st_mode & (S_IWGRP | S_IWOTH)) != 0) writable.push_back("coreml_cache");
  EXPECT_EQ(writable, std::vector<std::string>{});
}

TEST_F(CoreMLCache, EachInvalidationRebuilds) {
  const fs::path model = entry / "model.mlmodelc";
  const fs::path side = entry / "model.mlmodelc.sha256";
  // Each action spoils one thing the cache relies on: the sidecar, the recorded system version, or
  // the set and contents of the compiled files.
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"sidecar deleted", [&] { fs::remove(side); }},
      {"sidecar edited", [&] { std::ofstream(side) << R"j({"os":"Version 0.1 (Build old)","tree":"00"})j"; }},
      {"system version changed",
       [&] {
         // The tree digest is the correct one, so the old system version is the only thing that
         // can cause the rebuild.
         std::ofstream(side) << R"j({"os":"Version 0.1 (Build old)","tree":")j" + treeDigest(model) + R"("})";
       }},
      {"file changed", [&] { std::ofstream(model / "program.json", std::ios::app) << " "; }},
      {"file added", [&] { std::ofstream(model / "extra") << "x"; }},
      {"file removed", [&] { fs::remove(model / "program.json"); }},
  };
  ASSERT_TRUE(opens());
  // Both texts come from the first good build. Each rebuild must reproduce them exactly, and it
  // also gives the next case a clean entry to spoil.
  const std::string good = slurp(side);
  const std::string program = slurp(model / "program.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = fs::last_write_time(model / "graph.json");
    // Without the pause a quick rebuild could carry the same time as the old file, and the check
    // that it changed would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.spoil();
    ASSERT_TRUE(opens());
    EXPECT_NE(fs::last_write_time(model / "graph.json"), before);  // written anew
    EXPECT_EQ(slurp(model / "program.json"), program);
    EXPECT_EQ(slurp(side), good);
    // An added file must be gone afterwards, so a rebuild has to replace the folder and not just
    // write over the files it knows.
    EXPECT_FALSE(fs::exists(model / "extra"));
    EXPECT_FALSE(fs::exists(entry / "model.partial.mlmodelc"));
  }
}

// The cache key is the manifest's digest, which a model replaced on disk
// keeps: however its files changed, the entry is compiled anew; an untouched
// source is a hit.
TEST_F(CoreMLCache, AChangedSourceIsNeverServedFromTheOldCompile) {
  const fs::path compiled = entry / "model.mlmodelc" / "graph.json";
  const fs::path source = pkg / "graph.json";
  const std::string text = slurp(source);
  const struct {
    const char* what;
    std::function<void()> change;
    bool rebuilt;
  } cases[] = {
      {"untouched", [] {}, false},
      {"replaced by a new file",
       [&] {
         // The text is the same, so what changes is the file itself: renaming puts another file in
         // the source's place.
         std::ofstream(pkg / "graph.json.new") << text;
         fs::rename(pkg / "graph.json.new", source);
       },
       true},
      {"rewritten in place, its modification time kept",
       [&] {
         // The same bytes are written and the old time is put back, yet a rebuild is expected. A
         // check of size and modification time alone would miss this case.
         const auto time = fs::last_write_time(source);
         std::ofstream(source) << text;
         fs::last_write_time(source, time);
       },
       true},
      {"its weights replaced by others of the same size, the time kept",
       [&] {
         const fs::path weights = pkg / "weights.bin";
         const auto time = fs::last_write_time(weights);
         std::string bytes = slurp(weights);
         // Flipping the lowest bit changes each byte and keeps the length, so the size cannot give
         // the change away.
         for (char& b : bytes) b = static_cast<char>(b ^ 0x01);
         std::ofstream(weights, std::ios::binary) << bytes;
         fs::last_write_time(weights, time);
       },
       true},
      {"a file added", [&] { std::ofstream(pkg / "notes.txt") << "x"; }, true},
      {"untouched again", [] {}, false},
  };
  ASSERT_TRUE(opens());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = fs::last_write_time(compiled);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change();
    ASSERT_TRUE(opens());
    // Covers both directions: a changed source must be compiled anew and an untouched one must
    // not. The last untouched case shows that a rebuild records the new state of the source, so
    // the next open hits again.
    EXPECT_EQ(fs::last_write_time(compiled) != before, c.rebuilt);
  }
}

TEST_F(CoreMLCache, ALoadFailureOfAHitRecompilesOnce) {
  ASSERT_TRUE(opens());
  const fs::path model = entry / "model.mlmodelc";
  const std::string metadata = slurp(model / "metadata.json");
  // Damage the compiled model but make the sidecar vouch for it.
  std::ofstream(model / "metadata.json") << "{}";
  const std::string side = slurp(entry / "model.mlmodelc.sha256");
  // The text searched for is 8 characters long, so the cut falls right after the opening quote of
  // the digest. The system and source fields stay as they were and the damaged folder's own digest
  // is added, so the cache check passes and the damage shows only on loading.
  std::string forged = side.substr(0, side.find("\"tree\":\"") + 8) + treeDigest(model) + "\"}";
  std::ofstream(entry / "model.mlmodelc.sha256") << forged;
  ASSERT_TRUE(opens());
  // The recompile must restore both the damaged file and the sidecar to what the first build
  // wrote.
  EXPECT_EQ(slurp(model / "metadata.json"), metadata);
  EXPECT_EQ(slurp(entry / "model.mlmodelc.sha256"), side);

  // When the source cannot compile either, the retry's error is reported.
  std::ofstream(model / "metadata.json") << "{}";
  std::ofstream(entry / "model.mlmodelc.sha256") << side.substr(0, side.find("\"tree\":\"") + 8) + treeDigest(model) + "\"}";
  // An array is valid JSON but no graph, so the expected message differs from the one for
  // unreadable JSON in OpenErrors.
  std::ofstream(pkg / "graph.json") << "[]";
  Open s("cpu", variantJson(pkg), optionsJson(data));
  EXPECT_EQ(s.handle, nullptr);
  EXPECT_EQ(s.error, "graph.json of \"two.mlpackage\" is not a JSON object");
  EXPECT_FALSE(fs::exists(model));  // the old entry went before the compile
}

TEST_F(CoreMLCache, KeysThatAreNotSixteenHexDigitsTakeTheNoCachePath) {
  // The model opens in every case, but nothing may be cached. The last key is 20 characters long
  // with a "g" in sixteenth place, so it is the final character of the folder name that is wrong.
  struct Case {
    const char* what;
    std::string variant;
    std::string options;
  } cases[] = {
      {"no data_dir", variantJson(pkg), "{}"},
      {"no sha256", compactJson(Map{{"path", pkg.string()}}), optionsJson(data)},
      {"empty sha256", variantJson(pkg, ""), optionsJson(data)},
      {"null sha256", compactJson(Map{{"path", pkg.string()}, {"sha256", nullptr}}), optionsJson(data)},
      {"short", variantJson(pkg, "abc123"), optionsJson(data)},
      {"climbs out", variantJson(pkg, "../../x0123456789abcdef"), optionsJson(data)},
      {"not hex", variantJson(pkg, "0123456789abcdeg0000"), optionsJson(data)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner block closes the session before the checks that follow it, which expect the
      // temporary folder to be empty again.
      Open s("cpu", c.variant, c.options);
      ASSERT_NE(s.handle, nullptr) << s.error;
      EXPECT_EQ(leftovers(tmp).size(), 1u);  // the session's compiled folder
    }
    EXPECT_TRUE(leftovers(tmp).empty());  // removed with the session
    EXPECT_FALSE(fs::exists(data / "coreml_cache"));
    EXPECT_FALSE(fs::exists(dir.path() / "x0123456789abcde"));
  }
}

TEST_F(CoreMLCache, CompiledFoldersAreUsedWhereTheyStand) {
  ASSERT_TRUE(opens());
  const fs::path other = dir.path() / "other";
  // Trailing slashes must not hide that the path names a compiled folder.
  for (const std::string suffix : {"", "/", "//"}) {
    SCOPED_TRACE(suffix);
    Open s("npu", variantJson((entry / "model.mlmodelc").string() + suffix), optionsJson(other));
    ASSERT_NE(s.handle, nullptr) << s.error;
    // The data folder passed here does not exist yet. If it is still missing after the open, the
    // session took no cache entry, and the empty temporary folder shows that nothing was compiled.
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(leftovers(tmp).empty());
  }
}

TEST_F(CoreMLCache, ACompileFailureLeavesNoEntry) {
  Package broken(dir.path(), "broken");
  broken.input("x", {1, 4}).output("y").node("n", "no_such_op", {"x"}, "y").write();
  Open s("cpu", variantJson(broken.path()), optionsJson(data));
  EXPECT_EQ(s.handle, nullptr);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the message and leaves the compiler's detail free.
  EXPECT_EQ(s.error.rfind("cannot compile \"broken.mlpackage\": ", 0), 0u) << s.error;
  const fs::path e = data / "coreml_cache" / digestFor(broken.path()).substr(0, 16);
  EXPECT_FALSE(fs::exists(e / "model.mlmodelc"));
  EXPECT_FALSE(fs::exists(e / "model.mlmodelc.sha256"));
  EXPECT_TRUE(leftovers(tmp).empty());
}

// --- the per-run memo ----------------------------------------------------------

std::string counts(const char* run) {
  // Looked up by name because the counters have no slot in the table. A null run id is passed on
  // as it is, and the test below expects zero counts for it.
  auto fn = reinterpret_cast<char* (*)(const char*)>(Plugin::instance().symbol("vk_coreml_memo_counts"));
  return take(fn(run));
}

TEST_F(CoreMLCache, MemoCountsHitsAndMisses) {
  // The counts belong to the plug-in, which all tests in the process share. The run ids used here
  // appear in no other test, so they start from zero.
  EXPECT_EQ(counts(nullptr), R"({"hits":0,"misses":0})");
  EXPECT_EQ(counts("never-seen"), R"({"hits":0,"misses":0})");
  ASSERT_TRUE(opens("run-1"));  // builds: the fresh digest is stored, nothing counted
  EXPECT_EQ(counts("run-1"), R"({"hits":0,"misses":0})");
  ASSERT_TRUE(opens("run-1"));
  ASSERT_TRUE(opens("run-1"));
  EXPECT_EQ(counts("run-1"), R"({"hits":2,"misses":0})");
  ASSERT_TRUE(opens("run-2"));  // another run hashes the folder once
  ASSERT_TRUE(opens("run-2"));
  EXPECT_EQ(counts("run-2"), R"({"hits":1,"misses":1})");
  ASSERT_TRUE(opens());  // no run id: nothing counted anywhere
  EXPECT_EQ(counts(""), R"({"hits":0,"misses":0})");

  // A new modification time changes the signature: hashed afresh, still a cache hit.
  const fs::path weights = entry / "model.mlmodelc" / "weights.bin";
  const ino_t before = inodeOf(weights);
  // Only the time moves and the bytes stay the same. The memo has to hash the folder again, which
  // gives the one miss, but the digest still matches, so the entry is kept and the inode does not
  // change.
  fs::last_write_time(weights, fs::last_write_time(weights) + std::chrono::seconds(5));
  ASSERT_TRUE(opens("run-1"));
  EXPECT_EQ(counts("run-1"), R"({"hits":2,"misses":1})");
  EXPECT_EQ(inodeOf(weights), before);
  ASSERT_TRUE(opens("run-1"));
  EXPECT_EQ(counts("run-1"), R"({"hits":3,"misses":1})");
}

TEST_F(CoreMLCache, MemoKeepsFourRunsLeastRecentlyUsedFirst) {
  // Builds the entry first, so each of the following runs finds it ready and counts one miss when
  // it hashes the folder for itself.
  ASSERT_TRUE(opens("warm"));
  for (const char* run : {"a", "ab", "c", "d"}) ASSERT_TRUE(opens(run));  // "warm" is evicted
  EXPECT_EQ(counts("warm"), R"({"hits":0,"misses":0})");
  ASSERT_TRUE(opens("a"));  // "a" moves to the most recent end: ab, c, d, a
  EXPECT_EQ(counts("a"), R"({"hits":1,"misses":1})");
  ASSERT_TRUE(opens("e"));  // evicts "ab", now the least recently used: c, d, a, e
  EXPECT_EQ(counts("ab"), R"({"hits":0,"misses":0})");
  // Reading the counts must not make "a" recent. If it did, "a" would move behind "e" and survive
  // the next three opens, and the zero counts expected for it below would fail.
  EXPECT_EQ(counts("a"), R"({"hits":1,"misses":1})");
  for (const char* run : {"ab", "f", "g"}) ASSERT_TRUE(opens(run));  // evicts c, d, then a: e, ab, f, g
  EXPECT_EQ(counts("a"), R"({"hits":0,"misses":0})");
  // Evicting "a" left the digests of "ab", which merely begins with it.
  ASSERT_TRUE(opens("ab"));
  // The earlier counts of "ab" went with its eviction. Its return in the loop above is the one
  // miss, and the open just before this line is the one hit.
  EXPECT_EQ(counts("ab"), R"({"hits":1,"misses":1})");
}

// --- placement -----------------------------------------------------------------

// x [1, 4] -> two linear layers of the same cost.
fs::path twoLinearModel(const fs::path& dir) {
  Package p(dir, "lin2");
  p.input("x", {1, 4}).output("y");
  // Both weights are 4 x 4, so the two layers do the same amount of work. The ramps run in
  // opposite directions, so the weights are not equal.
  p.weight("w1", "float32", {4, 4}, bytesOf(ramp(16, -1, 0.125f)));
  p.weight("w2", "float32", {4, 4}, bytesOf(ramp(16, 1, -0.125f)));
  p.node("fc1", "linear", {"x", "w1"}, "h").node("fc2", "linear", {"h", "w2"}, "y");
  return p.write();
}

TEST_F(CoreMLSession, PlacementIsTheCpuOnEveryTarget) {
  const fs::path model = twoLinearModel(dir.path());
  // Both layers stay on one device, so they form one segment with the full share and there are no
  // changes of device to count. As they are the same operation, the fallback list joins them into
  // one row with count 2 and all of the cost.
  const std::string want =
      R"({"accel_pct":0,"fallback_top":[{"cost_pct":100,"count":2,"op":"linear"}],"op_counts":{"CPU":2,"GPU":0,"NPU":0},"precision":"FP16 dense","segments":[{"count":2,"dev":"CPU","share":1}],"source":"coreml-compute-plan","sync_count":0})";
  for (const char* target : {"cpu", "gpu", "npu", "auto"}) {
    SCOPED_TRACE(target);
    Open s(target, variantJson(model), optionsJson(data));
    ASSERT_NE(s.handle, nullptr) << s.error;
    EXPECT_EQ(take(api().session_placement(s.handle)), want);
  }
}

TEST_F(CoreMLSession, PrecisionLabelsFollowTheWeights) {
  struct Case {
    const char* kind;
    const char* label;
  } cases[] = {
      {"fp16", "FP16 dense"},       {"w8", "affine-quantized"},       {"w4", "affine-quantized"},
      {"lut4", "palettized (LUT)"}, {"a8w8", "affine-quantized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Opened for the npu on purpose: the label must come from the weights, while the counts must
    // still put the work on the CPU.
    Open s("npu", variantJson(compressedModel(dir.path(), c.kind)), optionsJson(data));
    ASSERT_NE(s.handle, nullptr) << s.error;
    const Value doc = velkora::parseJson(take(api().session_placement(s.handle)));
    EXPECT_EQ(doc["precision"], Value(c.label));
    EXPECT_EQ(doc["accel_pct"], Value(0));
    EXPECT_EQ(doc["op_counts"]["NPU"], Value(0));
    // a8w8 quantises its activations on the CPU before the int8 kernel.
    EXPECT_EQ(doc["op_counts"]["CPU"], Value(std::string(c.kind) == "a8w8" ? 2 : 1));
  }
}

// --- probes ----------------------------------------------------------------------

class CoreMLProbes : public CoreMLSession {
 protected:
  // Two sessions on the same fixed-cost model, opened under different targets. The contention
  // tests need both, one to be measured and one to keep running beside it.
  void SetUp() override {
    model = fixedCostModel(dir.path());
    session = std::make_unique<Open>("cpu", variantJson(model), optionsJson(data));
    rival = std::make_unique<Open>("gpu", variantJson(model), optionsJson(data));
    ASSERT_NE(session->handle, nullptr) << session->error;
    ASSERT_NE(rival->handle, nullptr) << rival->error;
    in.add("x", std::vector<float>(128 * 128, 0.01f), {128, 128});
  }
  // Runs the probe on the fixture's session and returns the rate. A caller that passes a status
  // pointer gets the status to judge for itself; without one, anything but 0 is a test failure.
  double concurrency(int32_t streams, int32_t iters, const int32_t* stop = nullptr, int32_t* status = nullptr) {
    double ips = 0;
    char* err = nullptr;
    const int32_t st = api().session_concurrency_probe(session->handle, in.get(), streams, iters, stop, &ips, &err);
    if (status) *status = st;
    else EXPECT_EQ(st, 0) << take(err);
    if (err) take(err);
    return ips;
  }
  fs::path model;
  std::unique_ptr<Open> session, rival;
  // The record none holds no tensors, so a prediction with it fails because x is missing. That
  // gives the probes a failing stream without a second model.
  Inputs in, none;
};

TEST_F(CoreMLProbes, ConcurrencyStatuses) {
  const int32_t set = 1;
  // The second case has both a set flag and inputs that would fail, and the stop must win. Zero
  // streams and negative iterations are refused with a message of their own.
  struct Case {
    const char* what;
    bool failing;
    int32_t streams, iters;
    const int32_t* stop;
    int32_t status;
    std::string error;
  } cases[] = {
      {"stop already set", false, 2, 8, &set, 3, ""},
      {"stop wins over failing predictions", true, 2, 8, &set, 3, ""},
      {"failing predictions", true, 2, 8, nullptr, 1,
       R"(concurrency probe: Error Domain=com.velkora.coreml Code=1 "Feature x is required but not specified.")"},
      {"no streams", false, 0, 8, nullptr, 1, "concurrency probe: streams must be at least 1"},
      {"negative streams", false, -3, 8, nullptr, 1, "concurrency probe: streams must be at least 1"},
      {"negative iterations", false, 2, -1, nullptr, 1, "concurrency probe: iterations must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The marker shows whether the rate was written; it must survive each of these cases.
    double ips = -1;
    char* err = nullptr;
    EXPECT_EQ(api().session_concurrency_probe(session->handle, c.failing ? none.get() : in.get(), c.streams, c.iters,
                                              c.stop, &ips, &err),
              c.status);
    EXPECT_EQ(err ? take(err) : "", c.error);
    EXPECT_EQ(ips, -1);
  }
  // After all the refused calls the same session must still run the probe and give a real rate.
  EXPECT_GT(concurrency(2, 8), 0);
}

TEST_F(CoreMLProbes, ContentionRunsTheRivalAndJoinsIt) {
  double ips = 0, rivalIps = -1;
  char* err = nullptr;
  ASSERT_EQ(api().session_contention_probe(session->handle, rival->handle, in.get(), in.get(), 40, nullptr, &ips,
                                           &rivalIps, &err),
            0)
      << take(err);
  EXPECT_GT(ips, 0);
  EXPECT_GT(rivalIps, 0);  // the rival kept predicting during the measured calls

  // With no measured calls the probe must succeed with a rate of 0, without dividing by nothing.
  ASSERT_EQ(api().session_contention_probe(session->handle, rival->handle, in.get(), in.get(), 0, nullptr, &ips,
                                           &rivalIps, &err),
            0);
  EXPECT_EQ(ips, 0);

  const int32_t set = 1;
  // Either side can be made to fail on its own. Both give the same message, because both fail on
  // the missing feature x.
  struct Case {
    const char* what;
    void* rivalHandle;
    bool measuredFails, rivalFails;
    int32_t iters;
    const int32_t* stop;
    int32_t status;
    std::string error;
  } cases[] = {
      {"stop already set", rival->handle, false, false, 8, &set, 3, ""},
      {"failing rival", rival->handle, false, true, 8, nullptr, 1,
       R"(contention probe: Error Domain=com.velkora.coreml Code=1 "Feature x is required but not specified.")"},
      {"failing measured session", rival->handle, true, false, 8, nullptr, 1,
       R"(contention probe: Error Domain=com.velkora.coreml Code=1 "Feature x is required but not specified.")"},
      {"no rival", nullptr, false, false, 8, nullptr, 1, "contention probe: no rival session"},
      {"negative iterations", rival->handle, false, false, -1, nullptr, 1,
       "contention probe: iterations must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both rates begin at -1 and must stay there, so a stopped or failed probe hands out no
    // partial figures.
    double a = -1, b = -1;
    char* e = nullptr;
    EXPECT_EQ(api().session_contention_probe(session->handle, c.rivalHandle, c.measuredFails ? none.get() : in.get(),
                                             c.rivalFails ? none.get() : in.get(), c.iters, c.stop, &a, &b, &e),
              c.status);
    EXPECT_EQ(e ? take(e) : "", c.error);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
  }
}

TEST_F(CoreMLProbes, AStopDuringContentionReturnsAfterTheRivalEnds) {
  std::atomic<int32_t> flag{0};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flag.store(1);
  });
  double a = -1, b = -1;
  // The largest iteration count leaves the flag as the only practical end. The error pointer is
  // null, which must be accepted here as well.
  EXPECT_EQ(api().session_contention_probe(session->handle, rival->handle, in.get(), in.get(), INT32_MAX,
                                           reinterpret_cast<const int32_t*>(&flag), &a, &b, nullptr),
            3);
  setter.join();
  // The rival session is free again: closing it now cannot race a prediction.
  rival.reset();
  // The rate of a stopped probe is not written, just as when the flag is set before the start.
  EXPECT_EQ(a, -1);
}

// --- the pack generator's tiny pack ------------------------------------------------

#ifdef VELKORA_BUILT_TINY_PACK
TEST(CoreMLTinyPack, EveryVariantRunsOnEveryTargetOnTheCpu) {
  // Holds the cache for this test, so the pack is read but its compiled models go elsewhere.
  TempDir dir;
  const fs::path pack = VELKORA_BUILT_TINY_PACK;
  const Value manifest = velkora::parseJson(slurp(pack / "manifest.json"));
  int variants = 0;
  for (const auto& workload : manifest["workloads"].asList()) {
    for (const auto& v : workload["variants"].asList()) {
      // A pack may hold variants in other formats, which this plug-in is not asked to open. The
      // counter goes up after this line, so it covers the tested variants alone.
      if (!(v["format"] == Value("coreml"))) continue;
      ++variants;
      const fs::path model = pack / v["path"].asString();
      for (const char* target : {"cpu", "gpu", "npu", "auto"}) {
        SCOPED_TRACE(model.filename().string() + " on " + target);
        // All four targets share one data folder, digest and run id, so later targets can reuse
        // the entry that the first one built.
        Open s(target, variantJson(model, v["sha256"].asString()), optionsJson(dir.path() / "data", "tiny"));
        ASSERT_NE(s.handle, nullptr) << s.error;
        char* text = nullptr;
        ASSERT_EQ(api().session_io_spec(s.handle, &text), 0);
        // The inputs are built from what the session says about itself, so the loop works for any
        // model in the pack without knowing its names or shapes.
        const Value io = velkora::parseJson(take(text));
        Inputs in;
        for (const auto& input : io["inputs"].asList()) {
          std::vector<std::int64_t> shape;
          // Starts at 1 so that an empty shape counts as one element; a shape of [2, 3] gives 6.
          std::int64_t n = 1;
          for (const auto& d : input["shape"].asList()) {
            shape.push_back(d.asInt());
            n *= d.asInt();
          }
          // The type decides the bytes per element: 2 for float16 and 4 for int32 and float32. Any
          // other name is fed as float32.
          const bool half = input["dtype"] == Value("float16");
          const int32_t dtype = input["dtype"] == Value("int32") ? VK_DTYPE_INT32 : half ? VK_DTYPE_FLOAT16 : VK_DTYPE_FLOAT32;
          // The vector fills itself with zero bytes, and its length is the element count times the
          // element size. Six float16 values take 12 bytes.
          in.items.push_back({input["name"].asString(), dtype, shape,
                              std::vector<std::uint8_t>(static_cast<std::size_t>(n) * (half ? 2 : 4))});
        }
        Outputs out;
        char* err = nullptr;
        ASSERT_EQ(api().session_predict(s.handle, in.get(), &out.list, &err), 0) << take(err);
        // The prediction must hand out as many tensors as the spec lists; their values are not
        // checked here.
        EXPECT_EQ(out.list.count, static_cast<int32_t>(io["outputs"].asList().size()));
        const Value placement = velkora::parseJson(take(api().session_placement(s.handle)));
        EXPECT_EQ(placement["accel_pct"], Value(0));
        EXPECT_EQ(placement["op_counts"]["GPU"], Value(0));
        EXPECT_EQ(placement["op_counts"]["NPU"], Value(0));
        // The two zero counts above would also hold for an empty placement, so at least one
        // operation must be counted on the CPU.
        EXPECT_GT(placement["op_counts"]["CPU"].asInt(), 0);
      }
    }
  }
  // Without this, a pack with no Core ML variant would pass with nothing tested.
  EXPECT_GT(variants, 0);
}
#endif
}  // namespace
