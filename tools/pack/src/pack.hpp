// The workload pack generator: the manifest, model files, inputs, references
// and evaluation sets of the default pack or of the tiny test pack, the
// component objects a download host serves for them, the compiled table the
// application carries, and placing a pack into a data folder's store.
//
// Output depends only on the pack kind and the seed: every number is drawn
// from per-tensor seeded generators, references are float64 with a fixed
// summation order, archives carry no time stamps. The thread count changes
// the time taken, never a byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velkora::pack {

struct PackOptions {
  bool tiny = false;
  int threads = 0;  // 0: every processor
  std::uint64_t seed = 20261221;
  // Only these workloads (all when empty): a development aid, whose pack is
  // not the default pack.
  std::vector<std::string> workloads;
  // Progress lines ("<workload>: ..."); none by default.
  std::function<void(const std::string&)> log;
};

// One pinned file of the pack as the download host serves it.
struct Component {
  std::string path;  // manifest-relative path of the first file with this content
  std::string kind;  // "file" or "tar" (a folder)
  std::string sha;   // file digest, or folder digest for "tar"
  std::int64_t size = 0;  // unpacked bytes (a folder: the sum of its files)
  std::string gzSha;      // set by writeObjects
  std::int64_t gzSize = 0;
};

struct PackResult {
  std::string manifest;       // the bytes of manifest.json
  std::string manifestSha256;
  std::vector<Component> components;  // distinct digests, in manifest order
};

// Writes the whole pack into `folder` (created when missing). A folder that is
// neither empty nor a previous pack (it has no manifest.json) is refused with
// an ArgumentError, so a mistyped path never loses files; in a previous pack
// the workload folders this pack writes are replaced. manifest.json is
// written last, whole, through a temporary file.
PackResult generatePack(const std::filesystem::path& folder, const PackOptions& options);

// Writes one object per component to `objects`/<sha>.gz ("file": gzip of the
// file; "tar": gzip of a ustar archive of the folder) and fills in gzSha and
// gzSize. Objects are made in parallel; each is written by one thread.
void writeObjects(const std::filesystem::path& pack, PackResult& result, const std::filesystem::path& objects,
                  int threads);

// {"components": [...], "nvidia": {}} with each component's keys sorted, on
// one line: the table text the application carries.
std::string componentTable(const PackResult& result);

// The C++ source of velkora/embedded_pack.hpp's functions for this pack
// (components must carry their objects' digests).
std::string embeddedSource(const PackResult& result);

// Places a finished pack into <data>/store as a completed download leaves it:
// <data>/store/packs/<first 16 characters of the manifest digest>/ holding
// the manifest and every file at its manifest path, an empty
// <data>/store/downloads, and no other pack folder (a completed download
// removes older versions; only folders named by 16 hexadecimal digits count
// as pack folders). The pack is copied (hard links where the file system
// allows) into a sibling folder first and renamed into place, replacing an
// earlier folder of the same digest. Returns the pack folder.
std::filesystem::path placePack(const std::filesystem::path& pack, const std::filesystem::path& data);

// generatePack straight into the store (a staging folder renamed into
// place), with placePack's result.
std::filesystem::path placeGenerated(const std::filesystem::path& data, const PackOptions& options);

// The store's pack folder of a manifest digest under a data folder.
std::filesystem::path storePackFolder(const std::filesystem::path& data, const std::string& manifestSha256);

}  // namespace velkora::pack
