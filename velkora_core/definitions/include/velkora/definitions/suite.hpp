// The workload pack: manifest.json and the model, input, reference and
// evaluation files it names, loaded into one Suite. Built once by loadSuite
// and then only read, except for each workload's three caches (inputs,
// reference, evaluation set), which fill on first use without locking: a
// suite is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkora/formats/ndarray.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// One model file (or folder) of a workload in one format and precision.
class Variant {
 public:
  std::string format;     // "coreml", "mlx", "onnx", "cublaslt", "tflite"
  std::string precision;  // the precision label: "fp16", "a8w8", "w4", ...
  std::filesystem::path path;
  std::string id;  // unique in the whole pack
  std::optional<std::string> quant;
  std::optional<std::int64_t> bytes;  // model size in bytes
  std::optional<std::string> sha256;
  std::string act = "fp32";      // activation number format
  std::string weights = "fp32";  // weight number format
  std::string recipe;
  std::string division = "standard";
  bool validated = true;
  std::vector<std::string> inputs;   // model input names, in order
  std::vector<std::string> outputs;  // model output names, in order
  std::optional<std::string> dataSha256;  // external-data file of an "onnx" variant
  std::optional<bool> availability;       // the availability policy's answer

  // "<format>-<precision>".
  std::string tag() const;
  // "<path>.data" for an "onnx" variant whose data digest is set or whose data
  // file exists; nothing otherwise. Looks at the file system.
  std::optional<std::filesystem::path> dataPath() const;
  // The path names an existing file or folder (links followed).
  bool exists() const;
  // Availability true, or absent and exists().
  bool isAvailable() const;
  // "Variant(<id>)".
  std::string toString() const;

  friend bool operator==(const Variant& a, const Variant& b) { return a.id == b.id; }
};

struct VariantHash {
  std::size_t operator()(const Variant& v) const noexcept { return std::hash<std::string>{}(v.id); }
};

// The evaluation set of a workload.
struct EvalSpec {
  std::filesystem::path inputsPath;
  std::filesystem::path referencePath;
  std::int64_t n = 0;  // evaluation samples; never negative
  std::optional<Map> preprocess;  // image preprocessing: "scale", "mean", "std", "layout"
  Map sha256;  // expected digests under "inputs" and "reference" (texts)
};

// The evaluation set as measured: the inputs archive exactly as read, the
// reference archive, and n prepared samples (input name to array).
struct EvalSet {
  ArrayMap inputs;
  ArrayMap reference;
  std::vector<ArrayMap> samples;
};

// A file that measuring a variant needs, with its expected SHA-256 if known.
struct PackFile {
  std::filesystem::path path;
  std::optional<std::string> sha256;

  friend bool operator==(const PackFile&, const PackFile&) = default;
};

// One workload. Compared by identity. The cache accessors are const but fill
// the caches: not thread-safe.
class Workload {
 public:
  std::string id;
  std::string name;
  std::optional<double> flops;  // operations of one inference
  std::filesystem::path inputsPath;
  std::optional<std::filesystem::path> referencePath;
  std::string outputKind = "dense";  // "dense", "logits", "embedding", "lm_logits"
  Map gate;
  bool scored = true;
  std::optional<std::int64_t> tokensPerInference;
  std::vector<Variant> variants;  // manifest order
  std::optional<Map> gateStrict;
  std::optional<EvalSpec> eval;
  std::optional<std::string> inputsSha256;
  std::optional<std::string> referenceSha256;
  std::string kind = "network";  // "peak" marks a peak-test workload
  std::optional<std::vector<std::int64_t>> shape;
  std::string tier = "standard";  // "large" marks the large-batch peak

  bool isPeak() const noexcept { return kind == "peak"; }

  // The first variant with the id, or nullptr.
  const Variant* findVariant(std::string_view variantId) const noexcept;
  // The available variants of a format, in manifest order. A variant whose
  // availability is false is never offered.
  std::vector<Variant> variantsFor(std::string_view format) const;
  // What measuring the variant needs: model, data file (when dataPath), inputs,
  // reference (when set), eval inputs and eval reference (when eval is set).
  std::vector<PackFile> files(const Variant& variant) const;

  // The inputs archive, read on first use and kept. Reader errors pass on.
  const ArrayMap& inputs() const;
  // The reference archive, or nullptr when there is no reference path or the
  // file does not exist yet (then nothing is kept and a later call looks again).
  const ArrayMap* reference() const;
  // nullptr without an EvalSpec; otherwise built on first use and kept.
  // RangeError when n exceeds the samples an eval array holds; the errors of
  // preprocessImages for a bad preprocess map.
  const EvalSet* evalSet() const;

  // "Workload(<id>)".
  std::string toString() const;

 private:
  mutable std::shared_ptr<const ArrayMap> inputsCache_;
  mutable std::shared_ptr<const ArrayMap> referenceCache_;
  mutable std::shared_ptr<const EvalSet> evalCache_;
};

class Suite {
 public:
  std::string name = "unknown";
  std::string version = "0";
  std::filesystem::path folder;  // the pack folder given to loadSuite
  std::vector<Workload> workloads;
  std::string manifestDigest;  // SHA-256 of manifest.json's bytes, lower-case hex
  std::optional<std::string> peakVersion;
  Map exporters;  // text to text, e.g. "mlx" -> the exporting MLX version

  // The first workload with the id; StateError "no workload <id>" otherwise.
  const Workload& get(std::string_view id) const;
  // Scored workloads, in suite order.
  std::vector<const Workload*> scored() const;
  // Peak workloads not of tier "large", in suite order.
  std::vector<const Workload*> peak() const;
  // Peak workloads of tier "large", in suite order.
  std::vector<const Workload*> largePeak() const;
};

// Decides a variant's availability from the raw manifest maps of the workload
// and the variant; nothing leaves it absent.
using AvailabilityPolicy = std::function<std::optional<bool>(const Map& workload, const Map& variant)>;

// Reads <folder>/manifest.json. ManifestError for a variant id seen twice
// anywhere in the pack; TypeError, FormatError, FileSystemError or
// ManifestError for a manifest that breaks its rules. Numbers read as
// integers ("bytes", "n", "tokens_per_inference", "shape") truncate toward
// zero; NaN and infinities are refused (UnsupportedError), a negative "n" is
// a ManifestError.
Suite loadSuite(const std::filesystem::path& folder, const AvailabilityPolicy& policy = {});

// The precision label, act and weights of a variant map without "id".
struct LegacyFormat {
  std::string precision;
  std::string act;
  std::string weights;
  std::string scale;  // "none" or "float"; not kept by the variant
};
LegacyFormat legacyFormat(std::string_view format, std::string_view precision,
                          const std::optional<std::string>& quant);

// The path a writer (a download into the pack) may write a manifest-named file
// to: `file` itself when it lies inside `packFolder` after lexical
// normalisation. An absolute manifest path outside the pack, or one that
// climbs out with "..", is an ArgumentError: manifests are read from trusted
// absolute paths, but never written through them.
std::filesystem::path packWritePath(const std::filesystem::path& packFolder, const std::filesystem::path& file);

// One evaluation sample of eval array `e` for a model input `x` (or nothing)
// at sample index i; always new storage. RangeError when i is outside e's
// first axis.
NDArray evalSample(const NDArray& e, const NDArray* x, std::int64_t i);

// uint8 NHWC images to float32: x * scale, then (v - mean[c]) / std[c] when
// "mean" is given, each step rounded to float32; transposed to NCHW when
// "layout" is "nchw" (the default). ArgumentError for "mean" without "std",
// RangeError for a mean or std list shorter than the channel count.
NDArray preprocessImages(const NDArray& images, const Map& preprocess);

}  // namespace velkora
