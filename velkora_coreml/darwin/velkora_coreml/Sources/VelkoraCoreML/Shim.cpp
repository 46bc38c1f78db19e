// The Core ML plug-in: targets and documents, sessions, tensor conversion,
// the compiled-model cache with its per-run memo, the timed loop and the
// probes.
//
// Nothing may cross the C boundary but status codes and texts: every export
// catches what the layers below throw (Stopped is never thrown here).
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <unordered_map>

#include "shim.hpp"
#include "velkora/coreml/dispatch.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/macos/foundation.hpp"
#include "velkora/macos/json_serialization.hpp"
#include "velkora/macos/sysctl.hpp"

namespace velkora::coreml_plugin {

using cm::MLMultiArrayDataType;

// --- shared helpers ------------------------------------------------------

std::string json(const Value& value) {
  // A value that cannot be serialised becomes "{}", so callers have no failure to handle.
  auto text = macos::jsonSerialize(value);
  return text ? *text : std::string("{}");
}

// The copy includes the terminating zero and comes from malloc, which lets ownership pass over the
// C boundary. Running out of memory aborts the process, so callers never test for null.
char* heapText(const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (!p) std::abort();
  std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

namespace {

// Memory comes back zeroed. Callers ask for at least one byte, because calloc may return null for
// a size of zero and that would abort here.
void* checkedAlloc(std::size_t bytes) {
  void* p = std::calloc(1, bytes);
  if (!p) std::abort();
  return p;
}

void setErr(char** err, const std::string& text) {
  if (err) *err = heapText(text);
}

// Null text, malformed JSON and JSON that is not an object all give an empty map, so the readers
// of options fall back to their defaults.
Map parseObject(const char* text) {
  if (!text) return {};
  try {
    Value v = parseJson(text);
    if (v.isMap()) return v.asMap();
  } catch (const Error&) {
  }
  return {};
}

// A member of another type counts as absent, just like a missing key.
std::optional<std::string> stringMember(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  if (v && v->isString()) return v->asString();
  return std::nullopt;
}

}  // namespace

// Call this only inside a catch block. The bare `throw` raises the exception in flight again to
// sort it by type, and with none in flight it would terminate the process. This lets each export
// use a single catch-all.
cm::NSError currentError() {
  try {
    throw;
  } catch (const cm::NSErrorException& e) {
    return e.error();
  } catch (const std::exception& e) {
    return cm::NSError{kPluginDomain, 0, e.what()};
  } catch (...) {
    // Nothing below throws anything else; no stop request travels here.
    return cm::NSError{kPluginDomain, 0, "unknown failure"};
  }
}

// --- targets and documents -------------------------------------------------

// The processor's brand, else the machine's architecture.
std::string chipName() {
  return macos::sysctlText("machdep.cpu.brand_string").value_or(macos::sysctlText("hw.machine").value_or(""));
}

std::string osVersion() { return macos::versionText(macos::NSProcessInfo::processInfo()->operatingSystemVersion()); }

// The list is built once, on first use, and never changes. Pointers to its rows therefore stay
// valid for the life of the process, which session open relies on.
const std::vector<TargetDef>& targetDefs() {
  static const std::vector<TargetDef> defs = [] {
    const std::string chip = chipName();
    return std::vector<TargetDef>{
        {"cpu", "cpu", chip + " CPU", cm::MLComputeUnits::CPUOnly, false},
        {"gpu", "gpu", chip + " GPU", cm::MLComputeUnits::CPUAndGPU, false},
        {"npu", "npu", "Apple Neural Engine", cm::MLComputeUnits::CPUAndNeuralEngine, false},
        {"auto", "npu", "Core ML automatic (ALL)", cm::MLComputeUnits::All, true},
    };
  }();
  return defs;
}

// --- sessions --------------------------------------------------------------

Session::~Session() {
  // Order matters: the model must let go of its files before the folder that holds them is
  // removed.
  model.reset();
  if (!temporary.empty()) {
    std::error_code ec;
    fs::remove_all(temporary, ec);
  }
}

// The copy adds a reference, which the timed loop and the probes hold for their whole run.
std::shared_ptr<Session> sessionOf(void* handle) {
  if (!handle) return nullptr;
  return static_cast<Handle*>(handle)->session;
}

// --- tensor conversion -----------------------------------------------------

namespace {

// Marked noreturn so that the dtype switch in providers() cannot go on with `type` unset.
[[noreturn]] void conversionError(PluginError code, std::string text) {
  cm::throwError(kPluginDomain, code, std::move(text));
}

}  // namespace

// Splits one flat tensor list into `k` feature sets of equal size. With 6 tensors and k = 3 each
// group has 2, so set 1 takes items 2 and 3. Tensor bytes are copied into new arrays, so the
// caller's buffers are not needed after the return.
std::vector<std::shared_ptr<const cm::MLFeatureProvider>> providers(const vk_tensors* in, std::int64_t k) {
  std::vector<std::shared_ptr<const cm::MLFeatureProvider>> out;
  // This comes before the record checks, so a count below one gives an empty result even for a
  // null record. The timed loop turns that into its own status.
  if (k < 1) return out;
  if (!in) conversionError(MalformedRecord, "input record is missing");
  if (in->count < 0) conversionError(MalformedRecord, "input record has a negative count " + std::to_string(in->count));
  if (in->count > 0 && !in->items) conversionError(MalformedRecord, "input record has no items");
  const std::int64_t group = in->count / k;
  out.reserve(static_cast<std::size_t>(k));
  for (std::int64_t c = 0; c < k; ++c) {
    std::map<std::string, std::shared_ptr<const cm::MLFeatureValue>> features;
    for (std::int64_t i = c * group; i < (c + 1) * group; ++i) {
      const vk_tensor& t = in->items[i];
      if (!t.name) conversionError(MalformedRecord, "input " + std::to_string(i) + ": no name");
      const std::string name = t.name;
      MLMultiArrayDataType type;
      switch (t.dtype) {
        case VK_DTYPE_FLOAT32: type = MLMultiArrayDataType::Float32; break;
        case VK_DTYPE_FLOAT16: type = MLMultiArrayDataType::Float16; break;
        case VK_DTYPE_INT32: type = MLMultiArrayDataType::Int32; break;
        default:
          conversionError(DTypeNotSupported,
                          "input " + name + ": dtype " + std::to_string(t.dtype) + " not supported by Core ML");
      }
      if (t.ndim < 0) conversionError(MalformedRecord, "input " + name + ": negative ndim " + std::to_string(t.ndim));
      if (t.ndim > 0 && !t.shape) conversionError(MalformedRecord, "input " + name + ": no shape");
      // A tensor with ndim 0 gives an empty shape, which stands for a single element.
      std::vector<std::int64_t> shape(t.shape, t.shape + t.ndim);
      const std::int64_t size = static_cast<std::int64_t>(cm::elementSize(type));
      // Starting from the element size makes the product a byte count: a float32 tensor of shape
      // {2, 3} goes 4, 8, 24.
      std::int64_t expected = size;
      for (auto d : shape) {
        if (d < 0) conversionError(MalformedRecord, "input " + name + ": negative extent " + std::to_string(d));
        // Without the overflow check, huge extents could wrap round to a small product that
        // happens to equal nbytes.
        if (__builtin_mul_overflow(expected, d, &expected))
          conversionError(MalformedRecord, "input " + name + ": the shape's byte count overflows");
      }
      // The byte count must match exactly, because the copy below uses nbytes while the array is
      // sized from the shape. A negative nbytes fails here too, since `expected` is never
      // negative. A missing data pointer is reported under the same code.
      if (expected != t.nbytes || (t.nbytes > 0 && !t.data)) {
        const std::int64_t shown = t.nbytes > 0 && !t.data && expected == t.nbytes ? t.nbytes : expected;
        conversionError(ByteCountMismatch, "input " + name + ": " + std::to_string(t.nbytes) +
                                               " bytes for a shape of " + std::to_string(shown));
      }
      cm::MLMultiArray array(shape, type);
      if (t.nbytes > 0) std::memcpy(array.dataPointer(), t.data, static_cast<std::size_t>(t.nbytes));
      // If a name occurs twice within a group, the later tensor replaces the earlier one.
      features[name] = cm::MLFeatureValue::featureValueWithMultiArray(std::move(array));
    }
    out.push_back(std::make_shared<cm::MLDictionaryFeatureProvider>(std::move(features)));
  }
  return out;
}

// Packs an array that may have gaps between its rows into dense row-major bytes. Strides count
// elements, not bytes, so each offset is multiplied by the element size.
Packed contiguous(const cm::MLMultiArray& array) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const std::size_t es = cm::elementSize(array.dataType());
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  Packed p{std::vector<std::byte>(static_cast<std::size_t>(n) * es), array.dataType()};
  if (!shape.empty() && n > 0) {
    const auto* src = static_cast<const std::byte*>(array.dataPointer());
    const std::size_t nd = shape.size();
    const std::int64_t lastExtent = shape[nd - 1];
    const std::int64_t lastStride = strides[nd - 1];
    // A row is one run along the last dimension. The check for n > 0 above guarantees that
    // lastExtent is not zero in this division.
    const std::int64_t rows = n / lastExtent;
    std::vector<std::int64_t> idx(nd - 1, 0);
    std::byte* dst = p.bytes.data();
    for (std::int64_t r = 0; r < rows; ++r) {
      std::int64_t off = 0;
      // With shape {2, 3} and strides {4, 1}, row 1 starts at element 4. Elements 0 to 2 and 4 to
      // 6 are copied, and the padding at element 3 is skipped.
      for (std::size_t k = 0; k + 1 < nd; ++k) off += idx[k] * strides[k];
      // A last stride of 1 means the row has no gaps and can be copied in one go. Any other stride
      // needs a copy for each element.
      if (lastStride == 1) {
        std::memcpy(dst, src + off * static_cast<std::int64_t>(es), static_cast<std::size_t>(lastExtent) * es);
        dst += lastExtent * static_cast<std::int64_t>(es);
      } else {
        for (std::int64_t j = 0; j < lastExtent; ++j, dst += es)
          std::memcpy(dst, src + (off + j * lastStride) * static_cast<std::int64_t>(es), es);
      }
      // Steps the outer indices like an odometer, last one fastest. For shape {2, 3, 4} they run
      // (0,0), (0,1), (0,2), (1,0) and so on. The test `k-- > 0` ends the unsigned countdown after
      // index 0, and a one-dimensional array skips the loop.
      for (std::size_t k = nd - 1; k-- > 0;) {
        if (++idx[k] < shape[k]) break;
        idx[k] = 0;
      }
    }
  }
  // Doubles are narrowed to float32, because write() has no record type for float64. Values go
  // through memcpy, as the byte buffers are not typed arrays of double or float.
  if (array.dataType() == MLMultiArrayDataType::Float64) {
    std::vector<std::byte> narrow(static_cast<std::size_t>(n) * 4);
    for (std::int64_t i = 0; i < n; ++i) {
      double d;
      std::memcpy(&d, p.bytes.data() + 8 * i, 8);
      const float f = static_cast<float>(d);
      std::memcpy(narrow.data() + 4 * i, &f, 4);
    }
    return {std::move(narrow), MLMultiArrayDataType::Float32};
  }
  return p;
}

// Must count exactly the features that write() emits. The timed loop uses these counts to locate
// each checkpoint's tensors in the flat output.
std::int64_t multiArrayFeatureCount(const cm::MLFeatureProvider& p) {
  std::int64_t n = 0;
  for (const auto& name : p.featureNames()) {
    auto v = p.featureValueForName(name);
    if (v && v->multiArrayValue()) ++n;
  }
  return n;
}

// Flattens the results into one list: provider by provider, and within each in the order of its
// feature names. Features without a multi-array are skipped. Each name, shape and data block is a
// separate heap allocation handed over through `out`, which is assigned only after all results are
// packed, so a throw leaves it as it was.
void write(const std::vector<std::shared_ptr<const cm::MLFeatureProvider>>& results, vk_tensors* out) {
  std::vector<vk_tensor> records;
  for (const auto& provider : results) {
    for (const auto& name : provider->featureNames()) {
      auto value = provider->featureValueForName(name);
      const cm::MLMultiArray* array = value ? value->multiArrayValue() : nullptr;
      if (!array) continue;
      Packed packed = contiguous(*array);
      vk_tensor t{};
      t.name = heapText(name);
      t.dtype = packed.type == MLMultiArrayDataType::Float16 ? VK_DTYPE_FLOAT16
                : packed.type == MLMultiArrayDataType::Int32 ? VK_DTYPE_INT32
                                                             : VK_DTYPE_FLOAT32;
      t.ndim = static_cast<std::int32_t>(array->shape().size());
      // At least one slot is allocated, so the shape pointer is not null even for an array without
      // dimensions.
      t.shape = static_cast<std::int64_t*>(checkedAlloc(std::max<std::size_t>(array->shape().size(), 1) * 8));
      std::copy(array->shape().begin(), array->shape().end(), t.shape);
      t.nbytes = static_cast<std::int64_t>(packed.bytes.size());
      t.data = checkedAlloc(std::max<std::size_t>(packed.bytes.size(), 1));
      if (!packed.bytes.empty()) std::memcpy(t.data, packed.bytes.data(), packed.bytes.size());
      records.push_back(t);
    }
  }
  // With no tensors at all, `items` is still a real pointer and `count` is 0.
  auto* items = static_cast<vk_tensor*>(checkedAlloc(std::max<std::size_t>(records.size(), 1) * sizeof(vk_tensor)));
  std::copy(records.begin(), records.end(), items);
  out->items = items;
  out->count = static_cast<std::int32_t>(records.size());
}

// --- the per-run memo ------------------------------------------------------

namespace {

// Remembers tree hashes for the duration of a run, so that repeated opens need not read a whole
// model again. The lock guards the three containers below it.
struct Memo {
  std::mutex lock;
  // The key is run, folder and tree signature joined by newlines. The value is the hex digest from
  // treeHash().
  std::unordered_map<std::string, std::string> digests;
  std::list<std::string> runs;  // least recently used first
  // Hits come first and misses second, by run.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
};

Memo& memo() {
  static Memo m;
  return m;
}

// Caller holds the memo's lock.
void memoTouch(Memo& m, const std::string& run) {
  // Removing before appending moves a known run to the most recent end without listing it twice.
  m.runs.remove(run);
  m.runs.push_back(run);
  // At most four runs are remembered. After a, b, c and d, touching e drops a together with its
  // counts and digests.
  while (m.runs.size() > 4) {
    // The newline closes the run's name, so evicting "run1" does not also match the keys of
    // "run10". The string is built before pop_front destroys the entry it reads.
    const std::string old = m.runs.front() + "\n";
    m.counts.erase(m.runs.front());
    m.runs.pop_front();
    for (auto it = m.digests.begin(); it != m.digests.end();)
      it = it->first.compare(0, old.size(), old) == 0 ? m.digests.erase(it) : std::next(it);
  }
}

// Works on text alone and expects `item` to lie below `root`: "/a/m" and "/a/m/x.bin" give
// "/x.bin", with the separator kept. The min() stops substr from throwing when the item is the
// shorter string.
std::string relativePath(const fs::path& root, const fs::path& item) {
  const std::string r = root.string();
  const std::string s = item.string();
  return s.substr(std::min(r.size(), s.size()));
}

}  // namespace

// Describes a folder by its files' metadata without reading their contents, which is much cheaper
// than treeHash(). The result is empty if the folder cannot be listed or a file lacks one of the
// needed attributes, and the memo is then not used.
std::optional<std::string> treeSignature(const fs::path& folder) {
  auto items = cm::NSFileManager::defaultManager().enumerate(folder);
  if (!items) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& item : *items) {
    if (!item.isRegularFile) continue;
    if (!item.systemNumber || !item.fileNumber || !item.modificationSeconds) return std::nullopt;
    lines.push_back(relativePath(folder, item.url) + "=" + std::to_string(item.fileSize) + " " +
                    pyFloatRepr(*item.modificationSeconds) + " " + std::to_string(*item.systemNumber) + ":" +
                    std::to_string(*item.fileNumber));
  }
  // Sorting makes the signature independent of the order in which the files were listed.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Gives the same digest as treeHash(), but answers from the memo when this run has already hashed
// an unchanged folder. Without a run name or a signature it hashes directly, and nothing is
// counted.
std::optional<std::string> memoTreeHash(const fs::path& folder, const std::optional<std::string>& run) {
  if (!run || run->empty()) return treeHash(folder);
  const auto s = treeSignature(folder);
  if (!s) return treeHash(folder);
  // Since the signature is part of the key, a changed file leads to a new key and so to a fresh
  // hash, not to an old digest.
  const std::string key = *run + "\n" + folder.string() + "\n" + *s;
  Memo& m = memo();
  {
    // The lock covers only the lookup. Hashing happens after it is released, so other threads are
    // not held up while a large model is read. Two threads may then hash the same folder at once,
    // which costs time but gives the same digest.
    std::lock_guard lock(m.lock);
    memoTouch(m, *run);
    auto it = m.digests.find(key);
    if (it != m.digests.end()) {
      ++m.counts[*run].first;
      return it->second;
    }
    ++m.counts[*run].second;
  }
  auto digest = treeHash(folder);
  if (!digest) return std::nullopt;
  // The signature is taken again after hashing. If a file changed during the read, the digest may
  // mix old and new contents, so it is returned but not remembered.
  const auto s2 = treeSignature(folder);
  if (s2 && *s2 == *s) {
    std::lock_guard lock(m.lock);
    m.digests[key] = *digest;
  }
  return digest;
}

// Records a digest the caller has just computed, so the next lookup in this run is a hit. The
// folder must not have changed since `tree` was computed. Neither hits nor misses are counted
// here.
void memoStore(const fs::path& folder, const std::optional<std::string>& run, const std::string& tree) {
  if (!run || run->empty()) return;
  const auto s = treeSignature(folder);
  if (!s) return;
  Memo& m = memo();
  std::lock_guard lock(m.lock);
  memoTouch(m, *run);
  m.digests[*run + "\n" + folder.string() + "\n" + *s] = tree;
}

// --- the compiled-model cache ----------------------------------------------

std::optional<std::string> treeHash(const fs::path& folder) {
  // The digest is SHA-256 over each regular file's relative path, a zero byte and its contents.
  // File times and empty folders have no effect on it. A failure to list, open or read gives no
  // digest at all, never one for part of the tree.
  auto items = cm::NSFileManager::defaultManager().enumerate(folder);
  if (!items) return std::nullopt;
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& item : *items)
    if (item.isRegularFile) files.emplace_back(relativePath(folder, item.url), item.url);
  // The digest depends on the order of the files, so they are put in path order first.
  std::sort(files.begin(), files.end());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(1 << 16);
  for (const auto& [rel, url] : files) {
    std::ifstream in(url, std::ios::binary);
    if (!in) return std::nullopt;
    EVP_DigestUpdate(ctx.get(), rel.data(), rel.size());
    // The zero byte marks where the path ends. Without it, path "ab" with contents "c" would feed
    // the same bytes as path "a" with contents "bc".
    EVP_DigestUpdate(ctx.get(), "\0", 1);
    // The last read usually comes up short and sets the fail state, yet its bytes still count, so
    // gcount decides what is hashed. A 70000-byte file gives 65536 bytes and then 4464.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end sets only the eof and fail bits, while bad() means a real read error.
    if (in.bad()) return std::nullopt;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte comes first, so 0x3f becomes "3f". The 32 bytes of the digest give
    // 64 characters.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Read once and kept, since the system version does not change while the process runs.
const std::string& osBuild() {
  static const std::string build = macos::NSProcessInfo::processInfo()->operatingSystemVersionString();
  return build;
}

// This text is compared byte for byte with the stored file, so a change in the tree or in the
// system version makes a cache entry stale.
std::string sidecar(const std::string& tree) { return json(Map{{"tree", tree}, {"os", osBuild()}}); }

// Takes the first 16 characters as the name of the cache folder. Requiring hex digits keeps
// separators and dots out of the path. A shorter or non-hex value gives no key, and the model is
// then compiled without the cache.
std::optional<std::string> cacheKey(const Value& sha256) {
  if (!sha256.isString() || sha256.asString().size() < 16) return std::nullopt;
  std::string key = sha256.asString().substr(0, 16);
  for (unsigned char c : key)
    if (!std::isxdigit(c)) return std::nullopt;
  return key;
}

namespace {

// The path as given, less trailing separators: "m.mlmodelc/" names m.mlmodelc.
fs::path withoutTrailingSeparators(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // With a trailing slash the last path component would be empty, and so would extension(), so the
  // test for .mlmodelc would fail. The size check in the loop leaves "/" itself alone.
  return fs::path(p);
}

// For clean-up only: a failed removal is ignored so that it cannot replace the error being
// handled.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// Finds or makes the compiled model. It returns a supplied .mlmodelc as it is, a private compile
// that the session must delete, or an entry in the cache. Setting `recompile` skips the cache
// lookup and rebuilds the entry.
CompiledLocation compiledModel(const Map& variant, const Map& options, bool recompile) {
  const fs::path source = withoutTrailingSeparators(stringMember(variant, "path").value_or(""));
  // The caller's own compiled model is used in place: `temporary` stays empty, so closing the
  // session does not delete it.
  if (source.extension() == ".mlmodelc") return {source, false, {}};
  const Value* sha = variant.find("sha256");
  const auto key = cacheKey(sha ? *sha : Value::null());
  const auto dataDir = stringMember(options, "data_dir");
  auto& files = cm::NSFileManager::defaultManager();

  // The cache needs both a place and a key. Without them the compile output stays where Core ML
  // put it, and its parent folder is passed on for the session to remove.
  if (!dataDir || !key) {
    const fs::path compiled = cm::MLModel::compileModelAtURL(source);
    return {compiled, false, compiled.parent_path()};
  }
  const fs::path entry = fs::path(*dataDir) / "coreml_cache" / *key;
  const fs::path model = entry / "model.mlmodelc";
  const fs::path side = entry / "model.mlmodelc.sha256";
  const auto run = stringMember(options, "run");

  // A hit needs the model folder, a digest of its present contents and a sidecar that matches that
  // digest. If one of these is missing, control falls through to a rebuild.
  if (!recompile && files.fileExistsAtPath(model)) {
    if (auto tree = memoTreeHash(model, run)) {
      if (auto text = files.contentsAtPath(side); text && *text == sidecar(*tree)) return {model, true, {}};
    }
  }
  // The old sidecar must go along with the old model, so that it cannot be left beside a rebuilt
  // one. Errors are ignored because on a first build neither path exists.
  try { files.removeItemAtPath(model); } catch (const cm::NSErrorException&) {}
  try { files.removeItemAtPath(side); } catch (const cm::NSErrorException&) {}
  const fs::path compiled = cm::MLModel::compileModelAtURL(source);
  const fs::path temporary = compiled.parent_path();
  // The model first moves to a partial name inside the entry and then to its final name. The first
  // move may turn into a slow copy between volumes, while the second stays within one folder, so a
  // half-copied model does not appear under the final name.
  const fs::path partial = entry / "model.partial.mlmodelc";
  try {
    files.createDirectoryAtPath(entry, true);
    // An interrupted earlier build may have left a partial folder, which would make the move below
    // fail.
    try { files.removeItemAtPath(partial); } catch (const cm::NSErrorException&) {}
    files.moveItemAtPath(compiled, partial);
    files.moveItemAtPath(partial, model);
  } catch (...) {
    removeQuietly(temporary);
    throw;
  }
  // The model has been moved out by now, so only the emptied compile folder is left to delete.
  removeQuietly(temporary);
  // The sidecar is written last, from the files in their final place. An entry whose build stopped
  // before this point has no sidecar and is rebuilt at the next open.
  if (auto tree = treeHash(model)) {
    try {
      cm::writeAtomically(side, sidecar(*tree));
    } catch (const cm::NSErrorException&) {
      // The model is still usable; the next open rebuilds the entry.
    }
    // Saves the next open in this run from hashing the tree again. The sidecar comparison still
    // decides whether that open is a hit.
    memoStore(model, run, *tree);
  }
  // Reporting fromCache as false stops session open from rebuilding what was only just built. The
  // empty `temporary` keeps the entry on disk when the session closes.
  return {model, false, {}};
}

}  // namespace velkora::coreml_plugin

using namespace velkora;
using namespace velkora::coreml_plugin;

// --- exports: backend ------------------------------------------------------

extern "C" {

// Both exports report the same number and must be changed together.
int32_t vk_coreml_abi(void) { return 2; }
int32_t vk_coreml_abi_version(void) { return 2; }

const char* vk_coreml_backend_name(void) {
  // Allocated once and kept for the life of the process. Every call returns the same pointer, so
  // the caller must not free it.
  static const char* const name = heapText("coreml");
  return name;
}

const char* vk_coreml_hello(void) { return vk_coreml_backend_name(); }

// Always reports the backend as present and leaves the error argument alone.
int32_t vk_coreml_backend_available(char**) { return 1; }

// Each call returns a new heap text that belongs to the caller, with the targets in the order of
// targetDefs().
char* vk_coreml_backend_targets(void) {
  List list;
  const List precisions{"fp16", "a8w8", "w8", "w4", "lut4"};
  for (const auto& t : targetDefs()) {
    Map options{{"compute_unit", t.key}};
    // Only a hidden row carries the "auto" member. For the other rows it is absent, not false.
    if (t.hidden) options.set("auto", true);
    list.push_back(Map{{"key", t.key},
                       {"role", t.role},
                       {"name", t.name},
                       {"vendor", "Apple"},
                       {"precisions", precisions},
                       {"options", Value(std::move(options))}});
  }
  return heapText(json(Value(std::move(list))));
}

char* vk_coreml_backend_versions(void) { return heapText(json(Map{{"macos", osVersion()}})); }

// A run that is unknown, or that was evicted after four newer ones, reads as zero hits and zero
// misses. A null run is looked up as "", which is never counted because memoTreeHash() bypasses
// the memo for it.
char* vk_coreml_memo_counts(const char* run) {
  Memo& m = memo();
  std::lock_guard lock(m.lock);
  auto it = m.counts.find(run ? run : "");
  const auto c = it == m.counts.end() ? std::pair<std::int64_t, std::int64_t>{0, 0} : it->second;
  return heapText(json(Map{{"hits", c.first}, {"misses", c.second}}));
}

// --- exports: sessions -----------------------------------------------------

void* vk_coreml_session_open(const char* target_key, const char* variant_json, const char* options_json,
                             char** err) {
  // A null key becomes an empty string, which matches no row and ends as an unknown target.
  const std::string key = target_key ? target_key : "";
  const TargetDef* row = nullptr;
  for (const auto& t : targetDefs())
    if (t.key == key) {
      row = &t;
      break;
    }
  if (!row) {
    setErr(err, "unknown target " + key);
    return nullptr;
  }
  try {
    const Map variant = parseObject(variant_json);
    const Map options = parseObject(options_json);
    const cm::MLModelConfiguration config{row->units};
    // The first attempt may use the cache. Compile errors thrown here skip the inner catch and are
    // reported by the outer one.
    CompiledLocation where = compiledModel(variant, options, false);
    std::shared_ptr<const cm::MLModel> model;
    try {
      model = cm::MLModel::modelWithContentsOfURL(where.url, config);
    } catch (const cm::NSErrorException&) {
      if (!where.temporary.empty()) removeQuietly(where.temporary);
      if (!where.fromCache) throw;
      where = compiledModel(variant, options, true);
      // If the rebuilt model does not load either, the exception reaches the outer catch, so there
      // is at most one retry.
      model = cm::MLModel::modelWithContentsOfURL(where.url, config);
    }
    auto session = std::make_shared<Session>();
    session->model = std::move(model);
    session->compiled = where.url;
    session->target = *row;
    session->precisionLabel = stringMember(variant, "quant");
    session->temporary = where.temporary;
    // The handle is a small heap object around the shared pointer. This gives C callers a plain
    // address while the session itself stays reference-counted.
    return new Handle{std::move(session)};
  } catch (...) {
    setErr(err, currentError().localizedDescription);
    return nullptr;
  }
}

int32_t vk_coreml_session_io_spec(void* s, char** json_out) {
  // With nowhere to put the document there is nothing to do, and that counts as success.
  if (!json_out) return 0;
  auto session = sessionOf(s);
  Map doc{{"supports_batch", true}, {"supports_concurrency", true}, {"timer", "coreml-native"}};
  auto describe = [](const std::map<std::string, cm::MLFeatureDescription>& features, bool input) {
    List list;
    for (const auto& [name, f] : features) {
      if (!f.multiArrayConstraint) {
        list.push_back(Map{{"name", name}, {"dtype", "unsupported"}, {"shape", List{}}});
        continue;
      }
      // Array types other than the ones named here are reported as float32.
      const auto t = f.multiArrayConstraint->dataType;
      // A float64 input is fed as float32: float64 cannot cross the interface.
      const char* dtype = t == MLMultiArrayDataType::Float16                 ? "float16"
                          : t == MLMultiArrayDataType::Int32                 ? "int32"
                          : (t == MLMultiArrayDataType::Float64 && !input) ? "float64"
                                                                             : "float32";
      List shape;
      for (auto d : f.multiArrayConstraint->shape) shape.push_back(Value(d));
      list.push_back(Map{{"name", name}, {"dtype", dtype}, {"shape", Value(std::move(shape))}});
    }
    return list;
  };
  if (session) {
    const auto& d = session->model->modelDescription();
    doc.set("inputs", describe(d.inputDescriptionsByName, true));
    doc.set("outputs", describe(d.outputDescriptionsByName, false));
  } else {
    doc.set("inputs", List{});
    doc.set("outputs", List{});
  }
  *json_out = heapText(json(Value(std::move(doc))));
  return 0;
}

int32_t vk_coreml_session_predict(void* s, const vk_tensors* in, vk_tensors* out, char** err) {
  Session* session = s ? static_cast<Handle*>(s)->session.get() : nullptr;
  // Both pointers are checked before anything runs, so a missing output record does not cost a
  // prediction.
  if (!session || !out) {
    setErr(err, !session ? "no session" : "output record is missing");
    return 1;
  }
  try {
    auto inputs = providers(in, 1);
    // Asking for one set gives exactly one provider, even for a record with no tensors, so front()
    // is valid.
    auto result = session->model->predictionFromFeatures(*inputs.front());
    write({result}, out);
    return 0;
  } catch (...) {
    setErr(err, currentError().localizedDescription);
    return 1;
  }
}

int32_t vk_coreml_session_predict_batch(void* s, const vk_tensors* in, int32_t n_items, vk_tensors* out,
                                        char** err) {
  Session* session = s ? static_cast<Handle*>(s)->session.get() : nullptr;
  if (!session || !out) {
    setErr(err, !session ? "no session" : "output record is missing");
    return 1;
  }
  try {
    // The tensors of all items come in one flat list, item after item, and are divided evenly by
    // n_items.
    auto inputs = providers(in, n_items);
    const auto batch = session->model->predictionsFromBatch(cm::MLArrayBatchProvider(inputs));
    std::vector<std::shared_ptr<const cm::MLFeatureProvider>> results;
    for (std::size_t i = 0; i < batch.count(); ++i) results.push_back(batch.featuresAtIndex(i));
    write(results, out);
    return 0;
  } catch (...) {
    setErr(err, currentError().localizedDescription);
    return 1;
  }
}

void vk_coreml_session_close(void* s) { delete static_cast<Handle*>(s); }

// --- exports: the timed loop -----------------------------------------------

namespace {

// Whole-number doubles are accepted, since JSON writers may produce them: 30.0 gives 30, while
// 30.5 gives the default. The 9e18 bound lies below the int64 limit of about 9.22e18, which keeps
// the cast defined.
std::int64_t intOption(const Map& m, std::string_view key, std::int64_t dflt) {
  const Value* v = m.find(key);
  if (!v) return dflt;
  if (v->isInt()) return v->asInt();
  if (v->isDouble()) {
    const double d = v->asDouble();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
  }
  return dflt;
}

// Integers are accepted as well. NaN, infinity and other types give the default.
double secondsOption(const Map& m, std::string_view key, double dflt) {
  const Value* v = m.find(key);
  if (v && v->isNumber() && std::isfinite(v->asDouble())) return v->asDouble();
  return dflt;
}

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

// Runs untimed warm-up predictions, then times single ones until the limits in the options are
// met. Status 0 means done, 1 an error, 3 a stop by flag or callback and 4 no input sets. On
// status 3 none of the output arguments have been written.
int32_t vk_coreml_session_timed_loop(void* s, const vk_tensors* in, int32_t n_sets, const char* options_json,
                                     const int32_t* keep, int32_t n_keep, const int32_t* stop,
                                     vk_progress_fn progress, void* user, double** lat_out, int32_t* n_lat_out,
                                     char** checkpoints_out, vk_tensors** kept_out, char** err) {
  const auto session = sessionOf(s);
  if (!session) {
    setErr(err, "timed loop: no session");
    return 1;
  }
  const Map options = parseObject(options_json);
  const std::int64_t warmup = std::max<std::int64_t>(intOption(options, "warmup_iters", 10), 0);
  const double minSeconds = secondsOption(options, "min_seconds", 4.0);
  const std::int64_t minIters = intOption(options, "min_iters", 30);
  // The cap keeps the iteration index and the number of latencies within int32, the type used for
  // both at the interface.
  const std::int64_t maxIters = std::min<std::int64_t>(intOption(options, "max_iters", 20000), INT32_MAX);
  // A set makes duplicate indices harmless, and an index the loop never reaches simply matches
  // nothing.
  std::set<std::int32_t> keepSet;
  if (keep && n_keep > 0) keepSet.insert(keep, keep + n_keep);

  try {
    const auto sets = providers(in, n_sets);
    if (sets.empty()) {
      setErr(err, "timed loop: no input sets");
      return 4;
    }
    const auto& model = *session->model;
    // Warm-up cycles through the input sets like the timed part, but records nothing and does not
    // poll the stop flag.
    for (std::int64_t w = 0; w < warmup; ++w) model.predictionFromFeatures(*sets[static_cast<std::size_t>(w) % sets.size()]);

    std::vector<double> latencies;
    // Reserving ahead avoids reallocations while the loop is running. The limit of 100000 entries
    // bounds the memory taken for a very large max_iters, and the vector can still grow past it.
    latencies.reserve(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(maxIters, 0), 100000)));
    std::vector<std::pair<std::int32_t, std::shared_ptr<const cm::MLFeatureProvider>>> kept;
    double lastFraction = 0;
    const double t0 = seconds(cm::uptimeNanoseconds());
    for (std::int64_t i = 0;; ++i) {
      // The flag is read outside the span from ts to te, so polling does not add to a latency.
      if (vk_coreml_stop_requested(stop)) return 3;
      const double ts = seconds(cm::uptimeNanoseconds());
      auto result = model.predictionFromFeatures(*sets[static_cast<std::size_t>(i) % sets.size()]);
      const double te = seconds(cm::uptimeNanoseconds());
      latencies.push_back(te - ts);
      // Only the results asked for are held. All others are freed at the end of their iteration,
      // which keeps memory flat in long runs.
      if (keepSet.count(static_cast<std::int32_t>(i))) kept.emplace_back(static_cast<std::int32_t>(i), std::move(result));
      const std::int64_t n = i + 1;
      // The maximum is tested first and overrides both minimums. As the test follows the
      // prediction, one iteration runs even when max_iters is 0.
      if (n >= maxIters) break;
      const double elapsed = te - t0;
      // Both minimums must be met. With the defaults and 0.01 s per prediction, 30 iterations take
      // only 0.3 s, so the loop goes on to 4 s, or about 400 iterations.
      if (n >= minIters && elapsed >= minSeconds) break;
      if (progress) {
        // A minimum of zero or below is handled apart, to avoid dividing by zero. For 1 s of 4 and
        // 15 iterations of 30, the shares are 0.25 and 0.5, and 0.5 is reported.
        const double timeShare = minSeconds > 0 ? elapsed / minSeconds : 0.0;
        const double countShare = minIters > 0 ? static_cast<double>(n) / static_cast<double>(minIters) : 1.0;
        const double fraction = std::min(std::max(timeShare, countShare), 1.0);
        // Reports only after a gain of at least 0.02, so the callback runs about fifty times at
        // most inside the loop.
        if (fraction - lastFraction >= 0.02) {
          lastFraction = fraction;
          if (vk_coreml_call_progress(progress, user, fraction) != 0) return 3;
        }
      }
    }
    // The measurement is complete here, so the callback's answer is ignored.
    if (progress) vk_coreml_call_progress(progress, user, 1.0);

    if (lat_out) {
      auto* lat = static_cast<double*>(checkedAlloc(std::max<std::size_t>(latencies.size(), 1) * sizeof(double)));
      std::copy(latencies.begin(), latencies.end(), lat);
      *lat_out = lat;
    }
    if (n_lat_out) *n_lat_out = static_cast<std::int32_t>(latencies.size());
    if (checkpoints_out) {
      List doc;
      std::int64_t first = 0;
      for (const auto& [iter, result] : kept) {
        // `first` is the position of a checkpoint's first tensor in kept_out. If two kept
        // iterations have 2 outputs each, they start at 0 and 2. This holds because both lists are
        // built from `kept` in the same order.
        const std::int64_t count = multiArrayFeatureCount(*result);
        doc.push_back(Map{{"iter", iter}, {"count", count}, {"first", first}});
        first += count;
      }
      *checkpoints_out = heapText(json(Value(std::move(doc))));
    }
    if (kept_out) {
      std::vector<std::shared_ptr<const cm::MLFeatureProvider>> results;
      for (auto& k : kept) results.push_back(k.second);
      // The record is a heap block of its own, separate from the items array that write() attaches
      // to it.
      auto* record = static_cast<vk_tensors*>(checkedAlloc(sizeof(vk_tensors)));
      write(results, record);
      *kept_out = record;
    }
    return 0;
  } catch (...) {
    setErr(err, "timed loop: " + currentError().description());
    return 1;
  }
}

// --- exports: the probes ---------------------------------------------------

int32_t vk_coreml_session_concurrency_probe(void* s, const vk_tensors* in, int32_t streams, int32_t iters,
                                            const int32_t* stop, double* ips, char** err) {
  // Measures the total rate when `streams` threads of work share one model and one input. An
  // unrecorded warm round runs first, and then each stream makes `iters` predictions.
  const auto session = sessionOf(s);
  if (!session || streams < 1 || iters < 0) {
    setErr(err, std::string("concurrency probe: ") +
                    (!session ? "no session" : streams < 1 ? "streams must be at least 1" : "iterations must not be negative"));
    return 1;
  }
  std::shared_ptr<const cm::MLFeatureProvider> input;
  try {
    input = providers(in, 1).front();
  } catch (...) {
    setErr(err, "concurrency probe: " + currentError().description());
    return 1;
  }
  const auto& model = *session->model;
  // Guards the two flags and the error text while the streams run. dispatchApply returns only when
  // all of them have finished, so the reads afterwards need no lock.
  std::mutex lock;
  bool stopped = false, failed = false;
  std::optional<std::string> firstError;
  const auto n = static_cast<std::size_t>(streams);
  // One prediction per stream at full concurrency, before the clock starts. Exceptions must be
  // caught inside the block, and a lasting fault shows up again in the timed round.
  cm::dispatchApply(n, [&](std::size_t) {
    try {
      model.predictionFromFeatures(*input);
    } catch (...) {
      // The warm round's outcome does not count.
    }
  });
  const std::uint64_t t0 = cm::uptimeNanoseconds();
  cm::dispatchApply(n, [&](std::size_t) {
    for (std::int32_t i = 0; i < iters; ++i) {
      if (vk_coreml_stop_requested(stop)) {
        std::lock_guard g(lock);
        stopped = true;
        return;
      }
      try {
        model.predictionFromFeatures(*input);
      } catch (...) {
        // The text is built before the lock is taken, so other streams wait less. It must be read
        // inside this catch block.
        const std::string text = currentError().description();
        std::lock_guard g(lock);
        failed = true;
        // Only the first failure to get the lock supplies the message; later ones just set the
        // flag again.
        if (!firstError) firstError = text;
        return;
      }
    }
  });
  const double elapsed = static_cast<double>(cm::uptimeNanoseconds() - t0) / 1e9;
  // A stop takes precedence over a failure. In both cases the streams did not finish their
  // iterations, so no rate is given.
  if (stopped) return 3;
  // Without an error text the cause is a clock that did not advance, which would make the division
  // below meaningless.
  if (failed || !(elapsed > 0)) {
    setErr(err, "concurrency probe: " + firstError.value_or("no time measured"));
    return 1;
  }
  // The product is formed in 64 bits, as 100000 iterations on 30000 streams would overflow int32.
  // For example, 4 streams of 50 iterations in 2 s give 100 per second.
  if (ips) *ips = static_cast<double>(static_cast<std::int64_t>(iters) * streams) / elapsed;
  return 0;
}

// Measures how fast two models run side by side. The rival loops on a background queue while this
// thread makes `iters` predictions, and both rates are taken over the same time window.
int32_t vk_coreml_session_contention_probe(void* s, void* rival_s, const vk_tensors* in, const vk_tensors* rival_in,
                                           int32_t iters, const int32_t* stop, double* ips, double* rival_ips,
                                           char** err) {
  const auto session = sessionOf(s);
  const auto rival = sessionOf(rival_s);
  if (!session || !rival || iters < 0) {
    setErr(err, std::string("contention probe: ") +
                    (!session ? "no session" : !rival ? "no rival session" : "iterations must not be negative"));
    return 1;
  }
  std::shared_ptr<const cm::MLFeatureProvider> input, rivalInput;
  try {
    input = providers(in, 1).front();
    rivalInput = providers(rival_in, 1).front();
    // One rival prediction runs here first, so a rival that cannot run at all is reported as an
    // error. In the background its failures are silent.
    rival->model->predictionFromFeatures(*rivalInput);
  } catch (...) {
    setErr(err, "contention probe: " + currentError().description());
    return 1;
  }
  // State shared by this thread and the background block. Both fields are read and written only
  // under the lock.
  struct Shared {
    std::mutex lock;
    bool stop = false;
    std::int64_t count = 0;
  };
  auto shared = std::make_shared<Shared>();
  cm::DispatchGroup group;
  // The block captures shared pointers by value, so the rival session, its input and the counter
  // live as long as the block needs them.
  cm::DispatchQueue::global(cm::QualityOfService::UserInitiated).async(group, [shared, rival, rivalInput] {
    {
      std::lock_guard g(shared->lock);
      // The queue may start the block late, when the measurement is already over.
      if (shared->stop) return;
    }
    for (;;) {
      try {
        // Runs without the lock, so this thread can read the counter while a rival prediction is
        // in progress.
        rival->model->predictionFromFeatures(*rivalInput);
      } catch (...) {
        return;  // a failing rival ends quietly; its rate counts what it completed
      }
      std::lock_guard g(shared->lock);
      ++shared->count;
      if (shared->stop) return;
    }
  });
  try {
    session->model->predictionFromFeatures(*input);
  } catch (...) {
    // The warm prediction's outcome does not count.
  }
  std::int64_t c0;
  {
    std::lock_guard g(shared->lock);
    // The rival has been running since before the warm prediction. This starting count is
    // subtracted later, so that only work inside the window is rated.
    c0 = shared->count;
  }
  int32_t status = 0;
  std::string error;
  const std::uint64_t t0 = cm::uptimeNanoseconds();
  for (std::int32_t i = 0; i < iters; ++i) {
    if (vk_coreml_stop_requested(stop)) {
      status = 3;
      break;
    }
    try {
      session->model->predictionFromFeatures(*input);
    } catch (...) {
      // The failure is stored and not returned at once, because the rival must first be told to
      // stop and waited for.
      status = 1;
      error = "contention probe: " + currentError().description();
      break;
    }
  }
  // The end time is read before taking the lock, so waiting for the lock does not lengthen the
  // window.
  const std::uint64_t t1 = cm::uptimeNanoseconds();
  std::int64_t c1;
  {
    std::lock_guard g(shared->lock);
    // The count is read and the stop flag set under one lock. The rival prediction still in flight
    // is therefore left out of c1.
    c1 = shared->count;
    shared->stop = true;
  }
  // Reached after success, stop and failure alike, so no rival prediction is still running when
  // the call returns.
  group.wait();
  if (status == 1) setErr(err, error);
  if (status != 0) return status;
  const double elapsed = static_cast<double>(t1 - t0) / 1e9;
  if (!(elapsed > 0)) {
    setErr(err, "contention probe: no time measured");
    return 1;
  }
  if (ips) *ips = static_cast<double>(iters) / elapsed;
  // With c0 = 3, c1 = 103 and 2 s elapsed, the rival's rate is 50 per second.
  if (rival_ips) *rival_ips = static_cast<double>(c1 - c0) / elapsed;
  return 0;
}

}  // extern "C"
