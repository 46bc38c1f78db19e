// The workload pack: manifest rules, legacy variants, availability, the files
// a variant needs, evaluation samples and image preprocessing (checked
// against NumPy), and the tiny pack fixture under fixtures/tiny_pack.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "velkora/definitions/suite.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// Turns small manifests into Suite objects and checks the loaded fields, or the class of the error
// thrown, against tables of cases. The loading tests write their JSON into a temporary pack
// through PackDir::load, often built by oneWorkload, and thrownKind reduces a failure to a
// comparable string. The evaluation and preprocessing tests use arrays whose values are known in
// advance, either counted up by arange or stored as fixtures under the folder returned here. The
// last tests load the tiny pack from the source tree, so their numbers change together with its
// files.
fs::path fixtures() { return test_support::sourceDir() / "velkora_core" / "definitions" / "tests" / "fixtures"; }

// A pack folder of its own per test, removed afterwards.
class PackDir : public test_support::TempDir {
 public:
  PackDir() : TempDir("velkora-suite") {}
  // Each call overwrites manifest.json and loads the folder afresh, so one PackDir can serve a
  // whole table of cases. Files put there earlier with write stay, which lets a test prepare
  // models before loading. The suite holds paths into this folder, so the PackDir has to outlive
  // any use that reads or looks for files.
  Suite load(std::string_view manifest, const AvailabilityPolicy& policy = {}) const {
    write("manifest.json", manifest);
    return loadSuite(path(), policy);
  }
};

// The class name of what `f` throws, or "" when it returns.
std::string thrownKind(const std::function<void()>& f) {
  // Handlers are tried in order, so a library error gives its bare class name and other standard
  // exceptions get a prefix. The prefix keeps a stray std::out_of_range, for instance, from
  // matching an expected kind such as "RangeError".
  try {
    f();
  } catch (const Error& e) {
    return e.className();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  }
  // Tables use the empty string as the expected kind of a case that must succeed.
  return "";
}

// A manifest of one workload holding the given variant maps (JSON texts).
std::string oneWorkload(const std::string& variants, const std::string& extra = "") {
  // The variants text lands inside the brackets, so it may be empty or several maps separated by
  // commas. The extra text follows the inputs value directly and must bring its own leading comma:
  // `, "flops": 3` gives {"id": "w", "inputs": "w/inputs.npz", "flops": 3, "variants": []}.
  return R"({"workloads": [{"id": "w", "inputs": "w/inputs.npz")" + extra + R"(, "variants": [)" + variants + "]}]}";
}

TEST(SuiteLoad, EmptyManifestDefaults) {
  PackDir pack;
  // Null for a known key has to load like an absent one, and a number under "generated" must not
  // make the load fail.
  for (const char* manifest : {"{}", R"({"workloads": null, "exporters": null, "generated": 3})"}) {
    SCOPED_TRACE(manifest);
    Suite s = pack.load(manifest);
    EXPECT_EQ(s.name, "unknown");
    EXPECT_EQ(s.version, "0");
    EXPECT_TRUE(s.workloads.empty());
    EXPECT_EQ(s.peakVersion, std::nullopt);
    EXPECT_TRUE(s.exporters.empty());
    EXPECT_EQ(s.folder, pack.path());
  }
  // hashlib.sha256(b"{}").hexdigest()
  EXPECT_EQ(pack.load("{}").manifestDigest, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(SuiteLoad, VariantIdsAndNumberFormats) {
  struct Case {
    const char* variant;
    const char* id;
    const char* precision;
    const char* act;
    const char* weights;
  };
  // A map with an "id" keeps its precision as written, and an absent "act" or "weights" becomes
  // "fp32", even for fp16. A map without one is legacy: its label is derived from format,
  // precision and quant, and its id is workload, format and label joined by dots. So coreml int8
  // with quant w8 gives "w.coreml.w8" with fp16 activations, while the same pair under onnx gives
  // fp32 activations. Without a quant, onnx int8 becomes a8w8.
  const Case cases[] = {
      {R"({"id": "v", "format": "coreml", "precision": "fp16", "path": "m"})", "v", "fp16", "fp32", "fp32"},
      {R"({"id": "v", "format": "mlx", "precision": "w4", "act": "fp16", "weights": "int4", "scale": "g32", "path": "m"})",
       "v", "w4", "fp16", "int4"},
      {R"({"format": "coreml", "precision": "int8", "quant": "w8", "path": "m"})", "w.coreml.w8", "w8", "fp16", "int8"},
      {R"({"format": "onnx", "precision": "int8", "quant": "w8", "path": "m"})", "w.onnx.w8", "w8", "fp32", "int8"},
      {R"({"format": "onnx", "precision": "int8", "path": "m"})", "w.onnx.a8w8", "a8w8", "int8", "int8"},
      {R"({"format": "onnx", "precision": "int4", "quant": "w4", "path": "m"})", "w.onnx.a8w8", "a8w8", "int8", "int8"},
      // Legacy maps never read "act" and "weights", whatever they hold.
      {R"({"format": "mlx", "precision": "fp16", "quant": "w8", "act": 5, "weights": "int8", "path": "m"})",
       "w.mlx.fp16", "fp16", "fp16", "fp16"},
      {R"({"format": "coreml", "precision": "fp32", "path": "m"})", "w.coreml.fp32", "fp32", "fp32", "fp32"},
  };
  PackDir pack;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    Suite s = pack.load(oneWorkload(c.variant));
    // The assertion ends the test when the count is wrong, since indexing an empty vector on the
    // next line would be undefined behaviour.
    ASSERT_EQ(s.workloads.at(0).variants.size(), 1u);
    const Variant& v = s.workloads[0].variants[0];
    EXPECT_EQ(v.id, c.id);
    EXPECT_EQ(v.precision, c.precision);
    EXPECT_EQ(v.act, c.act);
    EXPECT_EQ(v.weights, c.weights);
    EXPECT_EQ(v.toString(), "Variant(" + std::string(c.id) + ")");
  }

  // The variant table does not look at the scale, so it is checked on the mapping function itself.
  // A quantised format gets "float"; fp16 gets "none" even when a quant of w8 is passed along.
  LegacyFormat quantised = legacyFormat("onnx", "int8", std::nullopt);
  EXPECT_EQ(quantised.scale, "float");
  EXPECT_EQ(legacyFormat("onnx", "fp16", std::string("w8")).scale, "none");
}

TEST(SuiteLoad, DuplicateVariantIdsFailAcrossThePack) {
  PackDir pack;
  // The error message names the manifest by its full path, which differs per temporary folder, so
  // the expected text is built from the pack.
  const std::string where = (pack.path() / "manifest.json").string();
  struct Case {
    const char* name;
    const char* manifest;
    const char* id;
  };
  // The second case fixes the order of checks. Its legacy map becomes w.onnx.a8w8, equal to the
  // explicit id before it, and it also lacks a path, which would be a ManifestError of its own.
  // Only the message shows that the duplicate was found first. In the third case int8 without a
  // quant and uint8 with quant "none" both map to a8w8.
  const Case cases[] = {
      {"same id in two workloads",
       R"({"workloads": [
          {"id": "a", "inputs": "i", "variants": [{"id": "x", "format": "mlx", "precision": "fp16", "path": "p"}]},
          {"id": "b", "inputs": "i", "variants": [{"id": "x", "format": "mlx", "precision": "fp16", "path": "q"}]}]})",
       "x"},
      {"a legacy id meets an explicit one, before the second has a path",
       R"({"workloads": [{"id": "w", "inputs": "i", "variants": [
          {"id": "w.onnx.a8w8", "format": "onnx", "precision": "a8w8", "path": "p"},
          {"format": "onnx", "precision": "int8"}]}]})",
       "w.onnx.a8w8"},
      {"two legacy variants that map to one label",
       R"({"workloads": [{"id": "w", "inputs": "i", "variants": [
          {"format": "onnx", "precision": "int8", "path": "p"},
          {"format": "onnx", "precision": "uint8", "quant": "none", "path": "q"}]}]})",
       "w.onnx.a8w8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is compared as well as the type, so thrownKind is not enough here. ADD_FAILURE
    // covers the case where the load returns normally.
    try {
      pack.load(c.manifest);
      ADD_FAILURE() << "loaded";
    } catch (const ManifestError& e) {
      EXPECT_EQ(e.message(), "duplicate variant id '" + std::string(c.id) + "' in " + where);
    }
  }
}

TEST(SuiteLoad, TruthValuesGatesAndDefaults) {
  struct Case {
    const char* value;
    bool want;
  };
  // Zero, false and empty text, lists and maps count as false; everything else in the table counts
  // as true, including the text "no" and a list holding 0. Null is true because it acts like an
  // absent key, and a workload that does not mention "scored" is scored.
  const Case truth[] = {{"0", false},   {"false", false}, {"\"\"", false}, {"[]", false}, {"{}", false},
                        {"0.0", false}, {"null", true},   {"1", true},     {"\"no\"", true}, {"[0]", true}};
  PackDir pack;
  for (const Case& c : truth) {
    SCOPED_TRACE(c.value);
    // The same JSON value goes into the variant's "validated" and the workload's "scored", so both
    // flags are held to one truth rule.
    std::string variant = std::string(R"({"id": "v", "format": "mlx", "precision": "fp16", "path": "m", "validated": )") +
                          c.value + "}";
    Suite s = pack.load(oneWorkload(variant, std::string(R"(, "scored": )") + c.value));
    EXPECT_EQ(s.workloads[0].variants[0].validated, c.want);
    EXPECT_EQ(s.workloads[0].scored, c.want);
  }

  struct GateCase {
    const char* gate;
    const char* want;
  };
  // An absent gate, an empty map and a value that is no map all give the default. A map with
  // content replaces the default as a whole: with only min_snr_db 20.0 given, require_top1 is not
  // filled in.
  const GateCase gates[] = {
      {"", R"({"min_snr_db": 12.0, "require_top1": false})"},
      {R"(, "gate": {})", R"({"min_snr_db": 12.0, "require_top1": false})"},
      {R"(, "gate": "strict")", R"({"min_snr_db": 12.0, "require_top1": false})"},
      {R"(, "gate": [1])", R"({"min_snr_db": 12.0, "require_top1": false})"},
      {R"(, "gate": {"min_snr_db": 20.0})", R"({"min_snr_db": 20.0})"},
  };
  for (const GateCase& g : gates) {
    SCOPED_TRACE(g.gate);
    Suite s = pack.load(oneWorkload("", g.gate));
    // Comparing the dumped text also fixes key order and number form, so 12.0 turning into 12
    // would fail.
    EXPECT_EQ(pyJsonDumps(s.workloads[0].gate), g.want);
  }

  // The suite is kept in a variable because w refers into it; taking the workload from the
  // temporary directly would leave a dangling reference.
  const Suite plain = pack.load(oneWorkload(""));
  const Workload& w = plain.workloads[0];
  // The manifest gives no name, so the id takes its place.
  EXPECT_EQ(w.name, "w");
  EXPECT_EQ(w.outputKind, "dense");
  EXPECT_EQ(w.kind, "network");
  EXPECT_EQ(w.tier, "standard");
  EXPECT_EQ(w.flops, std::nullopt);
  EXPECT_EQ(w.referencePath, std::nullopt);
  EXPECT_EQ(w.eval.has_value(), false);
  EXPECT_EQ(w.toString(), "Workload(w)");

  // A reference that is empty or not text is simply absent.
  for (const char* ref : {R"(, "reference": "")", R"(, "reference": 7)", R"(, "reference": null)"}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(pack.load(oneWorkload("", ref)).workloads[0].referencePath, std::nullopt);
  }
}

TEST(SuiteLoad, KindsTiersAndLookups) {
  PackDir pack;
  // The five workloads separate kind from tier: net_large is large but no peak, so largePeak
  // leaves it out, and peak_large is large and therefore missing from peak. The unknown kind
  // "batch" loads and counts as not peak. Unlike variant ids, a workload id may occur twice.
  Suite s = pack.load(R"({"workloads": [
      {"id": "net_large", "inputs": "i", "tier": "large"},
      {"id": "peak_large", "inputs": "i", "kind": "peak", "tier": "large", "scored": false},
      {"id": "peak", "inputs": "i", "kind": "peak"},
      {"id": "odd", "inputs": "i", "kind": "batch"},
      {"id": "peak", "inputs": "second", "kind": "peak"}]})");
  auto ids = [](const std::vector<const Workload*>& ws) {
    std::vector<std::string> out;
    for (const Workload* w : ws) out.push_back(w->id);
    return out;
  };
  // Both workloads with the id "peak" are listed, in manifest order; only the lookup by id has to
  // pick one of them.
  EXPECT_EQ(ids(s.peak()), (std::vector<std::string>{"peak", "peak"}));
  EXPECT_EQ(ids(s.largePeak()), (std::vector<std::string>{"peak_large"}));
  EXPECT_EQ(ids(s.scored()), (std::vector<std::string>{"net_large", "peak", "odd", "peak"}));
  EXPECT_FALSE(s.get("odd").isPeak());
  EXPECT_EQ(s.get("peak").inputsPath, pack.path() / "i");  // the first of equal ids

  // The text is compared through what(), which includes the "Bad state: " prefix of the error
  // kind.
  try {
    s.get("missing");
    ADD_FAILURE() << "found";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Bad state: no workload missing");
  }
}

TEST(SuiteLoad, NumbersTruncateThroughTheCheckedConversion) {
  PackDir pack;
  // Fractions are cut toward zero, not rounded down: 12.9 becomes 12, 2.99 becomes 2, and -8.5
  // becomes -8 where flooring would give -9. The neighbouring raw strings join into one extra
  // text.
  Suite s = pack.load(oneWorkload(R"({"id": "v", "format": "mlx", "precision": "fp16", "path": "m", "bytes": 12.9})",
                                  R"(, "tokens_per_inference": 128.0, "shape": [4.9, -8.5, 2], "flops": 3,)"
                                  R"( "eval": {"inputs": "e", "reference": "r", "n": 2.99})"));
  const Workload& w = s.workloads[0];
  EXPECT_EQ(w.variants[0].bytes, 12);
  EXPECT_EQ(w.tokensPerInference, 128);
  EXPECT_EQ(w.shape, (std::vector<std::int64_t>{4, -8, 2}));
  EXPECT_EQ(w.flops, 3.0);
  ASSERT_TRUE(w.eval.has_value());
  EXPECT_EQ(w.eval->n, 2);

  // Far beyond the integer range saturates; it never wraps.
  Suite huge = pack.load(oneWorkload(R"({"id": "v", "format": "mlx", "precision": "fp16", "path": "m", "bytes": 1e300})",
                                     R"(, "tokens_per_inference": -1e300)"));
  // 1e300 is far above the largest 64-bit integer, about 9.22e18, and a plain C++ cast of such a
  // value is undefined behaviour. Finite values are clamped to the nearest limit, while NaN and
  // infinity are refused, as RejectsMalformedManifests shows.
  EXPECT_EQ(huge.workloads[0].variants[0].bytes, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(huge.workloads[0].tokensPerInference, std::numeric_limits<std::int64_t>::min());
}

TEST(SuiteLoad, RejectsMalformedManifests) {
  // These are the required fields of a variant, without braces, so a case can append an id and one
  // bad field and fail for that field alone.
  const std::string v = R"("format": "mlx", "precision": "fp16", "path": "m")";
  struct Case {
    std::string manifest;
    const char* kind;
  };
  // The kinds follow a pattern: a required value that is absent or empty is a ManifestError, a
  // value of the wrong JSON type a TypeError, a number that is not finite an UnsupportedError, and
  // text that cannot be decoded or parsed a FormatError. A top level that is no map is a
  // ManifestError too. An id of null is a TypeError and does not turn the map into a legacy one.
  // The sign of n is tested after truncation, so -1 fails and -0.5 passes as 0.
  const Case cases[] = {
      {"[]", "ManifestError"},
      {R"({"workloads": {}})", "TypeError"},
      {R"({"workloads": [3]})", "TypeError"},
      {R"({"workloads": [{"inputs": "i"}]})", "ManifestError"},
      {R"({"workloads": [{"id": 3, "inputs": "i"}]})", "TypeError"},
      {R"({"workloads": [{"id": "w"}]})", "ManifestError"},
      {R"({"workloads": [{"id": "w", "inputs": ""}]})", "ManifestError"},
      {R"({"workloads": [{"id": "w", "inputs": ["i"]}]})", "TypeError"},
      {R"({"workloads": [{"id": "w", "inputs": "i", "variants": {}}]})", "TypeError"},
      {oneWorkload("7"), "TypeError"},
      {oneWorkload(R"({"precision": "fp16", "path": "m", "id": "v"})"), "ManifestError"},
      {oneWorkload(R"({"format": "mlx", "path": "m", "id": "v"})"), "ManifestError"},
      {oneWorkload(R"({"format": "mlx", "path": "m"})"), "ManifestError"},  // legacy without precision
      {oneWorkload(R"({"format": "mlx", "precision": "fp16", "id": "v"})"), "ManifestError"},
      {oneWorkload(R"({"format": "mlx", "precision": "fp16", "id": "v", "path": ""})"), "ManifestError"},
      {oneWorkload(R"({"format": "mlx", "precision": "fp16", "id": null, "path": "m"})"), "TypeError"},
      {oneWorkload("{" + v + R"(, "id": "v", "bytes": "12"})"), "TypeError"},
      {oneWorkload("{" + v + R"(, "id": "v", "bytes": NaN})"), "UnsupportedError"},
      {oneWorkload("{" + v + R"(, "id": "v", "inputs": "x"})"), "TypeError"},
      {oneWorkload("{" + v + R"(, "id": "v", "outputs": [1]})"), "TypeError"},
      {oneWorkload("{" + v + R"(, "id": "v", "scale": 2})"), "TypeError"},
      {oneWorkload("{" + v + R"(, "id": "v", "source_sha256": false})"), "TypeError"},
      {oneWorkload("{" + v + R"(, "id": "v", "act": 16})"), "TypeError"},
      {oneWorkload("", R"(, "flops": "1e9")"), "TypeError"},
      {oneWorkload("", R"(, "shape": [1, "a"])"), "TypeError"},
      {oneWorkload("", R"(, "shape": 4)"), "TypeError"},
      {oneWorkload("", R"(, "tokens_per_inference": Infinity)"), "UnsupportedError"},
      {oneWorkload("", R"(, "category": 5)"), "TypeError"},
      {oneWorkload("", R"(, "params": "1M")"), "TypeError"},
      {oneWorkload("", R"(, "gate_basis": [])"), "TypeError"},
      {oneWorkload("", R"(, "gate_strict": 20)"), "TypeError"},
      {oneWorkload("", R"(, "kv_len": "256")"), "TypeError"},
      {oneWorkload("", R"(, "eval": {"inputs": "e", "reference": "r"})"), "ManifestError"},
      {oneWorkload("", R"(, "eval": {"inputs": "e", "reference": "", "n": 1})"), "ManifestError"},
      {oneWorkload("", R"(, "eval": {"inputs": "e", "reference": "r", "n": "3"})"), "TypeError"},
      {oneWorkload("", R"(, "eval": {"inputs": "e", "reference": "r", "n": -1})"), "ManifestError"},
      {oneWorkload("", R"(, "eval": {"inputs": "e", "reference": "r", "n": -0.5})"), ""},  // truncates to 0
      {oneWorkload("", R"(, "eval": {"inputs": "e", "reference": "r", "n": 1e999})"), "UnsupportedError"},
      {oneWorkload("", R"(, "eval": {"inputs": "e", "reference": "r", "n": 1, "n_decisive": "1"})"), "TypeError"},
      {oneWorkload("", R"(, "eval": {"inputs": "e", "reference": "r", "n": 1, "preprocess": []})"), "TypeError"},
      {oneWorkload("", R"(, "eval": {"inputs": "e", "reference": "r", "n": 1, "sha256": {"inputs": 1}})"), "TypeError"},
      {R"({"suite": 3})", "TypeError"},
      {R"({"peak_version": 1})", "TypeError"},
      {R"({"exporters": {"mlx": 0.32}})", "TypeError"},
      {R"({"workloads": [})", "FormatError"},
      {"{\"suite\": \"caf\xc3\"}", "FormatError"},  // malformed UTF-8
      // An encoded surrogate (U+D800 as ED A0 80) is no UTF-8 either, even
      // though the JSON reader keeps such bytes where it meets them.
      {"{\"suite\": \"\xed\xa0\x80\"}", "FormatError"},
      {"\xef\xbb\xbf{}", "FormatError"},  // a byte-order mark decodes to U+FEFF, which JSON does not allow
      {"{\"suite\": \"\\ud800\"}", ""},   // the escape is JSON, not UTF-8: it loads
  };
  PackDir pack;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    EXPECT_EQ(thrownKind([&] { pack.load(c.manifest); }), c.kind);
  }
  // loadSuite is called directly because PackDir::load would first write the manifest whose
  // absence is being tested.
  PackDir empty;
  EXPECT_EQ(thrownKind([&] { loadSuite(empty.path()); }), "FileSystemError");
}

// A manifest.json that is no regular file fails as a file-system error of
// the system's own kind: neither the stream library's exception nor a wait
// for a writer that never comes.
TEST(SuiteLoad, AManifestThatIsNoRegularFileIsAFileSystemError) {
  PackDir folder;
  // On POSIX systems a directory can often be opened for reading, with the error showing only at
  // the first read, so checking the open alone would not catch this case.
  fs::create_directory(folder.path() / "manifest.json");
  EXPECT_EQ(thrownKind([&] { loadSuite(folder.path()); }), "FileSystemError");

  PackDir fifo;
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // the test run. The creation is asserted because without the FIFO the load would still end in
  // FileSystemError, for the absent file, and the check would pass for the wrong reason.
  ASSERT_EQ(::mkfifo((fifo.path() / "manifest.json").c_str(), 0600), 0);
  EXPECT_EQ(thrownKind([&] { loadSuite(fifo.path()); }), "FileSystemError");
}

TEST(SuitePaths, JoinedToThePackAndNeverWrittenOutsideIt) {
  PackDir pack;
  // The two variants leave the pack in different ways, one by an absolute path and one by climbing
  // out with "..". Both load, and both serve below as targets that must be refused for writing.
  Suite s = pack.load(oneWorkload(R"({"id": "v", "format": "mlx", "precision": "fp16", "path": "/opt/models/m.mlxfn"},
                                     {"id": "u", "format": "mlx", "precision": "fp16", "path": "../outside.mlxfn"})",
                                  R"(, "reference": "w/ref.npz")"));
  const Workload& w = s.workloads[0];
  EXPECT_EQ(w.inputsPath, pack.path() / "w/inputs.npz");
  EXPECT_EQ(w.referencePath, pack.path() / "w/ref.npz");
  EXPECT_EQ(w.variants[0].path, fs::path("/opt/models/m.mlxfn"));  // trusted for reading as it stands

  struct Case {
    fs::path file;
    bool allowed;
  };
  // What counts is where a path ends up, not whether it contains dots: a/../b.npz stays inside,
  // a/../../b.npz leaves. The pack folder itself is refused, also when spelled with a trailing
  // dot. The sibling case starts with the same characters as the pack path, so a plain text prefix
  // test would wrongly accept it.
  const Case cases[] = {
      {w.inputsPath, true},
      {pack.path() / "a/../b.npz", true},
      {pack.path() / "a/./b.npz", true},
      {w.variants[0].path, false},
      {w.variants[1].path, false},
      {pack.path() / "a/../../b.npz", false},
      {pack.path(), false},
      {pack.path() / ".", false},
      {pack.path().string() + "-sibling/x.npz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    if (c.allowed) {
      // The path comes back as it was given, not normalised: a/../b.npz keeps its dots, and
      // fs::path comparison would notice a shortened form.
      EXPECT_EQ(packWritePath(pack.path(), c.file), c.file);
    } else {
      EXPECT_THROW(packWritePath(pack.path(), c.file), ArgumentError);
    }
  }
}

TEST(SuiteAvailability, PolicyAnswersDecideWhatIsOffered) {
  PackDir pack;
  pack.write("w/present.mlxfn", "model");
  // Writing a file inside it makes folder.mlpackage a directory, which has to count as a present
  // model just as a plain file does.
  pack.write("w/folder.mlpackage/Manifest.json", "{}");
  // Variants b and d share one path that does not exist, so any difference between them in the
  // policed load comes from the policy. The keys "download" and "report_only" are there for the
  // policy to read from the raw maps.
  const std::string manifest = R"({"workloads": [{"id": "w", "inputs": "i", "download": "on-demand", "variants": [
      {"id": "a", "format": "mlx", "precision": "fp16", "path": "w/present.mlxfn", "report_only": true},
      {"id": "b", "format": "mlx", "precision": "fp16", "path": "w/missing.mlxfn"},
      {"id": "c", "format": "coreml", "precision": "fp16", "path": "w/folder.mlpackage"},
      {"id": "d", "format": "mlx", "precision": "w8", "path": "w/missing.mlxfn"}]}]})";

  auto offered = [](const Workload& w, std::string_view format) {
    std::vector<std::string> out;
    for (const Variant& v : w.variantsFor(format)) out.push_back(v.id);
    return out;
  };

  Suite plain = pack.load(manifest);
  // Without a policy the availability stays unset, and the existence of the file decides what is
  // offered.
  EXPECT_EQ(plain.workloads[0].variants[0].availability, std::nullopt);
  EXPECT_EQ(offered(plain.workloads[0], "mlx"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(offered(plain.workloads[0], "coreml"), (std::vector<std::string>{"c"}));

  // The policy sees the raw maps: availability false hides a present file,
  // true offers a missing one, nothing falls back to the file system.
  std::vector<std::string> seen;
  Suite policed = pack.load(manifest, [&](const Map& workload, const Map& variant) -> std::optional<bool> {
    seen.push_back(workload.at("download").asString() + "/" + variant.at("id").asString());
    const std::string& id = variant.at("id").asString();
    if (id == "a") return variant.contains("report_only") ? std::optional<bool>(false) : std::nullopt;
    // Only a and b get an answer. For c and d the policy returns nothing, so the file system
    // decides: c is offered because its folder exists, d is not.
    if (id == "b") return true;
    return std::nullopt;
  });
  // The policy runs once per variant, in manifest order, and receives the workload's map along
  // with the variant's.
  EXPECT_EQ(seen, (std::vector<std::string>{"on-demand/a", "on-demand/b", "on-demand/c", "on-demand/d"}));
  // This holds only for a stored false; an unset availability would not compare equal to it.
  EXPECT_EQ(policed.workloads[0].variants[0].availability, false);
  EXPECT_EQ(offered(policed.workloads[0], "mlx"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(offered(policed.workloads[0], "coreml"), (std::vector<std::string>{"c"}));
}

TEST(SuiteFiles, DataFilesAndDigestsOfAVariant) {
  PackDir pack;
  // None of the named files exists at this point. The digests are passed on as text, so listing a
  // variant's files neither needs nor hashes them.
  Suite s = pack.load(R"({"workloads": [{"id": "w", "inputs": "w/in.npz", "inputs_sha256": "aa",
      "reference": "w/ref.npz", "eval": {"inputs": "w/ei.npz", "reference": "w/er.npz", "n": 1,
                                         "sha256": {"inputs": "ee"}},
      "variants": [
        {"id": "o", "format": "onnx", "precision": "fp32", "path": "w/m.onnx", "sha256": "mm"},
        {"id": "d", "format": "onnx", "precision": "fp16", "path": "w/h.onnx", "data_sha256": "dd"},
        {"id": "x", "format": "mlx", "precision": "fp16", "path": "w/m.onnx"}]}]})");
  const Workload& w = s.workloads[0];
  const fs::path p = pack.path();
  using Files = std::vector<PackFile>;
  // These four follow the variant's own files in every list. The vectors are compared in order, so
  // the sequence inputs, reference, evaluation inputs, evaluation reference is part of the check.
  // Files without a digest in the manifest carry none here.
  const Files common{{p / "w/in.npz", "aa"}, {p / "w/ref.npz", std::nullopt}, {p / "w/ei.npz", "ee"},
                     {p / "w/er.npz", std::nullopt}};
  // The head is taken by value, so appending the common files changes a copy and the helper can be
  // used again.
  auto with = [&](Files head) {
    head.insert(head.end(), common.begin(), common.end());
    return head;
  };

  EXPECT_EQ(w.variants[0].dataPath(), std::nullopt);
  EXPECT_EQ(w.files(w.variants[0]), with({{p / "w/m.onnx", "mm"}}));
  // The suite was loaded before this file existed, yet the next call lists it: the data file is
  // looked for when files() runs, not at load time.
  pack.write("w/m.onnx.data", "weights");
  EXPECT_EQ(w.files(w.variants[0]), with({{p / "w/m.onnx", "mm"}, {p / "w/m.onnx.data", std::nullopt}}));
  // Only "onnx" variants have data files.
  EXPECT_EQ(w.variants[2].dataPath(), std::nullopt);
  EXPECT_EQ(w.files(w.variants[2]), with({{p / "w/m.onnx", std::nullopt}}));
  // A data digest names the file before it exists.
  EXPECT_EQ(w.files(w.variants[1]), with({{p / "w/h.onnx", std::nullopt}, {p / "w/h.onnx.data", "dd"}}));
  EXPECT_EQ(w.variants[1].tag(), "onnx-fp16");
}

NDArray arange(DType dtype, Shape shape) {
  // The count is taken before the shape is moved into the array. Each element holds its own flat
  // index, so a test can read from a value where it came from: in shape {4, 3, 2, 2}, sample 1
  // starts at 1 * 3 * 2 * 2 = 12.
  std::int64_t n = checkedElementCount(shape);
  std::vector<double> values(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = static_cast<double>(i);
  return NDArray::fromDoubles(dtype, std::move(shape), values);
}

TEST(EvalSample, ShapesFollowTheModelInput) {
  struct Case {
    const char* name;
    Shape eval;
    std::optional<Shape> input;
    DType inputType;
    Shape want;
    double firstOfSample1;  // first element of sample 1
  };
  // The sample follows the model input only where the element counts agree. A row of 6 becomes {1,
  // 1, 6} for an input of that shape, but an input of {1, 1, 5} has 5 elements, so the slice {1,
  // 6} is returned unchanged.
  const Case cases[] = {
      {"same rank: a slice", {4, 3, 2, 2}, Shape{1, 3, 2, 2}, DType::float32, {1, 3, 2, 2}, 12},
      {"one more axis: the row itself", {4, 8}, Shape{8}, DType::float32, {8}, 8},
      {"reshaped to the input", {4, 6}, Shape{1, 1, 6}, DType::float32, {1, 1, 6}, 6},
      {"element counts differ: the slice as it is", {4, 6}, Shape{1, 1, 5}, DType::float32, {1, 6}, 6},
      {"no model input: a slice", {4, 6}, std::nullopt, DType::float32, {1, 6}, 6},
      {"converted to the input type", {4, 2}, Shape{2}, DType::int64, {2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NDArray e = arange(DType::float32, c.eval);
    std::optional<NDArray> x;
    // Only the shape and type of the model input matter here, so zeros will do. A null pointer
    // below stands for having no model input.
    if (c.input) x = NDArray::zeros(c.inputType, *c.input);
    NDArray s = evalSample(e, x ? &*x : nullptr, 1);
    EXPECT_EQ(s.shape(), c.want);
    EXPECT_EQ(s.dtype(), x ? c.inputType : DType(DType::float32));
    EXPECT_EQ(s.getDouble(0), c.firstOfSample1);
    // Always new storage: writing the sample leaves the eval array alone.
    s.setDouble(0, -1.0);
    // Because values equal flat indices, the first value of sample 1 is also its position in the
    // source array. A shared buffer would show -1 there.
    EXPECT_EQ(e.getDouble(static_cast<std::int64_t>(c.firstOfSample1)), c.firstOfSample1);
  }
  NDArray e = arange(DType::float32, {2, 3});
  // Shape {2, 3} has samples 0 and 1. A negative index is refused and not counted from the end,
  // and an array of rank zero has no sample axis, so even index 0 is out of range.
  EXPECT_THROW(evalSample(e, nullptr, 2), RangeError);
  EXPECT_THROW(evalSample(e, nullptr, -1), RangeError);
  EXPECT_THROW(evalSample(NDArray::zeros(DType::float32, {}), nullptr, 0), RangeError);
}

std::vector<std::uint32_t> float32Bits(const NDArray& a) {
  std::vector<std::uint32_t> bits;
  // Bit patterns are stricter than float comparison: 0.0 and -0.0 differ, and a NaN equals a NaN
  // with the same bits. Copying with memcpy is the defined way to read the bits of a float.
  for (float f : a.elements<float>()) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    bits.push_back(b);
  }
  return bits;
}

TEST(PreprocessImages, MatchesNumPyBitForBit) {
  const fs::path oracle = fixtures() / "preprocess";
  const Value cases = parseJson(test_support::readFile(oracle / "cases.json"));
  const ArrayMap expected = readNpz(oracle / "expected.npz");
  const NDArray& images = expected.at("images");
  ASSERT_EQ(images.shape(), (Shape{2, 4, 4, 3}));
  // A shortened or emptied case list would let the loop below pass while checking little or
  // nothing.
  ASSERT_GE(cases.asList().size(), 5u);

  for (const Value& c : cases.asList()) {
    const std::string& name = c["name"].asString();
    SCOPED_TRACE(name);
    NDArray got = preprocessImages(images, c["preprocess"].asMap());
    // The case name doubles as the key of its expected array in the archive, so the JSON file and
    // the archive have to be changed together.
    const NDArray& want = expected.at(name);
    EXPECT_EQ(got.dtype(), DType::float32);
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_EQ(float32Bits(got), float32Bits(want));
  }
}

TEST(PreprocessImages, RejectsIncompleteStatistics) {
  const NDArray images = NDArray::zeros(DType::uint8, {1, 2, 2, 3});
  struct Case {
    const char* preprocess;
    const char* kind;
  };
  // The images have 3 channels, so two means or two deviations are too few and raise a RangeError,
  // while four are accepted. A mean without a deviation is an ArgumentError, yet the reverse
  // passes. A scale given as the text "1/255" is a type error; it is not worked out as a fraction.
  const Case cases[] = {
      {R"({"mean": [0.5, 0.5, 0.5]})", "ArgumentError"},
      {R"({"mean": [0.5, 0.5], "std": [1, 1, 1]})", "RangeError"},
      {R"({"mean": [0.5, 0.5, 0.5], "std": [1, 1]})", "RangeError"},
      {R"({"mean": [0.5, 0.5, "x"], "std": [1, 1, 1]})", "TypeError"},
      {R"({"scale": "1/255"})", "TypeError"},
      {R"({"layout": 1})", "TypeError"},
      {R"({"std": [1]})", ""},  // std alone is never used
      {R"({"layout": "nhwc", "mean": [0, 0, 0, 0], "std": [1, 1, 1, 1]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preprocess);
    EXPECT_EQ(thrownKind([&] { preprocessImages(images, parseJson(c.preprocess).asMap()); }), c.kind);
  }
  // Images must be uint8 and of rank four; a single image without the leading axis is refused.
  EXPECT_THROW(preprocessImages(NDArray::zeros(DType::float32, {1, 2, 2, 3}), {}), ArgumentError);
  EXPECT_THROW(preprocessImages(NDArray::zeros(DType::uint8, {2, 2, 3}), {}), ArgumentError);
  // With no options the channels move in front of height and width, so {1, 2, 2, 3} becomes {1, 3,
  // 2, 2}.
  EXPECT_EQ(preprocessImages(images, {}).shape(), (Shape{1, 3, 2, 2}));
}

TEST(TinyPack, LoadsWithItsArraysAndEvaluationSamples) {
  const fs::path folder = test_support::tinyPack();
  Suite s = loadSuite(folder);
  EXPECT_EQ(s.name, "tiny");
  EXPECT_EQ(s.version, "0.1.0");
  EXPECT_EQ(s.peakVersion, "1");
  EXPECT_EQ(pyJsonDumps(s.exporters), R"({"mlx": "0.32.2"})");
  EXPECT_EQ(s.manifestDigest, sha256File(folder / "manifest.json"));
  ASSERT_EQ(s.workloads.size(), 4u);

  const Workload& peak = s.get("peak_tiny");
  EXPECT_EQ(peak.shape, (std::vector<std::int64_t>{4, 8, 2}));
  EXPECT_EQ(pyJsonDumps(peak.gate), R"({"min_snr_db": 20.0})");
  ASSERT_EQ(peak.variantsFor("mlx").size(), 2u);
  EXPECT_EQ(peak.variantsFor("coreml").size(), 2u);  // a .mlpackage folder counts as present
  EXPECT_FALSE(peak.variants[3].validated);
  EXPECT_EQ(peak.variants[3].recipe, "per-channel int8");
  EXPECT_EQ(peak.variants[0].bytes, 256);
  EXPECT_EQ(peak.inputs().at("x").shape(), (Shape{4, 8}));
  // A reference is returned as a pointer, null when there is none, so it is asserted before being
  // followed.
  ASSERT_NE(peak.reference(), nullptr);
  EXPECT_EQ(peak.reference()->keys(), (std::vector<std::string>{"y"}));
  EXPECT_EQ(&peak.inputs(), &peak.inputs());  // read once, then kept

  const Workload& net = s.get("net");
  EXPECT_TRUE(net.scored);
  EXPECT_EQ(net.outputKind, "logits");
  ASSERT_TRUE(net.gateStrict.has_value());
  EXPECT_EQ(net.variants[1].id, "net.coreml.w8");
  // The result points into the workload's own variants and is not a copy. The search stays within
  // that workload, so an id that belongs to peak_tiny gives null here.
  EXPECT_EQ(net.findVariant("net.coreml.w8"), &net.variants[1]);
  EXPECT_EQ(net.findVariant("peak_tiny.mlx.fp16"), nullptr);
  std::vector<std::string> coreml;
  for (const Variant& v : net.variantsFor("coreml")) coreml.push_back(v.id);
  EXPECT_EQ(coreml, (std::vector<std::string>{"net.coreml.fp16"}));  // the w8 model is not in the pack
  EXPECT_TRUE(net.variantsFor("mlx").empty());
  EXPECT_EQ(net.variants[0].inputs, (std::vector<std::string>{"image", "mask", "tokens"}));
  const Variant& onnx = net.variants[3];
  EXPECT_EQ(onnx.division, "open");
  EXPECT_EQ(onnx.quant, "none");
  // The six are the model, its data file, the inputs, the reference and the two evaluation files,
  // with the data file right after the model.
  EXPECT_EQ(net.files(onnx).size(), 6u);
  EXPECT_EQ(net.files(onnx)[1].path, folder / "net/net_fp32.onnx.data");

  const EvalSet* eval = net.evalSet();
  ASSERT_NE(eval, nullptr);
  // The second call returns the same object, so the samples are prepared once per workload.
  EXPECT_EQ(eval, net.evalSet());
  // The archive as read stays unprocessed; the samples carry the prepared images.
  EXPECT_EQ(eval->inputs.at("image").dtype(), DType::uint8);
  EXPECT_EQ(eval->inputs.keys(), (std::vector<std::string>{"image", "mask", "tokens", "extra"}));
  EXPECT_EQ(eval->reference.at("label").toIntList(), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_EQ(eval->samples.size(), 3u);
  const ArrayMap oracle = readNpz(fixtures() / "preprocess" / "expected.npz");
  const NDArray& prepared = oracle.at("pack_images");
  for (std::int64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ArrayMap& sample = eval->samples[static_cast<std::size_t>(i)];
    EXPECT_EQ(sample.keys(), eval->inputs.keys());
    EXPECT_EQ(sample.at("image").shape(), (Shape{1, 3, 4, 4}));
    // The slice from i to i + 1 picks one prepared image out of the stack. Bits are compared, so
    // preparing images inside the pack must give exactly what the oracle holds.
    EXPECT_EQ(float32Bits(sample.at("image")), float32Bits(prepared.slice(i, i + 1)));
    EXPECT_EQ(sample.at("mask").shape(), (Shape{8}));
    EXPECT_EQ(sample.at("mask").dtype(), DType::int64);
    // Only values are compared here: the indexed row has no sample axis, whereas the sample may
    // carry extra axes of length one, as the tokens do with {1, 1, 6}.
    EXPECT_EQ(sample.at("mask").toIntList(), eval->inputs.at("mask")[i].toIntList());
    EXPECT_EQ(sample.at("tokens").shape(), (Shape{1, 1, 6}));
    EXPECT_EQ(sample.at("tokens").toIntList(), eval->inputs.at("tokens")[i].toIntList());
    // The first variant does not list "extra" among its inputs. The array is still kept in the
    // sample, as a plain slice in its stored type.
    EXPECT_EQ(sample.at("extra").shape(), (Shape{1, 2}));
    EXPECT_EQ(sample.at("extra").dtype(), DType::float64);
  }

  const Workload& lm = s.get("lm_tiny");
  EXPECT_EQ(lm.tokensPerInference, 128);
  EXPECT_EQ(lm.reference(), nullptr);
  // A workload without evaluation data gives null and does not throw.
  EXPECT_EQ(lm.evalSet(), nullptr);
  EXPECT_TRUE(lm.variantsFor("mlx").empty());

  EXPECT_EQ(s.largePeak().size(), 1u);
  const Workload& large = s.get("peak_large");
  EXPECT_EQ(large.files(large.variants[0])[1].path, folder / "peak_large/peak_large_fp16.onnx.data");
}

TEST(TinyPack, EvaluationFailuresAndLateReferences) {
  const fs::path net = test_support::tinyPack() / "net";
  // Absolute paths let the temporary pack use the fixture's arrays without copying them. The
  // reference path stays relative, so it lies in the temporary folder and can appear later without
  // touching the fixture.
  const std::string inputs = (net / "inputs.npz").string();
  const std::string evalIn = (net / "eval_inputs.npz").string();
  const std::string evalRef = (net / "eval_ref.npz").string();
  // Both arguments are pasted in as JSON text: n may be any number literal, and preprocess is
  // either empty or starts with its own comma.
  auto manifest = [&](const std::string& n, const std::string& preprocess) {
    return R"({"workloads": [{"id": "w", "inputs": ")" + inputs + R"(", "reference": "late/reference.npz",)" +
           R"( "eval": {"inputs": ")" + evalIn + R"(", "reference": ")" + evalRef + R"(", "n": )" + n + preprocess +
           "}}]}";
  };
  struct Case {
    const char* name;
    std::string n;
    std::string preprocess;
    const char* kind;
  };
  // An n of 1e300 is clamped to the largest integer while loading, so it passes there and fails as
  // a RangeError when the samples are built. An n of 0 is valid and gives an empty set.
  const Case cases[] = {
      {"n beyond the samples", "4", "", "RangeError"},
      {"huge n", "1e300", "", "RangeError"},
      {"mean shorter than the channels", "1", R"(, "preprocess": {"mean": [0.5], "std": [1, 1, 1]})", "RangeError"},
      {"mean without std", "1", R"(, "preprocess": {"mean": [0.5, 0.5, 0.5]})", "ArgumentError"},
      {"no samples at all", "0", "", ""},
  };
  PackDir pack;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The load stands outside thrownKind on purpose: these manifests must load, and the error has
    // to come from evalSet alone.
    Suite s = pack.load(manifest(c.n, c.preprocess));
    EXPECT_EQ(thrownKind([&] { s.workloads[0].evalSet(); }), c.kind);
  }

  Suite s = pack.load(manifest("2", ""));
  const Workload& w = s.workloads[0];
  EXPECT_EQ(w.evalSet()->samples.size(), 2u);
  // An absent reference must not be remembered as absent. The same workload object is asked again
  // after the file is copied in, and then has to find it.
  EXPECT_EQ(w.reference(), nullptr);
  // copy_file does not create parent folders, so this one has to exist first.
  fs::create_directories(pack.path() / "late");
  fs::copy_file(net / "reference.npz", pack.path() / "late/reference.npz");
  ASSERT_NE(w.reference(), nullptr);
  EXPECT_EQ(w.reference()->keys(), (std::vector<std::string>{"logits"}));
}

}  // namespace
}  // namespace velkora
