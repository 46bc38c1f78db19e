// Files of the data folder: small documents (settings, history, machine
// identity) read only when they are regular files of a sane size, so a FIFO,
// a device or a folder in a document's place never blocks or floods a
// reader; whole files replaced through a temporary; and the modes the system
// creates files and folders with.
//
// Functions keep no state and run on the calling thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkora {

// What the system creates is never writable by group or others, whatever the
// umask allows; a stricter umask still narrows these.
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kFolderMode = 0755;

// Creates the folder and its missing parents with kFolderMode. FileSystemError
// ("Creation failed", the folder that could not be made, or the part that is
// in the way and not a folder).
void createFolders(const std::filesystem::path& folder);

// Replaces the file at `path` with `bytes` through the temporary `tmp` (beside
// it): written with kFileMode (an earlier temporary's wider mode is narrowed),
// flushed to the disk, then renamed over `path`. Every failure throws
// FileSystemError; the destination then still holds its previous content, and
// a temporary this call opened is removed again (one it could not open, such
// as a folder of that name, is left).
void replaceFile(const std::filesystem::path& path, std::string_view bytes, const std::filesystem::path& tmp);

struct SmallFile {
  enum class State {
    missing,   // nothing at the path
    read,      // `bytes` holds the whole file
    unusable,  // something is there that is no readable document; `why` says what
  };
  State state = State::missing;
  std::string bytes;
  std::string why;
};

// The file at `path` when it is a regular file (links followed) of at most
// `maxBytes`. A FIFO is opened without waiting for a writer and never read;
// a dangling link, a folder, a device, a larger file or a read failure is
// `unusable`. Throws nothing but std::bad_alloc.
SmallFile readSmallFile(const std::filesystem::path& path, std::uintmax_t maxBytes);

}  // namespace velkora
