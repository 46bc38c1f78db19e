// Verification of the workload pack before a run: every file the planned
// steps need exists and matches its SHA-256 pin, and the manifest is one this
// build knows.
#pragma once

#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velkora/definitions/planner.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// One row of the pinned manifest table: a suite version and the SHA-256 of
// its released manifest (64 lower-case hexadecimal characters).
struct PinnedManifest {
  std::string_view version;
  std::string_view sha256;
};

// The pinned manifests compiled into this build (static storage).
std::span<const PinnedManifest> pinnedManifests() noexcept;

// A planned (workload, variant) pair; the same pair may occur several times.
struct VerifyPair {
  std::string workloadId;
  Variant variant;
};
// One pair per step, in plan order.
std::vector<VerifyPair> verifyPairs(const std::vector<Step>& steps);

// {"verified", "manifest" ("pinned", "modified" or "not pinned"),
// "manifest_sha256", "files_checked", "mismatched" [{"path", "why"}],
// "unhashed" [paths relative to the pack folder]}. Missing files and wrong
// digests are results; a read failure while hashing throws (FileSystemError),
// an unknown workload id throws StateError. Reads only the suite and the file
// system.
Map verifyFiles(const Suite& suite, const std::vector<VerifyPair>& pairs);
Map verifyFiles(const Suite& suite, const std::vector<VerifyPair>& pairs, std::span<const PinnedManifest> pins);

// verifyFiles on a thread of its own over copies of its arguments; the
// future answers the map or rethrows its error. Destroying the future waits
// for the thread.
std::future<Map> startVerification(Suite suite, std::vector<VerifyPair> pairs);

}  // namespace velkora
