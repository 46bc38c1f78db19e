// Files that hold secrets or identities (the install key's seed, the random
// machine identifier): readable by their owner only from the first byte on.
//
// The bytes go to a temporary file of a unique name beside the target,
// created with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600 (so a file or link
// planted under that name is never followed or reused), restricted, flushed
// and renamed over the target (a link at the target is replaced, not
// followed). Callers on any thread; one writer per target at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

// Restricts the open temporary file (descriptor `fd`) to its owner before
// any byte is written; answers none, or why it could not.
using RestrictFileFn = std::function<std::optional<std::string>(int fd)>;

// fchmod to 0600.
std::optional<std::string> restrictToOwner(int fd);

// Writes `bytes` as described above, creating the parent folders first. A
// failing restrict function fails with FileSystemError "<restrictFailure>:
// <its answer>" before anything is written; every failure removes the
// temporary file and throws FileSystemError (whose texts never hold the
// bytes).
void writePrivateFile(const std::filesystem::path& path, std::string_view bytes,
                      const RestrictFileFn& restrict = restrictToOwner,
                      std::string_view restrictFailure = "cannot restrict the file to 0600");

}  // namespace velkora
