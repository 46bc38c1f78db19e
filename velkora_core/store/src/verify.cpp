#include "velkora/store/verify.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "velkora/formats/hashing.hpp"
#include "velkora/store/embedded_pack.hpp"

namespace velkora {
namespace fs = std::filesystem;
namespace {

// The released manifests of this project's workload packs, one row per suite
// version. Suite 3.3.0 is the pack compiled into this build (its digest comes
// from the generated embedded table); a version without a row is "not pinned".
const std::array<PinnedManifest, 1>& releasedManifests() noexcept {
  static const std::array<PinnedManifest, 1> pins{{{"3.3.0", embeddedManifestSha256()}}};
  return pins;
}

// Nothing at the path, links followed: a dangling link counts as missing.
bool missing(const fs::path& path) {
  std::error_code ec;
  return !fs::exists(fs::status(path, ec));
}

std::string relativeToPack(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return relative.empty() ? path.string() : relative.string();
}

}  // namespace

std::span<const PinnedManifest> pinnedManifests() noexcept { return releasedManifests(); }

std::vector<VerifyPair> verifyPairs(const std::vector<Step>& steps) {
  std::vector<VerifyPair> pairs;
  pairs.reserve(steps.size());
  for (const Step& step : steps) {
    if (step.workload != nullptr) pairs.push_back({step.workload->id, step.variant});
  }
  return pairs;
}

Map verifyFiles(const Suite& suite, const std::vector<VerifyPair>& pairs) {
  return verifyFiles(suite, pairs, pinnedManifests());
}

Map verifyFiles(const Suite& suite, const std::vector<VerifyPair>& pairs, std::span<const PinnedManifest> pins) {
  std::unordered_set<std::string> seen;
  List mismatched;
  List unhashed;
  for (const VerifyPair& pair : pairs) {
    const Workload& workload = suite.get(pair.workloadId);
    for (const PackFile& file : workload.files(pair.variant)) {
      if (file.path.empty() || !seen.insert(file.path.string()).second) continue;
      if (missing(file.path)) {
        mismatched.emplace_back(Map{{"path", file.path.string()}, {"why", "missing"}});
      } else if (file.sha256 && !file.sha256->empty()) {
        // Pins are lower-case hexadecimal; any other spelling is a mismatch.
        if (sha256Path(file.path) != *file.sha256) {
          mismatched.emplace_back(Map{{"path", file.path.string()}, {"why", "hash mismatch"}});
        }
      } else {
        unhashed.emplace_back(relativeToPack(file.path, suite.folder));
      }
    }
  }

  std::string manifest = "not pinned";
  for (const PinnedManifest& pin : pins) {
    if (pin.version != suite.version) continue;
    manifest = pin.sha256 == suite.manifestDigest ? "pinned" : "modified";
    break;
  }
  const bool verified = manifest == "pinned" && mismatched.empty() && unhashed.empty() && !seen.empty();
  return Map{
      {"verified", verified},
      {"manifest", manifest},
      {"manifest_sha256", suite.manifestDigest},
      {"files_checked", static_cast<std::int64_t>(seen.size())},
      {"mismatched", std::move(mismatched)},
      {"unhashed", std::move(unhashed)},
  };
}

std::future<Map> startVerification(Suite suite, std::vector<VerifyPair> pairs) {
  // The thread owns its copies; std::async keeps any error in the future.
  return std::async(std::launch::async, [suite = std::move(suite), pairs = std::move(pairs)]() {
    return verifyFiles(suite, pairs);
  });
}

}  // namespace velkora
