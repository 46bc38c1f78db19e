/*
 * Reads a suite manifest into workloads and variants, answers lookups on them and prepares their
 * arrays for evaluation. Loading checks the raw bytes, parses them and walks the workload maps
 * through typed readers that put the place of an error into its message. File names become paths
 * under the suite folder, but the array files are opened on first use and then kept in cache
 * members of the workload. An evaluation set is built from those files by converting image arrays
 * and cutting the result into single samples that fit the model's inputs.
 */
#include "velkora/definitions/suite.hpp"

#include <cerrno>
#include <unordered_set>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/json_utf8.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

constexpr double kDefaultScale = 0.00392156862745098;  // 1/255

// Stands in when a workload's gate is absent, is not a map or is an empty map. A gate with some
// keys replaces it whole; the two are not merged.
Map defaultGate() { return Map{{"min_snr_db", 12.0}, {"require_top1", false}}; }

// Typed reads of one manifest map. `where` names the map in messages
// ("workload 'resnet50'"). Null counts as absent for optional keys.
class Fields {
 public:
  Fields(const Map& m, std::string where) : m_(m), where_(std::move(where)) {}

  // Gives nullptr for an explicit null as well as for a missing key, so the optional readers built
  // on it need one test for both.
  const Value* get(std::string_view key) const {
    const Value* v = m_.find(key);
    return (v == nullptr || v->isNull()) ? nullptr : v;
  }

  [[noreturn]] void wrong(std::string_view key, const char* wanted, const Value& got) const {
    throw TypeError(where_ + ": \"" + std::string(key) + "\": expected " + wanted + ", got " + got.typeName());
  }

  // Looks the key up directly instead of through get, so the two failures differ: an absent key is
  // a ManifestError, while a null is present with the wrong type and gives a TypeError.
  std::string requireText(std::string_view key) const {
    const Value* v = m_.find(key);
    if (v == nullptr) throw ManifestError(where_ + ": missing \"" + std::string(key) + "\"");
    if (!v->isString()) wrong(key, "str", *v);
    return v->asString();
  }

  std::string requireNonEmptyText(std::string_view key) const {
    std::string s = requireText(key);
    if (s.empty()) throw ManifestError(where_ + ": \"" + std::string(key) + "\" must not be empty");
    return s;
  }

  std::optional<std::string> optText(std::string_view key) const {
    const Value* v = get(key);
    if (v == nullptr) return std::nullopt;
    if (!v->isString()) wrong(key, "str", *v);
    return v->asString();
  }

  // The fallback replaces an absent or null value, not an empty one: "" in the manifest stays "".
  std::string text(std::string_view key, std::string_view fallback) const {
    return optText(key).value_or(std::string(fallback));
  }

  std::optional<double> optNumber(std::string_view key) const {
    const Value* v = get(key);
    if (v == nullptr) return std::nullopt;
    if (!v->isNumber()) wrong(key, "number", *v);
    return v->asDouble();
  }

  // A number truncated toward zero; NaN and infinities are refused.
  std::optional<std::int64_t> optTruncated(std::string_view key) const {
    const Value* v = get(key);
    if (v == nullptr) return std::nullopt;
    return truncated(key, *v);
  }

  // Integers are returned untouched, because a detour through double would lose digits above 2^53.
  // Doubles are cut, so 3.9 gives 3.
  std::int64_t truncated(std::string_view key, const Value& v) const {
    if (v.isInt()) return v.asInt();
    if (!v.isDouble()) wrong(key, "number", v);
    return truncateToInt64(v.asDouble());
  }

  std::optional<Map> optMap(std::string_view key) const {
    const Value* v = get(key);
    if (v == nullptr) return std::nullopt;
    if (!v->isMap()) wrong(key, "dict", *v);
    return v->asMap();
  }

  // Returns a pointer into the wrapped map, not a copy as optMap does, so it is valid only as long
  // as that map.
  const List* optList(std::string_view key) const {
    const Value* v = get(key);
    if (v == nullptr) return nullptr;
    if (!v->isList()) wrong(key, "list", *v);
    return &v->asList();
  }

  std::vector<std::string> textList(std::string_view key) const {
    std::vector<std::string> out;
    if (const List* l = optList(key)) {
      for (const Value& item : *l) {
        // One item of the wrong type rejects the whole list; nothing is skipped.
        if (!item.isString()) wrong(key, "list of str", item);
        out.push_back(item.asString());
      }
    }
    return out;
  }

  // A map of text to text, copied; empty when absent.
  Map textMap(std::string_view key) const {
    std::optional<Map> m = optMap(key);
    if (!m) return {};
    for (const auto& [k, v] : *m) {
      if (!v.isString()) wrong(key, "dict of str", v);
    }
    return *m;
  }

  // Null or absent counts as true, anything else by Python truthiness.
  bool flag(std::string_view key) const {
    const Value* v = get(key);
    return v == nullptr || truthy(*v);
  }

  // Keys read only for their type.
  void checkText(std::string_view key) const { (void)optText(key); }
  void checkNumber(std::string_view key) const { (void)optNumber(key); }
  void checkMap(std::string_view key) const { (void)optMap(key); }

  // Maps in a list key ("workloads", "variants"); absent gives none.
  std::vector<const Map*> maps(std::string_view key) const {
    // The pointers lead into the parsed document, which must outlive the result.
    std::vector<const Map*> out;
    if (const List* l = optList(key)) {
      for (const Value& item : *l) {
        if (!item.isMap()) wrong(key, "list of dict", item);
        out.push_back(&item.asMap());
      }
    }
    return out;
  }

  const Map& map() const { return m_; }
  const std::string& where() const { return where_; }

 private:
  // Held by reference, so a reader must not outlive the document it reads; the label beside it is
  // a copy of its own.
  const Map& m_;
  std::string where_;
};

fs::path joined(const fs::path& folder, const std::string& text) { return folder / text; }

// A manifest is a few hundred kilobytes at most; anything far larger is no
// manifest of ours.
constexpr std::uintmax_t kMaxManifestBytes = std::uintmax_t{64} << 20;

// The bytes of manifest.json. Only a regular file is read, so a folder or a
// FIFO in its place fails at once as a FileSystemError.
std::string readManifest(const fs::path& path) {
  SmallFile file = readSmallFile(path, kMaxManifestBytes);
  switch (file.state) {
    case SmallFile::State::read: return std::move(file.bytes);
    // ENOENT sets a missing manifest apart from an unusable one, which carries its reason as text
    // instead.
    case SmallFile::State::missing: throw FileSystemError("Cannot open file", path.string(), ENOENT);
    case SmallFile::State::unusable: break;
  }
  throw FileSystemError("Cannot read file (" + file.why + ")", path.string());
}

// Reads the part of a variant that settles its id, in one of two forms. Without an "id" key the
// precision and quant are translated by legacyFormat and the id is put together from workload,
// format and precision: workload resnet50 with onnx and fp16 gives "resnet50.onnx.fp16". With an
// "id" key the manifest's own id and labels are taken as written.
Variant readVariant(const Fields& f, const std::string& workloadId) {
  Variant v;
  v.format = f.requireText("format");
  // The presence of the key picks the form, not its value: a null id takes the second branch and
  // fails in requireText as a wrong type.
  if (!f.map().contains("id")) {
    std::string precision = f.requireText("precision");
    std::optional<std::string> quant = f.optText("quant");
    LegacyFormat legacy = legacyFormat(v.format, precision, quant);
    v.precision = legacy.precision;
    v.act = legacy.act;
    v.weights = legacy.weights;
    v.id = workloadId + "." + v.format + "." + legacy.precision;
  } else {
    v.precision = f.requireText("precision");
    v.act = f.text("act", "fp32");
    v.weights = f.text("weights", "fp32");
    f.checkText("scale");
    v.id = f.requireText("id");
  }
  return v;
}

// Second half of reading a variant. It runs once the id is known and found unique, so the reader
// passed in can name the variant by id in its messages.
void readVariantRest(Variant& v, const Fields& f, const fs::path& folder) {
  // An empty path is refused because joining it would yield the folder itself.
  v.path = joined(folder, f.requireNonEmptyText("path"));
  v.quant = f.optText("quant");
  v.bytes = f.optTruncated("bytes");
  v.sha256 = f.optText("sha256");
  v.recipe = f.text("recipe", "");
  v.division = f.text("division", "standard");
  v.validated = f.flag("validated");
  f.checkText("source_sha256");
  v.inputs = f.textList("inputs");
  v.outputs = f.textList("outputs");
  v.dataSha256 = f.optText("data_sha256");
}

// Anything but a non-empty map under "eval" means the workload has no evaluation set. Once there
// is such a map, its inputs, reference and n are required and a missing one fails the load.
std::optional<EvalSpec> readEval(const Fields& w, const fs::path& folder) {
  const Value* raw = w.get("eval");
  if (raw == nullptr || !raw->isMap() || raw->asMap().empty()) return std::nullopt;
  Fields f(raw->asMap(), w.where() + " eval");
  EvalSpec e;
  e.inputsPath = joined(folder, f.requireNonEmptyText("inputs"));
  e.referencePath = joined(folder, f.requireNonEmptyText("reference"));
  // Looked up through get, so a null n is reported as missing, not as a wrong type.
  const Value* n = f.get("n");
  if (n == nullptr) throw ManifestError(f.where() + ": missing \"n\"");
  e.n = f.truncated("n", *n);
  // The check follows the truncation and lets 0 pass, which gives an evaluation set without
  // samples. evalSet relies on n not being negative when it reserves space.
  if (e.n < 0) throw ManifestError(f.where() + ": \"n\" must not be negative, got " + std::to_string(e.n));
  f.checkNumber("n_decisive");
  e.preprocess = f.optMap("preprocess");
  e.sha256 = f.textMap("sha256");
  return e;
}

// Builds one workload from its map. The set of seen ids is shared by the whole load, so a variant
// id must be unique across the suite and not just within its workload. A failure anywhere leaves
// by exception, so no half-read workload reaches the caller.
Workload readWorkload(const Fields& f, const fs::path& folder, const fs::path& manifestPath,
                      std::unordered_set<std::string>& seen, const AvailabilityPolicy& policy) {
  Workload w;
  const Value* gate = f.get("gate");
  w.gate = (gate != nullptr && gate->isMap() && !gate->asMap().empty()) ? gate->asMap() : defaultGate();
  w.id = f.requireText("id");
  const std::string where = "workload '" + w.id + "'";
  // From here on messages name the workload by id; the reader passed in knows it by position only.
  Fields wf(f.map(), where);

  std::size_t index = 0;
  for (const Map* vm : wf.maps("variants")) {
    // The variant's id is not known yet, so errors in this step give its position, counted from 0.
    Fields vf(*vm, where + " variant " + std::to_string(index++));
    Variant v = readVariant(vf, w.id);
    // insert reports false in second when the id was there already.
    if (!seen.insert(v.id).second) {
      throw ManifestError("duplicate variant id '" + v.id + "' in " + manifestPath.string());
    }
    Fields named(*vm, where + " variant '" + v.id + "'");
    readVariantRest(v, named, folder);
    // The policy gets the raw maps, so it can decide on keys that have no place in Variant.
    // Without a policy availability stays unset and isAvailable looks at the disk.
    if (policy) v.availability = policy(f.map(), *vm);
    w.variants.push_back(std::move(v));
  }

  w.eval = readEval(wf, folder);

  w.name = wf.text("name", w.id);
  wf.checkText("category");
  w.flops = wf.optNumber("flops");
  w.inputsPath = joined(folder, wf.requireNonEmptyText("inputs"));
  // Unlike inputs, a reference that is absent, empty or not text simply leaves the workload
  // without one.
  if (const Value* ref = wf.get("reference"); ref != nullptr && ref->isString() && !ref->asString().empty()) {
    w.referencePath = joined(folder, ref->asString());
  }
  w.outputKind = wf.text("output_kind", "dense");
  w.scored = wf.flag("scored");
  w.tokensPerInference = wf.optTruncated("tokens_per_inference");
  wf.checkNumber("params");
  wf.checkText("description");
  wf.checkText("download");
  wf.checkText("license");
  w.gateStrict = wf.optMap("gate_strict");
  wf.checkMap("gate_basis");
  w.inputsSha256 = wf.optText("inputs_sha256");
  w.referenceSha256 = wf.optText("reference_sha256");
  wf.checkNumber("kv_len");
  w.kind = wf.text("kind", "network");
  // An empty list still sets the shape, to zero dimensions, which differs from a workload with no
  // shape.
  if (const List* shape = wf.optList("shape")) {
    std::vector<std::int64_t> dims;
    for (const Value& d : *shape) dims.push_back(wf.truncated("shape", d));
    w.shape = std::move(dims);
  }
  w.tier = wf.text("tier", "standard");
  return w;
}

// The error_code overload keeps a failed lookup, such as a folder without access rights, from
// throwing; it counts as not existing.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// ---- Variant

std::string Variant::tag() const { return format + "-" + precision; }

// Path of the external data file next to an ONNX model, or nothing. The suffix is appended, not
// swapped, so model.onnx leads to model.onnx.data. A recorded digest is enough to return the path
// even when the file is not on disk; without a digest the file has to exist.
std::optional<fs::path> Variant::dataPath() const {
  if (format != "onnx") return std::nullopt;
  fs::path data(path.string() + ".data");
  if (dataSha256 || pathExists(data)) return data;
  return std::nullopt;
}

bool Variant::exists() const { return pathExists(path); }

// A stored availability wins over the disk in both directions: false hides a file that is there,
// and true stands for one that is not.
bool Variant::isAvailable() const { return availability ? *availability : exists(); }

std::string Variant::toString() const { return "Variant(" + id + ")"; }

// ---- Workload

const Variant* Workload::findVariant(std::string_view variantId) const noexcept {
  // The result points into the variants vector, so changing that vector can leave it dangling.
  for (const Variant& v : variants) {
    if (v.id == variantId) return &v;
  }
  return nullptr;
}

// Returns copies, so the result stays valid apart from the workload. The order is that of the
// manifest.
std::vector<Variant> Workload::variantsFor(std::string_view format) const {
  std::vector<Variant> out;
  for (const Variant& v : variants) {
    if (v.format == format && v.isAvailable()) out.push_back(v);
  }
  return out;
}

// Lists the files one variant needs, with their digests where the manifest gives them: model,
// external data, inputs, reference and the evaluation pair. The model and the inputs are listed
// without looking at the disk, so the list can name files that are not there.
std::vector<PackFile> Workload::files(const Variant& variant) const {
  std::vector<PackFile> out;
  out.push_back({variant.path, variant.sha256});
  if (std::optional<fs::path> data = variant.dataPath()) out.push_back({*data, variant.dataSha256});
  out.push_back({inputsPath, inputsSha256});
  if (referencePath) out.push_back({*referencePath, referenceSha256});
  if (eval) {
    // A digest that the manifest leaves out comes back as no value, so the file is still listed.
    auto digest = [&](std::string_view key) -> std::optional<std::string> {
      const Value* v = eval->sha256.find(key);
      return v != nullptr && v->isString() ? std::optional<std::string>(v->asString()) : std::nullopt;
    };
    out.push_back({eval->inputsPath, digest("inputs")});
    out.push_back({eval->referencePath, digest("reference")});
  }
  return out;
}

const ArrayMap& Workload::inputs() const {
  // A failed read throws before the cache is set, so the next call tries again.
  if (!inputsCache_) inputsCache_ = std::make_shared<const ArrayMap>(readNpz(inputsPath));
  return *inputsCache_;
}

const ArrayMap* Workload::reference() const {
  if (referenceCache_) return referenceCache_.get();
  // Absence is not cached: a reference file that turns up later is found by the next call.
  if (!referencePath || !pathExists(*referencePath)) return nullptr;
  referenceCache_ = std::make_shared<const ArrayMap>(readNpz(*referencePath));
  return referenceCache_.get();
}

// Loads and prepares the evaluation set on first use, or gives nullptr when the workload has none.
// The set is built in a local object and stored in the cache at the very end, so an exception on
// the way leaves no partial set behind.
const EvalSet* Workload::evalSet() const {
  if (!eval) return nullptr;
  if (evalCache_) return evalCache_.get();

  auto set = std::make_shared<EvalSet>();
  set->inputs = readNpz(eval->inputsPath);
  set->reference = readNpz(eval->referencePath);

  ArrayMap prepared;
  for (const auto& [key, array] : set->inputs) {
    // Only image batches, uint8 with four axes, are converted, and only if the manifest has a
    // preprocess map. Other arrays keep their values and type here.
    if (eval->preprocess && array.dtype() == DType::uint8 && array.ndim() == 4) {
      prepared.set(key, preprocessImages(array, *eval->preprocess));
    } else {
      prepared.set(key, array);
    }
    // Every sample index must exist along the first axis before any is taken.
    const NDArray& p = *prepared.find(key);
    // A 0-d array has no first axis and counts as zero samples, so it passes only when n is 0.
    std::int64_t available = p.ndim() == 0 ? 0 : p.shape()[0];
    if (eval->n > available) {
      throw RangeError("eval n " + std::to_string(eval->n) + " of workload '" + id + "' exceeds the " +
                       std::to_string(available) + " samples of '" + key + "'");
    }
  }

  // The model's own inputs serve as the pattern: each sample takes its shape and type from the
  // input of the same name. A name that is not found there passes a null pattern.
  const ArrayMap& modelInputs = inputs();
  set->samples.reserve(static_cast<std::size_t>(eval->n));
  for (std::int64_t i = 0; i < eval->n; ++i) {
    ArrayMap sample;
    for (const auto& [key, array] : prepared) sample.set(key, evalSample(array, modelInputs.find(key), i));
    set->samples.push_back(std::move(sample));
  }
  evalCache_ = std::move(set);
  return evalCache_.get();
}

std::string Workload::toString() const { return "Workload(" + id + ")"; }

// ---- Suite

const Workload& Suite::get(std::string_view id) const {
  for (const Workload& w : workloads) {
    if (w.id == id) return w;
  }
  throw StateError("no workload " + std::string(id));
}

std::vector<const Workload*> Suite::scored() const {
  // The pointers lead into this suite's workloads and become invalid when the suite goes away or
  // its vector reallocates. The same holds for peak and largePeak.
  std::vector<const Workload*> out;
  for (const Workload& w : workloads) {
    if (w.scored) out.push_back(&w);
  }
  return out;
}

std::vector<const Workload*> Suite::peak() const {
  std::vector<const Workload*> out;
  for (const Workload& w : workloads) {
    // Together with largePeak this splits the peak workloads by tier, so each one appears in
    // exactly one of the two lists.
    if (w.isPeak() && w.tier != "large") out.push_back(&w);
  }
  return out;
}

std::vector<const Workload*> Suite::largePeak() const {
  std::vector<const Workload*> out;
  for (const Workload& w : workloads) {
    if (w.isPeak() && w.tier == "large") out.push_back(&w);
  }
  return out;
}

// ---- Loading

Suite loadSuite(const fs::path& folder, const AvailabilityPolicy& policy) {
  const fs::path manifestPath = folder / "manifest.json";
  // The same buffer is checked, parsed and hashed, so the digest belongs to exactly the text that
  // was loaded even if the file changes meanwhile.
  const std::string bytes = readManifest(manifestPath);
  // The manifest is decoded as strict UTF-8 and then parsed: the JSON reader
  // alone would keep encoded surrogates and skip a byte-order mark.
  if (const std::optional<std::size_t> at = detail::invalidUtf8At(bytes)) {
    throw FormatError(manifestPath.string() + ": malformed UTF-8 at byte " + std::to_string(*at));
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    throw FormatError(manifestPath.string() + ": a byte-order mark (U+FEFF) before the JSON text");
  }
  Value doc = parseJson(bytes);
  if (!doc.isMap()) throw ManifestError(manifestPath.string() + ": the top level must be a map, got " + doc.typeName());
  // This reader refers into doc, so doc has to stay alive until the last read below.
  Fields top(doc.asMap(), "manifest");

  Suite suite;
  suite.folder = folder;
  // Taken over the raw bytes: a change in whitespace alone gives another digest.
  suite.manifestDigest = sha256Hex(std::string_view(bytes));

  // One set for all workloads, which makes readWorkload refuse an id used twice anywhere in the
  // manifest.
  std::unordered_set<std::string> seen;
  std::size_t index = 0;
  for (const Map* wm : top.maps("workloads")) {
    Fields wf(*wm, "workload " + std::to_string(index++));
    suite.workloads.push_back(readWorkload(wf, folder, manifestPath, seen, policy));
  }

  suite.name = top.text("suite", "unknown");
  suite.version = top.text("suite_version", "0");
  suite.peakVersion = top.optText("peak_version");
  suite.exporters = top.textMap("exporters");
  return suite;
}

// Translates the older pair of precision and quant into the present labels. fp32 and fp16 carry
// over unchanged. With another precision, quant "w8" leads to the w8 labels, and whatever remains
// is treated as a8w8.
LegacyFormat legacyFormat(std::string_view format, std::string_view precision,
                          const std::optional<std::string>& quant) {
  if (precision == "fp32" || precision == "fp16") {
    std::string p(precision);
    return {p, p, p, "none"};
  }
  // The second label depends on the format: coreml gives w8, fp16, int8, none, while onnx gives
  // w8, fp32, int8, none.
  if (quant && *quant == "w8") return {"w8", format == "coreml" ? "fp16" : "fp32", "int8", "none"};
  return {"a8w8", "int8", "int8", "float"};
}

// Returns the file path as given if it lies below the pack folder, and throws otherwise. Both
// paths are made absolute and normalised first, so with the folder /packs/a the file
// /packs/a/../b/x becomes /packs/b/x and is refused.
fs::path packWritePath(const fs::path& packFolder, const fs::path& file) {
  const fs::path base = fs::absolute(packFolder).lexically_normal();
  const fs::path target = fs::absolute(file).lexically_normal();
  const fs::path rel = target.lexically_relative(base);
  // The relative path is compared by whole components, so /packs/ab/x does not pass for a file in
  // /packs/a: it yields ../ab/x. A result of "." is the folder itself and is refused too.
  bool inside = !rel.empty() && rel != "." && *rel.begin() != "..";
  if (!inside) {
    throw ArgumentError("pack file " + file.string() + " lies outside the pack folder " + packFolder.string() +
                        "; it is never written");
  }
  return file;
}

// ---- Evaluation samples and image preprocessing

NDArray evalSample(const NDArray& e, const NDArray* x, std::int64_t i) {
  if (e.ndim() == 0) throw RangeError("eval sample " + std::to_string(i) + " of a 0-d array");
  if (i < 0 || i >= e.shape()[0]) {
    throw RangeError("eval sample " + std::to_string(i) + " outside " + std::to_string(e.shape()[0]) + " samples");
  }
  // With no pattern the sample keeps a first axis of length 1.
  if (x == nullptr) return e.slice(i, i + 1).copy();
  // When the stored array has one axis more than the model input, indexing drops the sample axis:
  // (100, 1, 3, 8, 8) against (1, 3, 8, 8) gives (1, 3, 8, 8). Otherwise the slice keeps it as a
  // batch of one, so (100, 3, 8, 8) gives the same shape.
  NDArray r = e.ndim() == x->ndim() + 1 ? e[i] : e.slice(i, i + 1);
  // Reshaping needs equal element counts; a sample of another size keeps its own shape.
  if (r.size() == x->size()) r = r.reshape(x->shape());
  return r.dtype() != x->dtype() ? r.astype(x->dtype()) : r.copy();
}

NDArray preprocessImages(const NDArray& images, const Map& preprocess) {
  if (images.dtype() != DType::uint8 || images.ndim() != 4) {
    throw ArgumentError("image preprocessing takes uint8 arrays of rank 4, got " + images.toString());
  }
  Fields p(preprocess, "preprocess");
  const double scale = f32(p.optNumber("scale").value_or(kDefaultScale));
  // An absent list and an empty one differ: an empty "mean" still asks for normalisation and then
  // fails the length check for images with channels.
  auto floats = [&](std::string_view key) -> std::optional<std::vector<double>> {
    const List* l = p.optList(key);
    if (l == nullptr) return std::nullopt;
    std::vector<double> out;
    for (const Value& v : *l) {
      if (!v.isNumber()) p.wrong(key, "list of numbers", v);
      out.push_back(f32(v.asDouble()));
    }
    return out;
  };
  const std::optional<std::vector<double>> mean = floats("mean");
  const std::optional<std::vector<double>> stdev = floats("std");
  const std::string layout = p.text("layout", "nchw");

  // Channels are the last axis of the incoming images.
  const std::int64_t channels = images.shape()[3];
  if (mean) {
    if (!stdev) throw ArgumentError("preprocess has \"mean\" but no \"std\"");
    const auto c = static_cast<std::size_t>(channels);
    // Checked before the loop because the loop indexes both lists by channel without a bounds
    // check. Longer lists are accepted and their extra entries ignored.
    if (mean->size() < c || stdev->size() < c) {
      throw RangeError("preprocess \"mean\" (" + std::to_string(mean->size()) + ") and \"std\" (" +
                       std::to_string(stdev->size()) + ") need " + std::to_string(channels) + " channels each");
    }
  }

  NDArray out = NDArray::zeros(DType::float32, images.shape());
  std::span<const std::uint8_t> in = images.elements<std::uint8_t>();
  std::span<float> dst = out.mutableElements<float>();
  for (std::size_t k = 0; k < in.size(); ++k) {
    // Each step in double, rounded to float32 at once: float32 arithmetic
    // step by step, as NumPy computes it on float32 arrays.
    double v = f32(static_cast<double>(in[k]) * scale);
    if (mean) {
      // With channels last, the position modulo the channel count is the channel: for 3 channels,
      // element 7 belongs to channel 1. With the default scale, a mean of 0.5 and a std of 0.5, a
      // byte of 255 goes to 1.0, then 0.5, then 1.0.
      const std::size_t c = k % static_cast<std::size_t>(channels);
      v = f32(v - (*mean)[c]);
      v = f32(v / (*stdev)[c]);
    }
    dst[k] = static_cast<float>(v);
  }
  return layout == "nchw" ? out.transpose() : out;
}

}  // namespace velkora
