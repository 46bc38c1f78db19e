// The Foundation services of the Core ML surface, answered on Linux: error
// objects, the file manager and atomic text writes. Process information (the
// OS version) and JSON with sorted keys are the Foundation layer's, in
// velkora/macos/foundation.hpp and velkora/macos/json_serialization.hpp.
//
// Thread safety: every function may be called from any thread. The file
// manager's mover hook is process-wide and meant to be set by tests before
// they start work.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkora::coreml {

// An error object: a domain, a code within it and the text shown to users.
struct NSError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;

  // The printable form: Error Domain=<domain> Code=<code> "<description>"
  std::string description() const;
};

// Error domains of this layer.
inline constexpr const char* kCoreMLErrorDomain = "com.velkora.coreml";
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// Codes of kCoreMLErrorDomain.
enum MLModelError : std::int64_t {
  MLModelErrorGeneric = 0,
  MLModelErrorFeatureType = 1,  // an input feature of the wrong kind, type or shape
  MLModelErrorIO = 3,           // a model file that cannot be read or written
  MLModelErrorCompile = 7,      // a model package that does not compile
  MLModelErrorLoad = 8,         // a compiled model that cannot be loaded
  MLModelErrorPrediction = 9,   // a prediction that failed while running
};

// Thrown by every failing operation of this layer; carries its error object.
class NSErrorException : public std::exception {
 public:
  explicit NSErrorException(NSError error) : error_(std::move(error)) {}
  const NSError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return error_.localizedDescription.c_str(); }

 private:
  NSError error_;
};

[[noreturn]] void throwError(const std::string& domain, std::int64_t code, std::string description);

// One item of a recursive enumeration.
struct NSDirectoryItem {
  std::filesystem::path url;
  bool isRegularFile = false;
  std::int64_t fileSize = -1;                 // -1 when unknown
  std::optional<double> modificationSeconds;  // since 1970-01-01 UTC
  std::optional<std::uint64_t> systemNumber;  // device
  std::optional<std::uint64_t> fileNumber;    // inode
};

// The mover is rename(2) unless a test replaces it. It answers 0 or an errno.
using NSMover = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

class NSFileManager {
 public:
  static NSFileManager& defaultManager();

  bool fileExistsAtPath(const std::filesystem::path& p) const;
  // Removes a file or a whole tree; throws NSErrorException (POSIX domain).
  void removeItemAtPath(const std::filesystem::path& p) const;
  void createDirectoryAtPath(const std::filesystem::path& p, bool withIntermediateDirectories) const;
  // Moves an item; the destination must not exist. Across file systems
  // (EXDEV) the item is copied, then the source removed; a failed copy leaves
  // no partial destination behind.
  void moveItemAtPath(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Every item below root, recursively, hidden ones included, symbolic links
  // not followed. None when root cannot be enumerated.
  std::optional<std::vector<NSDirectoryItem>> enumerate(const std::filesystem::path& root) const;
  std::optional<std::string> contentsAtPath(const std::filesystem::path& p) const;

  // Test hook: replaces the mover (an empty function restores rename(2)).
  void setMoverForTesting(NSMover mover);

 private:
  NSFileManager() = default;
  NSMover mover_;
};

// Writes text to <path>.tmp.<pid>.<n> (mode 0644, whatever the umask),
// flushes it and renames it over path.
// Throws NSErrorException on failure and leaves no temporary file.
void writeAtomically(const std::filesystem::path& path, const std::string& text);

}  // namespace velkora::coreml
