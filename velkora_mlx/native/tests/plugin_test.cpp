// The MLX plug-in opened with dlopen: its table and exports, documents,
// sessions, input errors and predictions.
#include <regex>

#include "plugin_fixture.hpp"
#include "velkora/macos/sysctl.hpp"
#include "velkora/mlx/mlx.hpp"

namespace vkmlx {
namespace {

// Checks that the two ways to reach a function, the table slot and the exported symbol, lead to
// the same address, and that both entry points return one and the same table.
TEST(MlxPluginTable, EntryTableAndExportsAgree) {
  // api() dereferences this pointer without a check, so a null table has to stop the test here.
  ASSERT_NE(plugin().api, nullptr);
  auto entry = symbol<vk_get_api_fn>("vk_get_api_mlx");
  auto table = symbol<const void* (*)()>("vk_mlx_api_table");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(entry(), plugin().api) << "the same table on every call";
  EXPECT_EQ(table(), static_cast<const void*>(plugin().api));
  EXPECT_EQ(api().version, 2u);
  EXPECT_EQ(api().abi(), 2);

  // Comparing addresses catches a slot filled with a neighbour's function, which a null check
  // would miss where the signatures agree. A slot added to the table needs a row here to be
  // covered.
  const std::pair<void*, const char*> slots[] = {
      {reinterpret_cast<void*>(api().abi), "vk_mlx_abi"},
      {reinterpret_cast<void*>(api().backend_name), "vk_mlx_backend_name"},
      {reinterpret_cast<void*>(api().backend_available), "vk_mlx_backend_available"},
      {reinterpret_cast<void*>(api().backend_targets), "vk_mlx_backend_targets"},
      {reinterpret_cast<void*>(api().backend_versions), "vk_mlx_backend_versions"},
      {reinterpret_cast<void*>(api().session_open), "vk_mlx_session_open"},
      {reinterpret_cast<void*>(api().session_io_spec), "vk_mlx_session_io_spec"},
      {reinterpret_cast<void*>(api().session_predict), "vk_mlx_session_predict"},
      {reinterpret_cast<void*>(api().session_predict_batch), "vk_mlx_session_predict_batch"},
      {reinterpret_cast<void*>(api().session_timed_loop), "vk_mlx_session_timed_loop"},
      {reinterpret_cast<void*>(api().session_concurrency_probe), "vk_mlx_session_concurrency_probe"},
      {reinterpret_cast<void*>(api().session_contention_probe), "vk_mlx_session_contention_probe"},
      {reinterpret_cast<void*>(api().session_placement), "vk_mlx_session_placement"},
      {reinterpret_cast<void*>(api().session_close), "vk_mlx_session_close"},
      {reinterpret_cast<void*>(api().free), "vk_mlx_free"},
      {reinterpret_cast<void*>(api().tensors_free), "vk_mlx_tensors_free"},
  };
  for (const auto& [slot, name] : slots) {
    SCOPED_TRACE(name);
    EXPECT_NE(slot, nullptr);
    EXPECT_EQ(slot, dlsym(plugin().handle, name));
  }
  // A host that looked up a generic name could bind the wrong engine when several are loaded, so
  // the name must not resolve through this handle.
  EXPECT_EQ(dlsym(plugin().handle, "vk_abi_version"), nullptr) << "no generic symbols: hosts bind the table";
  EXPECT_EQ(dlsym(plugin().handle, "_ZN7velkora9parseJsonESt17basic_string_viewIcSt11char_traitsIcEE"), nullptr)
      << "the layers inside stay private";
}

TEST(MlxPluginBackend, NameAndAvailability) {
  const char* name = api().backend_name();
  EXPECT_STREQ(name, "mlx");
  // Compares pointers, not characters: the name is one static text that the caller does not free,
  // unlike the documents below.
  EXPECT_EQ(api().backend_name(), name) << "one text for the process";
  char* reason = nullptr;
  // reason starts as null and has to stay null when the backend is available; the call after it
  // shows that the pointer itself may be null.
  EXPECT_EQ(api().backend_available(&reason), 1);
  EXPECT_EQ(reason, nullptr);
  EXPECT_EQ(api().backend_available(nullptr), 1);
}

// Empty when the system has no such text; the caller has to check before building an expected
// document from it.
std::string brand() { return velkora::macos::sysctlText("machdep.cpu.brand_string").value_or(""); }

// Both copies are requested before either is released. Freeing the first one earlier would let the
// allocator hand out the same address again, and the pointer comparison would mean nothing.
TEST(MlxPluginBackend, TargetsDocumentIsExact) {
  char* a = api().backend_targets();
  char* b = api().backend_targets();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b) << "a fresh copy per call";
  const std::string first = take(a), second = take(b);
  EXPECT_EQ(first, second);
  const std::string name = brand().size() >= 1 ? brand() : std::string();
  ASSERT_FALSE(name.empty()) << "this machine has a brand text";
  // The name passes through compactJson so that its quoting and escapes match the writer's; the
  // rest is spelled out, with keys in byte order and no spaces.
  EXPECT_EQ(first, "[{\"key\":\"gpu\",\"name\":" + velkora::compactJson(Value(name + " GPU (MLX)")) +
                       ",\"options\":{},\"precisions\":[\"fp16\",\"bf16\",\"w8\",\"w4\"],\"role\":\"gpu\","
                       "\"vendor\":\"Apple\"}]");
}

TEST(MlxPluginBackend, VersionsDocumentNamesTheBuildAndTheLayer) {
  const std::string text = take(api().backend_versions());
  const Value doc = velkora::parseJson(text);
  ASSERT_TRUE(doc.isMap()) << text;
  // Compares the whole key list, so an added, dropped or reordered key fails.
  EXPECT_EQ(doc.asMap().keys(), (std::vector<std::string>{"macos", "mlx", "mlx_binding", "mlx_reported"}));
  EXPECT_EQ(doc["mlx"], Value("0.32.2"));
  EXPECT_EQ(doc["mlx_binding"], Value("0.32.3"));
  EXPECT_EQ(doc["mlx_reported"], Value(velkora::mlx::version()));
  // A patch number may be absent but may not start with 0: 15.1 and 15.1.2 match, 15.1.0 does not.
  EXPECT_TRUE(std::regex_match(doc["macos"].asString(), std::regex(R"(\d+\.\d+(\.[1-9]\d*)?)"))) << text;
}

// The second argument of tensors_free tells who owns the record: with 0 it belongs to the caller
// and is just emptied, with 1 the record itself is freed as well.
TEST(MlxPluginRelease, TensorsFreeAndHelpers) {
  api().tensors_free(nullptr, 1);
  api().free(nullptr);

  // Count 0: only the items block goes, the caller's record is left empty.
  vk_tensors own{static_cast<vk_tensor*>(std::malloc(sizeof(vk_tensor))), 0, 0};
  // The items block comes from malloc because the release function frees it. Its contents are
  // uninitialized, so with a count of 0 no tensor in it may be read.
  api().tensors_free(&own, 0);
  EXPECT_EQ(own.items, nullptr);
  EXPECT_EQ(own.count, 0);
  // NULL items with a count, twice over: no crash, nothing freed twice.
  vk_tensors odd{nullptr, 3, 0};
  // The first call has to reset the count as well as the items, or the second would see three
  // tensors again.
  api().tensors_free(&odd, 0);
  api().tensors_free(&odd, 0);
  EXPECT_EQ(odd.count, 0);
  // The record has to live on the heap here, since the flag 1 makes the call free it; calloc also
  // leaves its items null and its count 0.
  auto* heap = static_cast<vk_tensors*>(std::calloc(1, sizeof(vk_tensors)));
  api().tensors_free(heap, 1);  // ASan reports a leak if the record stays

  auto stop = symbol<int32_t (*)(const int32_t*)>("vk_mlx_stop_requested");
  auto call = symbol<int32_t (*)(vk_progress_fn, void*, double)>("vk_mlx_call_progress");
  ASSERT_NE(stop, nullptr);
  ASSERT_NE(call, nullptr);
  // 5 stands for any non-zero flag; the answer is expected to be 1, not the flag's own value.
  const int32_t clear = 0, set = 5;
  EXPECT_EQ(stop(nullptr), 0);
  EXPECT_EQ(stop(&clear), 0);
  EXPECT_EQ(stop(&set), 1);
  // Without a callback the answer is 0, the same as for a callback that does not object.
  EXPECT_EQ(call(nullptr, nullptr, 0.5), 0);
  struct Seen {
    double fraction = -1;
  } seen;
  // A lambda without captures converts to the C function pointer; its state travels through the
  // user pointer instead.
  auto seven = [](void* user, double f) -> int32_t {
    static_cast<Seen*>(user)->fraction = f;
    return 7;
  };
  // 7 shows that the callback's own answer comes back unchanged and is not reduced to 0 or 1.
  EXPECT_EQ(call(seven, &seen, 0.25), 7);
  EXPECT_EQ(seen.fraction, 0.25);
}

// Each refusal has to return a null session and a text that starts as listed. The id prefixes the
// manifest message when the variant has one, and "variant" takes its place otherwise, also when
// the variant is no JSON object at all.
TEST(MlxPluginOpen, RefusalsCarryTheirTexts) {
  const LinearFn fn("refusals");
  const std::string good = variantJson("m1", fn.file, {"x"}, {"y"});
  struct Case {
    const char* what;
    const char* target;
    std::string variant;
    std::string options;
    std::string text;
  };
  // The target and exporter rows use a variant that would open, so the refusal can come from
  // nothing but the target or the version. The missing file row passes the name and version checks
  // and fails at the import.
  const Case cases[] = {
      {"cpu target", "cpu", good, kOptions, "unknown target"},
      {"null target", nullptr, good, kOptions, "unknown target"},
      {"no outputs, no id", "gpu", R"({"inputs":["x"]})", kOptions, "variant: manifest lacks input/output names"},
      {"no outputs, id r50", "gpu", R"({"id":"r50","inputs":["x"]})", kOptions, "r50: manifest lacks input/output names"},
      {"names not all texts", "gpu", R"({"id":"a","inputs":["x",1],"outputs":["y"]})", kOptions,
       "a: manifest lacks input/output names"},
      {"variant not JSON", "gpu", "{", kOptions, "variant: manifest lacks input/output names"},
      {"variant not an object", "gpu", R"(["x"])", kOptions, "variant: manifest lacks input/output names"},
      {"older exporter", "gpu", good, R"({"mlx_exporter":"0.31.0"})",
       "m1 was exported by mlx 0.31.0; this build runs mlx 0.32.2"},
      {"missing file", "gpu", variantJson("m1", scratch("absent.mlxfn"), {"x"}, {"y"}), kOptions,
       "import: cannot open " + scratch("absent.mlxfn").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char* err = nullptr;
    void* s = api().session_open(c.target, c.variant.c_str(), c.options.c_str(), &err);
    EXPECT_EQ(s, nullptr);
    // Compares just the leading part, so a text may go on after it. If no text was set, take
    // answers "<null>", and the mismatch is printed instead of crashing.
    EXPECT_EQ(take(err).substr(0, c.text.size()), c.text);
    // s is expected to be null here, so this also shows that closing a null session is accepted.
    api().session_close(s);
  }
  char* err = nullptr;
  EXPECT_EQ(api().session_open("gpu", nullptr, kOptions, &err), nullptr);
  EXPECT_EQ(take(err), "variant: manifest lacks input/output names");
  EXPECT_EQ(api().session_open("cpu", good.c_str(), kOptions, nullptr), nullptr) << "no error pointer, no crash";
}

// The version gate refuses a text that names another version and lets everything else through: a
// matching text, a missing key, a number, options that are not JSON, and no options at all.
TEST(MlxPluginOpen, TheExporterGatePassesTheBuildVersionAndAnythingThatIsNotAText) {
  const LinearFn fn("gate");
  const std::string variant = variantJson("m1", fn.file, {"x"}, {"y"});
  // The cast keeps every element a const char*; a bare nullptr has another type and the list could
  // not be deduced.
  for (const char* options : {R"({"mlx_exporter":"0.32.2"})", R"({"data_dir":"/tmp"})", R"({"mlx_exporter":0.31})",
                              "not json", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(options ? options : "NULL");
    Open s(variant, options);
    EXPECT_NE(s.get(), nullptr) << s.error();
  }
}

TEST(MlxPluginOpen, AFileNotExportedByMlxIsRefused) {
  vt::ModelBuilder b;
  vt::linearModel(b, 4, 3);
  // The model is the same linear one that opens elsewhere; the exporter record alone differs, so
  // the refusal must rest on that.
  vt::writeMlxfn(b, scratch("onnx.mlxfn"), Map{{"name", "onnx"}, {"version", "1"}});
  Open s(variantJson("m1", scratch("onnx.mlxfn"), {"x"}, {"y"}));
  EXPECT_EQ(s.get(), nullptr);
  EXPECT_NE(s.error().find("was not exported by mlx"), std::string::npos) << s.error();
}

TEST(MlxPluginSession, IoSpecAndPlacementDocumentsAreExact) {
  const LinearFn fn("docs");
  // The precision is given as "w8" and expected back as "W8" in the placement document below.
  Open s(variantJson("m1", fn.file, {"x"}, {"y"}, "w8"));
  ASSERT_NE(s.get(), nullptr) << s.error();
  char* ioDoc = nullptr;
  EXPECT_EQ(api().session_io_spec(s.get(), &ioDoc), 0);
  EXPECT_EQ(take(ioDoc),
            R"({"inputs":[{"name":"x"}],"outputs":[{"name":"y"}],"supports_batch":false,"supports_concurrency":false,"timer":"mlx"})");
  // A caller that passes no place for the document still gets success.
  EXPECT_EQ(api().session_io_spec(s.get(), nullptr), 0);
  EXPECT_EQ(take(api().session_placement(s.get())),
            R"({"accel_pct":100,"fallback_top":[],"op_counts":null,"precision":"W8","segments":null,"source":"mlx-gpu-stream","sync_count":0})");

  // A precision that is null or a number comes out as an empty text, and the session still opens.
  for (const Value& precision : {Value(), Value(3)}) {
    Open t(variantJson("m1", fn.file, {"x"}, {"y"}, precision));
    ASSERT_NE(t.get(), nullptr);
    EXPECT_EQ(velkora::parseJson(take(api().session_placement(t.get())))["precision"], Value(""));
  }
  EXPECT_EQ(api().session_placement(nullptr), nullptr);
  api().session_close(nullptr);
}

// The answer 2 means unsupported, as opposed to 1 for an error. Session and inputs are valid, so
// the answer cannot stem from a bad argument.
TEST(MlxPluginSession, UnsupportedCallsAnswerTwo) {
  const LinearFn fn("unsupported");
  Open s(variantJson("m1", fn.file, {"x"}, {"y"}));
  const Record in({floatItem("x", {1, 4}, {1, 2, 3, 4})});
  vk_tensors out{};
  char* err = nullptr;
  EXPECT_EQ(api().session_predict_batch(s.get(), in.get(), 1, &out, &err), 2);
  EXPECT_EQ(take(err), "MLX sessions have no batched path");
  EXPECT_EQ(out.items, nullptr);
  // Values that no measurement would produce, to show that the probes leave the results unwritten.
  double ips = -1, rival = -1;
  // take has released the text, so the old pointer has to go before the next calls can be checked
  // for leaving it null.
  err = nullptr;
  EXPECT_EQ(api().session_concurrency_probe(s.get(), in.get(), 2, 10, nullptr, &ips, &err), 2);
  EXPECT_EQ(api().session_contention_probe(s.get(), s.get(), in.get(), in.get(), 10, nullptr, &ips, &rival, &err), 2);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(ips, -1);
  EXPECT_EQ(rival, -1);
}

TEST(MlxPluginPredict, OutputsAreNamedByTheVariantInItsOrder) {
  const LinearFn fn("predict");
  // The function's own output is y while the variant says logits, so the expected name can come
  // from nowhere but the variant.
  Open s(variantJson("m1", fn.file, {"x"}, {"logits"}));
  ASSERT_NE(s.get(), nullptr) << s.error();
  const std::vector<float> x{0.5f, -1.0f, 2.0f, 0.25f};
  // An extra input is ignored; of two items with one name the later counts.
  const Record in({floatItem("x", {1, 4}, {9, 9, 9, 9}), floatItem("extra", {2}, {1, 2}), floatItem("x", {1, 4}, x)});
  vk_tensors out{};
  char* err = nullptr;
  // The streamed part runs just when the assertion fails, so take does not touch err on success.
  ASSERT_EQ(api().session_predict(s.get(), in.get(), &out, &err), 0) << take(err);
  EXPECT_EQ(err, nullptr);
  ASSERT_EQ(out.count, 1);
  EXPECT_STREQ(out.items[0].name, "logits");
  EXPECT_EQ(out.items[0].dtype, VK_DTYPE_FLOAT32);
  ASSERT_EQ(out.items[0].ndim, 2);
  EXPECT_EQ(out.items[0].shape[0], 1);
  EXPECT_EQ(out.items[0].shape[1], 3);
  // Compared without a tolerance: want runs the same model directly on the runtime, and passing
  // through the plug-in must not change a value. It also differs from the result for the first x
  // item, all nines, if that one had been used.
  EXPECT_EQ(floatsOf(out.items[0]), fn.want(x));
  api().tensors_free(&out, 0);
}

TEST(MlxPluginPredict, BFloat16OutputsArriveAsFloat32) {
  const LinearFn fn("bf16", "bfloat16");
  Open s(variantJson("m1", fn.file, {"x"}, {"y"}));
  const std::vector<float> x{1, 2, 3, 4};
  const Record in({floatItem("x", {1, 4}, x)});
  vk_tensors out{};
  ASSERT_EQ(api().session_predict(s.get(), in.get(), &out, nullptr), 0);
  EXPECT_EQ(out.items[0].dtype, VK_DTYPE_FLOAT32);
  // Three values of 4 bytes; left as bfloat16 they would take 6.
  EXPECT_EQ(out.items[0].nbytes, 12);
  const auto want = fn.want(x);  // the runtime's bfloat16, widened
  EXPECT_EQ(floatsOf(out.items[0]), want);
  api().tensors_free(&out, 0);
}

// All rows share one session, so anything a failed call leaves behind would show in the good call
// after it or in a later row. Messages that begin with "velkora error" come from checks on the
// input record; the last row passes those and is refused by the imported function itself.
TEST(MlxPluginPredict, InputErrorsHaveTheirCodesAndLeaveTheSessionUsable) {
  const LinearFn fn("errors");
  Open s(variantJson("m1", fn.file, {"x"}, {"y"}));
  ASSERT_NE(s.get(), nullptr) << s.error();
  // Starts from a valid item and applies one change, so a row differs from a good call in just
  // what it names.
  auto item = [](auto change) {
    Item it = floatItem("x", {1, 4}, {1, 2, 3, 4});
    change(it);
    return it;
  };
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::string text;
  };
  // Two floats are 8 bytes where {1, 3} needs 12. {4294967296, 0} has no elements and {-1, -4}
  // multiplies to 4, which matches the 16 bytes, so checking the product alone would pass both;
  // extents are checked one by one. Three times INT32_MAX is about 2^93 elements, beyond int64.
  // INT32_MAX * INT32_MAX * 2 is just below 2^63, so the count fits and the overflow comes when it
  // is multiplied by 4 bytes.
  const Case cases[] = {
      {"short bytes", {floatItem("x", {1, 3}, {1, 2})}, "velkora error 3: input x: 8 bytes for a shape of 12"},
      {"missing input", {floatItem("z", {1, 4}, {1, 2, 3, 4})}, "velkora error 2: missing input x"},
      {"empty record", {}, "velkora error 2: missing input x"},
      {"type code 2", {item([](Item& i) { i.dtype = VK_DTYPE_NONE; })}, "velkora error 1"},
      {"type code 9", {item([](Item& i) { i.dtype = 9; })}, "velkora error 1"},
      {"extent above INT32_MAX", {item([](Item& i) { i.shape = {4294967296, 0}; i.nbytes = 0; })},
       "velkora error 3: input x: extent 4294967296 is outside [0, 2147483647]"},
      {"negative extent", {item([](Item& i) { i.shape = {-1, -4}; })},
       "velkora error 3: input x: extent -1 is outside [0, 2147483647]"},
      {"count overflows", {item([](Item& i) { i.shape = {INT32_MAX, INT32_MAX, INT32_MAX}; })},
       "velkora error 3: input x: the element count of its shape overflows"},
      {"bytes overflow", {item([](Item& i) { i.shape = {INT32_MAX, INT32_MAX, 2}; })},
       "velkora error 3: input x: the byte count of its shape overflows"},
      {"null data", {item([](Item& i) { i.nullData = true; })}, "velkora error 3: input x: 16 bytes without data"},
      {"negative ndim", {item([](Item& i) { i.ndim = -1; })}, "velkora error 3: input x: ndim -1"},
      {"null shape", {item([](Item& i) { i.nullShape = true; })}, "velkora error 3: input x: no shape for 2 dimensions"},
      {"null name", {item([](Item& i) { i.nullName = true; })}, "velkora error 3: input 0 has no name"},
      {"wrong shape for the function", {floatItem("x", {2, 2}, {1, 2, 3, 4})},
       "imported function: argument 0 is float32 (2, 2), the function takes float32 (1, 4)"},
  };
  const std::vector<float> x{4, 3, 2, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Record in(c.items);
    // Twice: a failed call must not leave a trace that answers differently.
    for (int round = 0; round < 2; ++round) {
      vk_tensors out{};
      char* err = nullptr;
      EXPECT_EQ(api().session_predict(s.get(), in.get(), &out, &err), 1);
      EXPECT_EQ(take(err), c.text) << "round " << round;
      EXPECT_EQ(out.items, nullptr) << "out is left untouched";
      EXPECT_EQ(out.count, 0);
    }
    vk_tensors out{};
    const Record good({floatItem("x", {1, 4}, x)});
    // A good call on the same session right after the two failures, checked by value and not just
    // by status.
    ASSERT_EQ(api().session_predict(s.get(), good.get(), &out, nullptr), 0) << "the session stays usable";
    EXPECT_EQ(floatsOf(out.items[0]), fn.want(x));
    api().tensors_free(&out, 0);
  }
}

TEST(MlxPluginPredict, NullArgumentsAnswerOneWithAText) {
  const LinearFn fn("nulls");
  Open s(variantJson("m1", fn.file, {"x"}, {"y"}));
  const Record in({floatItem("x", {1, 4}, {1, 2, 3, 4})});
  vk_tensors out{};
  // Claims two tensors but has no array for them; reading the first one would dereference null.
  vk_tensors noItems{nullptr, 2, 0};
  struct Case {
    const char* what;
    void* session;
    const vk_tensors* in;
    vk_tensors* out;
    const char* text;
  };
  // Each row spoils one argument and keeps the others valid, so the text has to name that
  // argument.
  const Case cases[] = {
      {"session", nullptr, in.get(), &out, "predict: no session"},
      {"inputs", s.get(), nullptr, &out, "predict: no input record"},
      {"outputs", s.get(), in.get(), nullptr, "predict: no output record"},
      {"items", s.get(), &noItems, &out, "velkora error 3: the input record has no items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char* err = nullptr;
    EXPECT_EQ(api().session_predict(c.session, c.in, c.out, &err), 1);
    EXPECT_EQ(take(err), c.text);
  }
  char* ioDoc = nullptr;
  // Without a session the call fails and leaves the document pointer as it was.
  EXPECT_EQ(api().session_io_spec(nullptr, &ioDoc), 1);
  EXPECT_EQ(ioDoc, nullptr);
}

TEST(MlxPluginPredict, CallShapeFaultsOfTheVariant) {
  // Seven inputs: the function is never called. Two outputs where the
  // variant names three: the count check.
  vt::ModelBuilder b;
  // One input feeds two independent nodes, which gives a function with exactly two outputs.
  b.input("x", {1, 2}).output("r").output("s");
  b.node("relu", "relu", {"x"}, "r");
  b.node("sig", "sigmoid", {"x"}, "s");
  vt::writeMlxfn(b, scratch("two.mlxfn"), vt::mlxExporter());
  const std::vector<std::string> seven{"a", "b", "c", "d", "e", "f", "g"};
  std::vector<Item> items;
  // Every item is well formed and named as the variant lists it, so the number of inputs is the
  // one thing left to refuse.
  for (const auto& n : seven) items.push_back(floatItem(n, {1, 2}, {1, 2}));
  struct Case {
    const char* what;
    std::vector<std::string> inputs, outputs;
    std::vector<Item> items;
    std::string text;
  };
  // The codes differ by side: 3 for a fault in what the caller passed, 4 for a function that does
  // not return what the variant promises.
  const Case cases[] = {
      {"seven inputs", seven, {"r", "s"}, items, "velkora error 3: 7 inputs"},
      {"three outputs", {"x"}, {"r", "s", "t"}, {floatItem("x", {1, 2}, {1, 2})},
       "velkora error 4: the function returned 2 outputs, the variant names 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open s(variantJson("v", scratch("two.mlxfn"), c.inputs, c.outputs));
    // Opening succeeds even though the names do not fit the function; the mismatch comes out at
    // the first prediction.
    ASSERT_NE(s.get(), nullptr) << s.error();
    const Record in(c.items);
    // The second round shows that the same text comes back once the session has already failed.
    for (int round = 0; round < 2; ++round) {
      vk_tensors out{};
      char* err = nullptr;
      EXPECT_EQ(api().session_predict(s.get(), in.get(), &out, &err), 1);
      EXPECT_EQ(take(err), c.text) << "round " << round;
    }
  }
}

// The bad and the good call have the same shape and type and differ in their values alone, so the
// failure arises during evaluation and not in the argument check.
TEST(MlxPluginPredict, ADataDependentFailureKeepsTheTraceForGoodCalls) {
  vt::ModelBuilder b;
  b.input("ids", {2}, "int32").output("e");
  // Three rows of two values, so the valid ids are 0, 1 and 2.
  b.weight("table", {3, 2}, vt::randomFloats(6, 3));
  b.node("emb", "embedding", {"ids", "table"}, "e");
  vt::writeMlxfn(b, scratch("emb.mlxfn"), vt::mlxExporter());
  Open s(variantJson("emb", scratch("emb.mlxfn"), {"ids"}, {"e"}));
  ASSERT_NE(s.get(), nullptr) << s.error();
  // Packs two int32 ids into the 8 data bytes. The Record is built directly in the caller's
  // variable; a copy of it would still point into the items of the original.
  auto ids = [](std::int32_t a, std::int32_t c) {
    Item it{"ids", VK_DTYPE_INT32, {2}, std::vector<std::uint8_t>(8)};
    std::memcpy(it.data.data(), &a, 4);
    std::memcpy(it.data.data() + 4, &c, 4);
    return Record({it});
  };
  // In the first round the bad call meets a new session, in the second one that has already
  // answered a good call.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    vk_tensors out{};
    char* err = nullptr;
    // 0 is valid and 7 lies past the last row, so one bad id among good ones is enough to fail the
    // call.
    const Record bad = ids(0, 7);
    EXPECT_EQ(api().session_predict(s.get(), bad.get(), &out, &err), 1);
    EXPECT_NE(take(err).find("imported function:"), std::string::npos);
    const Record good = ids(2, 1);
    ASSERT_EQ(api().session_predict(s.get(), good.get(), &out, nullptr), 0);
    // Two ids select two rows of two float32 values: 2 * 2 * 4 = 16 bytes.
    EXPECT_EQ(out.items[0].nbytes, 16);
    api().tensors_free(&out, 0);
  }
}

}  // namespace
}  // namespace vkmlx
