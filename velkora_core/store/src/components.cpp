// The component table, the store layout, missing files with carry-over, and
// the embedded manifest's pack folder.
#include "velkora/store/components.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_set>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/store/embedded_pack.hpp"
#include "velkora/store/fetch_failure.hpp"
#include "velkora/store/store_lock.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

// Upper-case hexadecimal is refused, because digests are compared as plain text elsewhere in this
// code and the same digest in another case would never match.
bool isDigest(std::string_view s) noexcept {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns the checked text so that callers can validate and assign in one step; `what` only names
// the field in the error.
std::string requireDigest(const Value& v, const char* what) {
  const std::string& s = v.asString();
  if (!isDigest(s)) throw ArgumentError(std::string("component ") + what + " is not a SHA-256 digest: " + s);
  return s;
}

// The pathname length limit here is PATH_MAX; ENAMETOOLONG and ELOOP are
// answers ("not there"), other errors are real failures.
bool pathExists(const fs::path& path) {
  std::error_code ec;
  // Follows links, so a link whose target is gone counts as absent.
  const fs::file_status st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw FileSystemError("Cannot check existence of file", path.string(), ec.value());
  }
  return fs::exists(st);
}

// The path relative to `base` when it lies inside it (lexically), else none.
std::optional<fs::path> inside(const fs::path& path, const fs::path& base) {
  // Works on the text of both paths and never touches the disk, so neither has to exist. With base
  // /d/packs/ab, the path /d/packs/ab/x/y gives x/y, while /d/packs/abc/x gives none because whole
  // path elements are compared, not characters.
  const fs::path p = path.lexically_normal();
  fs::path b = base.lexically_normal();
  // A path such as /a/b/ ends in an empty element that would match no element of a path below it,
  // so it is dropped before the walk.
  if (!b.has_filename()) b = b.parent_path();  // a trailing separator
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return std::nullopt;
  }
  fs::path rel;
  for (; pi != p.end(); ++pi) rel /= *pi;
  // Nothing is left over when the path is the base itself, which does not count as inside.
  if (rel.empty()) return std::nullopt;
  return rel;
}

void writeWhole(const fs::path& target, const std::string& bytes) {
  // The process id keeps two processes that write the same target from sharing a temporary file.
  replaceFile(target, bytes, target.string() + ".tmp." + std::to_string(::getpid()));
}

// True when the file at `path` holds exactly `bytes`; false when it differs
// or is not there.
bool holdsExactly(const fs::path& path, const std::string& bytes) {
  // Every failure on the way answers false, so ensurePack() reacts to an unreadable file by
  // writing it anew. The size is compared first to avoid reading a file that cannot match.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  if (ec || size != bytes.size()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !in.bad() && have == bytes;
}

}  // namespace

// ---- table ----

ComponentTable ComponentTable::fromTexts(std::string_view tableJson, std::string manifestBytes) {
  const Value doc = parseJson(tableJson);
  ComponentTable table;
  // Both digests have to be unique: find() returns the first component with a content digest, so a
  // second one would never be reached, and downloadBytes() treats equal compressed digests as one
  // object.
  std::unordered_set<std::string> shas;
  std::unordered_set<std::string> gzShas;
  for (const Value& item : doc.asMap().at("components").asList()) {
    const Map& m = item.asMap();
    Component c;
    c.gzSha = requireDigest(m.at("gz_sha"), "gz_sha");
    c.gzSize = m.at("gz_size").asInt();
    c.kind = m.at("kind").asString();
    c.sha = requireDigest(m.at("sha"), "sha");
    c.size = m.at("size").asInt();
    if (c.kind != "file" && c.kind != "tar") throw ArgumentError("component kind must be file or tar: " + c.kind);
    if (!shas.insert(c.sha).second) throw ArgumentError("component listed twice: " + c.sha);
    if (!gzShas.insert(c.gzSha).second) throw ArgumentError("compressed object listed twice: " + c.gzSha);
    table.components_.push_back(std::move(c));
  }
  // An explicit null is accepted like an absent entry and leaves the NVIDIA map empty.
  if (const Value* nvidia = doc.find("nvidia"); nvidia && !nvidia->isNull()) {
    for (const auto& [platform, files] : nvidia->asMap()) {
      std::vector<std::pair<std::string, std::string>> list;
      for (const auto& [name, sha] : files.asMap()) list.emplace_back(name, requireDigest(sha, "nvidia digest"));
      table.nvidia_.emplace_back(platform, std::move(list));
    }
  }
  // The digest has to be taken before the next line moves the bytes away.
  table.manifestSha_ = sha256Hex(std::string_view(manifestBytes));
  table.manifest_ = std::move(manifestBytes);
  return table;
}

ComponentTable ComponentTable::compiled() {
  if (embeddedComponentTable().empty() || embeddedManifest().empty()) {
    throw StateError("this build carries no workload pack manifest");
  }
  return fromTexts(embeddedComponentTable(), std::string(embeddedManifest()));
}

// A linear search. The pointer refers into this table's vector and must not outlive the table;
// missing() therefore copies the component into its result.
const Component* ComponentTable::find(std::string_view sha) const noexcept {
  for (const Component& c : components_) {
    if (c.sha == sha) return &c;
  }
  return nullptr;
}

const std::vector<std::pair<std::string, std::string>>* ComponentTable::nvidiaFor(
    std::string_view platform) const noexcept {
  for (const auto& [key, list] : nvidia_) {
    if (key == platform) return &list;
  }
  return nullptr;
}

// Accepts the null pointer nvidiaFor() gives for an unknown platform, so the two calls can be
// chained.
std::optional<std::string> nvidiaListSha(const std::vector<std::pair<std::string, std::string>>* list) {
  if (list == nullptr || list->empty()) return std::nullopt;
  // A sorted copy makes the digest, and with it the folder name in nvidiaDir(), independent of the
  // order in which the table lists the files.
  std::vector<std::pair<std::string, std::string>> sorted = *list;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return compareBytes(a.first, b.first) < 0; });
  std::string text;
  for (const auto& [name, sha] : sorted) text += name + " " + sha + "\n";
  return sha256Hex(std::string_view(text));
}

// ---- missing set ----

std::int64_t MissingSet::unpackedBytes() const noexcept {
  std::int64_t sum = 0;
  for (const MissingFile& f : files) sum += f.component.size;
  return sum;
}

std::int64_t MissingSet::downloadBytes() const {
  std::set<std::string> seen;
  std::int64_t sum = 0;
  for (const MissingFile& f : files) {
    // Two files that share a compressed object of 40 bytes add 40 here, not 80, although
    // unpackedBytes() counts the unpacked size of both.
    if (seen.insert(f.component.gzSha).second) sum += f.component.gzSize;
  }
  return sum;
}

// Leaves room for one compressed object beside all unpacked files. Compressed sizes of 300,000,000
// and 100,000,000 with unpacked sizes of 500,000,000 and 200,000,000 give 300,000,000 +
// 700,000,000 + 1,073,741,824 = 2,073,741,824. An empty set still asks for the margin.
std::int64_t MissingSet::neededBytes() const noexcept {
  std::int64_t largest = 0;
  for (const MissingFile& f : files) largest = std::max(largest, f.component.gzSize);
  return largest + unpackedBytes() + (std::int64_t{1} << 30);
}

// ---- store ----

ComponentStore::ComponentStore(fs::path dataDir, ComponentTable table, std::string platform)
    : dataDir_(std::move(dataDir)), table_(std::move(table)), platform_(std::move(platform)) {}

fs::path ComponentStore::root() const { return dataDir_ / "store"; }
fs::path ComponentStore::lockPath() const { return lockPathIn(dataDir_); }
fs::path ComponentStore::lockPathIn(const fs::path& dataDir) { return dataDir / "store" / "lock"; }
fs::path ComponentStore::downloadsDir() const { return root() / "downloads"; }
fs::path ComponentStore::packsDir() const { return root() / "packs"; }
// A different manifest digest leads to a different folder, so the former pack stays beside the new
// one, where carryOver() can take files from it until removeOldVersions() deletes it.
fs::path ComponentStore::packDir() const { return packsDir() / table_.manifestSha().substr(0, 16); }
fs::path ComponentStore::nvidiaRoot() const { return root() / "nvidia"; }

// An answer here implies that nvidiaFor(platform_) is neither null nor empty. missing() and
// verifiedNvidiaDir() rely on that when they dereference the list without a check of their own.
std::optional<fs::path> ComponentStore::nvidiaDir() const {
  const std::optional<std::string> sha = nvidiaListSha(table_.nvidiaFor(platform_));
  if (!sha) return std::nullopt;
  return nvidiaRoot() / sha->substr(0, 16);
}

bool ComponentStore::isEphemeral() const {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return false;
  const fs::path name = dataDir_.lexically_normal().filename();
  // A data folder written with a trailing separator has an empty file name, so the name is then
  // taken from the parent path: /tmp/velkora_x/ gives velkora_x.
  const std::string n = name.empty() ? dataDir_.lexically_normal().parent_path().filename().string() : name.string();
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  return n.rfind("velkora_", 0) == 0 && inside(dataDir_, tmp).has_value();
}

bool ComponentStore::nvidiaPluginOnly() const {
  const auto* list = table_.nvidiaFor(platform_);
  // The empty list needs its own answer, since all_of is true for an empty range.
  if (list == nullptr || list->empty()) return false;
  return std::all_of(list->begin(), list->end(), [](const auto& item) {
    return item.first.find("onnxruntime_providers_cuda") != std::string::npos;
  });
}

// Tries the same relative path in each other pack folder and moves the first entry whose digest
// matches. False means the file has to be obtained some other way. Although const, it changes the
// disk, and the older pack loses the file.
bool ComponentStore::carryOver(const fs::path& path, const std::string& sha) const {
  const fs::path current = packDir();
  const std::optional<fs::path> rel = inside(path, current);
  // Paths outside the current pack folder, such as NVIDIA libraries, have no counterpart in older
  // packs.
  if (!rel) return false;
  const fs::path packs = packsDir();
  if (!pathExists(packs)) return false;
  std::error_code ec;
  fs::directory_iterator it(packs, ec);
  if (ec) return false;
  // The listing is finished before anything moves, because createFolders() below may add the
  // current pack folder to the very directory being read.
  std::vector<fs::path> folders;
  for (const fs::directory_entry& entry : it) {
    std::error_code e2;
    if (!entry.is_directory(e2) || e2) continue;
    if (entry.path().filename() == current.filename()) continue;
    folders.push_back(entry.path());
  }
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / *rel;
    std::error_code e3;
    // Does not follow links: a link in an old pack is skipped, since the rename would move the
    // link and not the content that was hashed.
    const fs::file_status st = fs::symlink_status(candidate, e3);
    if (e3 || !(fs::is_regular_file(st) || fs::is_directory(st))) continue;
    try {
      // A folder is compared by its folder digest, which is how components of kind "tar" are
      // pinned.
      const std::string digest = fs::is_directory(st) ? sha256Dir(candidate) : sha256File(candidate);
      if (digest != sha) continue;
      // The rename needs the target's parent folder, which a new pack may not have yet.
      createFolders(path.parent_path());
      fs::rename(candidate, path);
      return true;
    } catch (const FileSystemError&) {
      // An unreadable candidate or a failed move rules out only this folder; the next one may
      // still hold a good copy.
      continue;
    } catch (const fs::filesystem_error&) {
      continue;
    }
  }
  return false;
}

MissingSet ComponentStore::missing(const std::vector<std::pair<fs::path, std::optional<std::string>>>& files,
                                   bool wantNvidia) const {
  MissingSet out;
  std::set<std::string> judged;
  for (const auto& [path, sha] : files) {
    // The first mention decides: a later entry with the same path text is ignored, even if it
    // carries another digest.
    if (!judged.insert(path.string()).second) continue;
    if (pathExists(path)) continue;
    if (sha && carryOver(path, *sha)) continue;
    // Without a digest there is nothing to look up, so such a path ends in `unlisted`, as does one
    // whose digest the table does not know.
    const Component* c = sha ? table_.find(*sha) : nullptr;
    if (c != nullptr) {
      out.files.push_back({path, *c});
    } else {
      out.unlisted.push_back(path);
    }
  }
  const std::optional<fs::path> nvidia = nvidiaDir();
  // Libraries are only checked when their folder already exists; without it none is reported, even
  // if the caller wants them.
  if (wantNvidia && nvidia && pathExists(*nvidia)) {
    for (const auto& [name, sha] : *table_.nvidiaFor(platform_)) {
      const fs::path p = *nvidia / name;
      // Presence is enough here; the content is checked against the pins by verifiedNvidiaDir().
      if (pathExists(p)) continue;
      if (const Component* c = table_.find(sha)) {
        out.files.push_back({p, *c});
        out.nvidia = true;
      } else {
        out.unlisted.push_back(p);
      }
    }
  }
  return out;
}

fs::path ComponentStore::ensurePack() const {
  const fs::path dir = packDir();
  const fs::path target = dir / "manifest.json";
  if (holdsExactly(target, table_.manifestBytes())) return dir;
  createFolders(dir);
  writeWhole(target, table_.manifestBytes());
  return dir;
}

void ComponentStore::removeAll() const {
  // Taking the lock also creates the store folder when needed, so the listing below finds a root
  // even for a data folder that never held a store.
  std::optional<StoreLock> lock = StoreLock::tryAcquire(lockPath());
  if (!lock) throw FetchBusy();
  std::optional<FileSystemError> failure;
  std::error_code ec;
  fs::directory_iterator it(root(), ec);
  if (ec) failure.emplace("Deletion failed", root().string(), ec.value());
  std::vector<fs::path> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The lock file stays because the lock belongs to the open file, not to its name: if it were
    // deleted, another process could create and lock a new file there while this one still holds
    // the old. Entries are gathered first so that deleting does not disturb the listing.
    if (it->path().filename() != lockPath().filename()) entries.push_back(it->path());
  }
  if (ec && !failure) failure.emplace("Deletion failed", root().string(), ec.value());
  for (const fs::path& entry : entries) {
    std::error_code e2;
    fs::remove_all(entry, e2);
    // Only the first failure is kept, and the loop goes on so that one stuck entry does not save
    // the rest.
    if (e2 && !failure) failure.emplace("Deletion failed", entry.string(), e2.value());
  }
  // Released before the collected failure is thrown. If releasing itself fails, that error reaches
  // the caller instead.
  lock->release();
  if (failure) throw *failure;
}

void ComponentStore::removeOldVersions() const {
  const std::optional<fs::path> nvidia = nvidiaDir();
  const std::pair<fs::path, std::optional<fs::path>> roots[] = {{packsDir(), packDir()}, {nvidiaRoot(), nvidia}};
  for (const auto& [folder, keep] : roots) {
    if (!pathExists(folder)) continue;
    std::error_code ec;
    std::vector<fs::path> old;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      // Links and plain files directly under a root are left alone; only real folders count as
      // versions.
      if (!fs::is_directory(it->symlink_status(e2)) || e2) continue;
      // Without an NVIDIA list `keep` is none, so every folder under nvidiaRoot() is old.
      if (keep && it->path().filename() == keep->filename()) continue;
      old.push_back(it->path());
    }
    for (const fs::path& path : old) {
      std::error_code e3;
      fs::remove_all(path, e3);  // a folder in use stays for the next time
    }
  }
}

std::optional<fs::path> ComponentStore::verifiedNvidiaDir(std::vector<std::string>& problems) const {
  const std::optional<fs::path> dir = nvidiaDir();
  if (!dir) return std::nullopt;
  const auto& list = *table_.nvidiaFor(platform_);
  for (const auto& [name, sha] : list) {
    // All files are checked for presence before the first is hashed, so an incomplete folder costs
    // no reading of large libraries.
    if (!pathExists(*dir / name)) return std::nullopt;
  }
  for (const auto& [name, sha] : list) {
    const fs::path file = *dir / name;
    if (sha256Path(file) == sha) continue;
    problems.push_back("NVIDIA library " + name + " did not match its pin; download it again");
    std::error_code ec;
    // Once deleted, the library is absent for missing(), which can then list it for download
    // again. A failed deletion is ignored, and the answer is none either way.
    fs::remove_all(file, ec);
    return std::nullopt;
  }
  return dir;
}

namespace {

// An entry holding none means the folder was checked and is not usable; no entry means it was not
// checked yet. The mutex guards both the map and the problems.
struct NvidiaCache {
  std::mutex mutex;
  std::map<std::string, std::optional<fs::path>> folders;
  std::vector<std::string> problems;
};

NvidiaCache& nvidiaCache() {
  static NvidiaCache cache;
  return cache;
}

}  // namespace

std::optional<fs::path> verifiedNvidiaDirFor(const BuildConfig& config, const fs::path& dataDir) {
  if (!isSlimBuild(config)) return std::nullopt;
  NvidiaCache& cache = nvidiaCache();
  // Held through the hashing, so a second thread waits for the first answer instead of verifying
  // the same files again. nvidiaProblems() waits on the same mutex.
  std::lock_guard lock(cache.mutex);
  // Normalised so that spellings such as /a/./b and /a/b share one entry.
  const std::string key = dataDir.lexically_normal().string();
  if (auto it = cache.folders.find(key); it != cache.folders.end()) return it->second;
  const ComponentStore store(dataDir, ComponentTable::compiled(), "macos");
  std::optional<fs::path> folder = store.verifiedNvidiaDir(cache.problems);
  // Reached only when the check did not throw; after an exception nothing is remembered and the
  // next call tries again.
  cache.folders.emplace(key, folder);
  return folder;
}

std::vector<std::string> nvidiaProblems() {
  NvidiaCache& cache = nvidiaCache();
  std::lock_guard lock(cache.mutex);
  return cache.problems;
}

std::vector<TargetPair> withCudaStandIns(const std::vector<TargetPair>& pairs) {
  const auto named = [](const TargetPair& p, std::string_view name) {
    return p.backend != nullptr && p.backend->name() == name;
  };
  const auto ort =
      std::find_if(pairs.begin(), pairs.end(), [&](const TargetPair& p) { return named(p, "onnxruntime"); });
  if (ort == pairs.end()) return pairs;
  const bool onCuda = std::any_of(pairs.begin(), pairs.end(), [&](const TargetPair& p) {
    const Value* ep = p.target.options.find("ep");
    // The type is tested before the text is read, so an "ep" that is not a string simply counts as
    // not CUDA.
    return named(p, "onnxruntime") && ep != nullptr && ep->isString() && ep->asString() == "CUDAExecutionProvider";
  });
  if (onCuda) return pairs;
  std::vector<TargetPair> out = pairs;
  // Walks the original pairs while appending to the copy, since growing the vector being walked
  // would invalidate the iteration.
  for (const TargetPair& p : pairs) {
    if (!named(p, "cublaslt")) continue;
    Target cuda;
    cuda.backend = "onnxruntime";
    cuda.key = "cuda-" + p.target.key;
    cuda.role = "gpu";
    cuda.name = p.target.device.model + " (CUDA)";
    cuda.precisions = {"fp16", "fp32", "tf32"};
    cuda.vendor = "nvidia";
    cuda.options = Map{{"ep", "CUDAExecutionProvider"}};
    cuda.device = p.target.device;
    out.push_back(TargetPair{ort->backend, std::move(cuda)});
  }
  return out;
}

std::string componentsUrlFor(const BuildConfig& config) {
  return config.knob("VELKORA_COMPONENTS_URL").value_or(kBuiltInComponentsUrl);
}

// Rounding up keeps a small size from showing as nothing: 1 byte gives "1 MB", 0 gives "0 MB" and
// 999,000,001 gives "1000 MB". Negative input is treated as 0.
std::string formatBytes(std::int64_t bytes) {
  if (bytes < 0) bytes = 0;
  constexpr std::int64_t kMega = 1'000'000;
  if (bytes < 1'000'000'000) return std::to_string(bytes / kMega + (bytes % kMega != 0 ? 1 : 0)) + " MB";
  return pyFixed(static_cast<double>(bytes) / 1e9, 1) + " GB";
}

// ---- plans ----

std::vector<std::pair<fs::path, std::optional<std::string>>> filesForSteps(const std::vector<Step>& steps) {
  // Steps that share a file repeat it here; missing() drops the repeats. Steps without a workload
  // add nothing.
  std::vector<std::pair<fs::path, std::optional<std::string>>> out;
  for (const Step& step : steps) {
    if (step.workload == nullptr) continue;
    for (const PackFile& f : step.workload->files(step.variant)) out.emplace_back(f.path, f.sha256);
  }
  return out;
}

SlimStatus slimStatus(const ComponentStore& store, const RunConfig& config, const Suite& suite,
                      const std::vector<TargetPair>& pairs, bool nvidiaLoadedAtStart) {
  bool wanted = false;
  if (const auto dir = store.nvidiaDir(); dir && !store.nvidiaPluginOnly() && pathExists(*dir)) {
    wanted = std::any_of(pairs.begin(), pairs.end(),
                         [](const TargetPair& p) { return p.backend != nullptr && p.backend->name() == "cublaslt"; });
  }
  SlimStatus status;
  status.plan = plan(config, suite, wanted && !nvidiaLoadedAtStart ? withCudaStandIns(pairs) : pairs);
  // Has to follow the plan, whose steps name the files. The call may also move files over from
  // older packs.
  status.missing = store.missing(filesForSteps(status.plan), wanted);
  // A restart is not asked for while libraries are still to be downloaded: with one missing this
  // is false, and a later call that finds it in place answers true.
  status.restart = wanted && !nvidiaLoadedAtStart && !status.missing.nvidia;
  return status;
}

}  // namespace velkora
