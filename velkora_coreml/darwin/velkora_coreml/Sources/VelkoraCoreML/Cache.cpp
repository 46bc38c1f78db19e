// The compiled-model cache (an entry per model digest, checked by its tree
// digest, the system's build and the signature of the source it was compiled
// from) and its per-run memo of tree digests.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "plugin.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/macos/foundation.hpp"

namespace velkora::coreml_plugin {

// --- the per-run memo ------------------------------------------------------

namespace {

// One instance serves the whole process, and its lock guards all the members below. Digests, run
// order and counts have to change under that same lock, since evicting a run touches all of them.
struct Memo {
  std::mutex lock;
  // Keyed by run, folder path and tree signature joined with newlines. A changed file gives
  // another signature, so its old digest is simply not found.
  std::unordered_map<std::string, std::string> digests;
  std::list<std::string> runs;  // least recently used first
  // Per run: hits first, misses second.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
};

Memo& memo() {
  static Memo m;
  return m;
}

// Caller holds the memo's lock.
void memoTouch(Memo& m, const std::string& run) {
  // Removing before appending moves a known run to the recent end without listing it twice. With
  // A, B, C, D held, touching A gives B, C, D, A, and a new E then evicts B.
  m.runs.remove(run);
  m.runs.push_back(run);
  while (m.runs.size() > 4) {
    // The newline belongs to the prefix: without it, evicting run "1" would also drop the digests
    // of run "12".
    const std::string old = m.runs.front() + "\n";
    m.counts.erase(m.runs.front());
    m.runs.pop_front();
    for (auto it = m.digests.begin(); it != m.digests.end();)
      it = it->first.compare(0, old.size(), old) == 0 ? m.digests.erase(it) : std::next(it);
  }
}

// Cuts by length and does not compare the two, so the item has to lie under the root. The leading
// separator stays: root "/a/m" and item "/a/m/x.bin" give "/x.bin". The min keeps substr from
// throwing when the item is the shorter one.
std::string relativePath(const fs::path& root, const fs::path& item) {
  const std::string r = root.string();
  const std::string s = item.string();
  return s.substr(std::min(r.size(), s.size()));
}

}  // namespace

// Describes a tree by metadata alone, without reading contents, which is what makes the memo
// cheaper than hashing. An empty folder gives an empty string; nullopt means the tree cannot be
// described, and callers then leave the memo alone.
std::optional<std::string> treeSignature(const fs::path& folder) {
  auto items = cm::NSFileManager::defaultManager().enumerate(folder);
  if (!items) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& item : *items) {
    if (!item.isRegularFile) continue;
    // One file without its identity or time would make a change there invisible, so the whole
    // signature is given up.
    if (!item.systemNumber || !item.fileNumber || !item.modificationSeconds) return std::nullopt;
    lines.push_back(relativePath(folder, item.url) + "=" + std::to_string(item.fileSize) + " " +
                    pyFloatRepr(*item.modificationSeconds) + " " + std::to_string(*item.systemNumber) + ":" +
                    std::to_string(*item.fileNumber));
  }
  // Sorting makes the text independent of the enumeration order; otherwise an unchanged tree could
  // miss the memo.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Answers from the memo if the run has already hashed this folder in its present state, else
// hashes it and remembers the result. Without a run or a signature it hashes directly and leaves
// the counts as they are.
std::optional<std::string> memoTreeHash(const fs::path& folder, const std::optional<std::string>& run) {
  if (!run || run->empty()) return treeHash(folder);
  const auto s = treeSignature(folder);
  if (!s) return treeHash(folder);
  const std::string key = *run + "\n" + folder.string() + "\n" + *s;
  Memo& m = memo();
  {
    std::lock_guard lock(m.lock);
    memoTouch(m, *run);
    auto it = m.digests.find(key);
    if (it != m.digests.end()) {
      ++m.counts[*run].first;
      return it->second;
    }
    // Counted before the hashing, so a tree that then fails to hash is still a miss. A run's first
    // use of the map entry starts it at zero.
    ++m.counts[*run].second;
  }
  // Hashed outside the lock, so a large model does not hold up other threads. Two threads may
  // therefore hash the same tree at once, each counting a miss.
  auto digest = treeHash(folder);
  if (!digest) return std::nullopt;
  // A tree that changed while it was read may have a digest mixing old and new files. It is
  // returned, but stored only if the signature before and after is the same.
  const auto s2 = treeSignature(folder);
  if (s2 && *s2 == *s) {
    std::lock_guard lock(m.lock);
    m.digests[key] = *digest;
  }
  return digest;
}

// Records a digest the caller has just computed, so the run's next memoTreeHash of the unchanged
// folder is a hit. The counts are left alone.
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
  auto items = cm::NSFileManager::defaultManager().enumerate(folder);
  if (!items) return std::nullopt;
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& item : *items)
    if (item.isRegularFile) files.emplace_back(relativePath(folder, item.url), item.url);
  // Ordered by path relative to the folder, so the digest depends neither on enumeration order nor
  // on where the folder lies.
  std::sort(files.begin(), files.end());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(1 << 16);
  for (const auto& [rel, url] : files) {
    std::ifstream in(url, std::ios::binary);
    if (!in) return std::nullopt;
    EVP_DigestUpdate(ctx.get(), rel.data(), rel.size());
    // The zero byte marks where the name ends. Without it "/ab" holding "c" and "/a" holding "bc"
    // would feed the same bytes.
    EVP_DigestUpdate(ctx.get(), "\0", 1);
    // The last read normally comes up short and sets both eof and fail, so gcount decides what is
    // hashed and only bad() counts as a read error.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xA7 becomes "a7", and the 32 bytes of SHA-256 become 64 characters.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

const std::string& osBuild() {
  static const std::string build = macos::NSProcessInfo::processInfo()->operatingSystemVersionString();
  return build;
}

// The stored file is compared with this text as a whole, so a difference in the tree, the system
// build or the source makes the entry stale.
std::string sidecar(const std::string& tree, const std::string& source) {
  return json(Map{{"tree", tree}, {"os", osBuild()}, {"source", source}});
}

namespace {

// The change time catches a file whose modification time was set back. Nanoseconds are not padded:
// "12.5" is 12 s and 5 ns, which is enough for comparing equal.
std::string fileSignature(const std::string& name, const struct stat& st) {
  const auto time = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return name + "=" + std::to_string(st.st_size) + " " + time(st.st_mtim) + " " + time(st.st_ctim) + " " +
         std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

// A single file gives one entry named ".", a folder one line per regular file. If anything cannot
// be examined the result is nullopt, which compiledModel treats as no cache hit.
std::optional<std::string> sourceSignature(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) return fileSignature(".", st);
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(source, ec), end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    if (::stat(it->path().c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) lines.push_back(fileSignature(it->path().lexically_relative(source).string(), st));
  }
  // An error in opening or advancing turns the iterator into the end one, so the loop just stops.
  // This check tells that from a finished walk.
  if (ec) return std::nullopt;
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The first 16 characters name the entry's folder, so they must all be hex digits; that keeps
// separators and dots out of the path. Letter case is kept as given.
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
  return fs::path(p);
}

}  // namespace

// Returns the model to load, whether it came from the cache, and the temporary folder a compile
// outside the cache left behind (empty otherwise). A failing compile throws through to the caller.
CompiledLocation compiledModel(const Map& variant, const Map& options, bool recompile) {
  const fs::path source = withoutTrailingSeparators(stringMember(variant, "path").value_or(""));
  // Already compiled, so it is used in place. The trimming above matters here: a path ending in a
  // separator has no extension.
  if (source.extension() == ".mlmodelc") return {source, false, {}};
  const Value* sha = variant.find("sha256");
  const auto key = cacheKey(sha ? *sha : Value::null());
  const auto dataDir = stringMember(options, "data_dir");
  auto& files = cm::NSFileManager::defaultManager();

  if (!dataDir || !key) {
    const fs::path compiled = cm::MLModel::compileModelAtURL(source);
    return {compiled, false, compiled.parent_path()};
  }
  const fs::path entry = fs::path(*dataDir) / "coreml_cache" / *key;
  const fs::path model = entry / "model.mlmodelc";
  const fs::path side = entry / "model.mlmodelc.sha256";
  const auto run = stringMember(options, "run");

  // Taken before the compile: a source changed meanwhile is compiled again next time.
  const std::optional<std::string> origin = sourceSignature(source);
  // Without a source signature nothing shows that the entry still matches its source, so it is
  // compiled again.
  if (!recompile && origin && files.fileExistsAtPath(model)) {
    if (auto tree = memoTreeHash(model, run)) {
      if (auto text = files.contentsAtPath(side); text && *text == sidecar(*tree, *origin)) return {model, true, {}};
    }
  }
  try {
    // Both old parts go before the compile. Should the work stop halfway, no sidecar is left to
    // vouch for a model it does not describe. A part that is not there is no failure.
    files.removeItemAtPath(model);
  } catch (const cm::NSErrorException&) {
  }
  try {
    files.removeItemAtPath(side);
  } catch (const cm::NSErrorException&) {
  }
  const fs::path compiled = cm::MLModel::compileModelAtURL(source);
  const fs::path temporary = compiled.parent_path();
  const fs::path partial = entry / "model.partial.mlmodelc";
  {
    // The compile's temporary folder goes once the model has moved, or failed to.
    // The compiled model, the entry's folders and the sidecar come from the
    // layer owner-writable only, whatever the umask.
    ScopeGuard removeTemporary([&temporary] { removeQuietly(temporary); });
    files.createDirectoryAtPath(entry, true);
    try {
      files.removeItemAtPath(partial);
    } catch (const cm::NSErrorException&) {
    }
    // Moved in two steps, since the temporary folder may be on another volume, where a move is a
    // copy. The second step stays within the entry, so the final name does not show a half-copied
    // model.
    files.moveItemAtPath(compiled, partial);
    files.moveItemAtPath(partial, model);
  }
  // The sidecar comes last, once the model is in place and hashed. If hashing fails none is
  // written, and the model is returned all the same.
  if (auto tree = treeHash(model)) {
    try {
      cm::writeAtomically(side, sidecar(*tree, origin.value_or("")));
    } catch (const cm::NSErrorException&) {
      // The model is still usable; the next open rebuilds the entry.
    }
    memoStore(model, run, *tree);
  }
  return {model, false, {}};
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace velkora::coreml_plugin

using namespace velkora;
using namespace velkora::coreml_plugin;

// A null run is looked up as the empty one, which the memo does not record, so it reports zeros,
// as does a run already evicted. Using find keeps a query from adding an entry.
extern "C" char* vk_coreml_memo_counts(const char* run) {
  Memo& m = memo();
  std::lock_guard lock(m.lock);
  auto it = m.counts.find(run ? run : "");
  const auto c = it == m.counts.end() ? std::pair<std::int64_t, std::int64_t>{0, 0} : it->second;
  return kit::heapText(json(Map{{"hits", c.first}, {"misses", c.second}}));
}
