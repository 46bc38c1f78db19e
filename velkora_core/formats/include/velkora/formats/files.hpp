// Small documents of the data folder (settings, history, machine identity):
// read only when they are regular files of a sane size, so a FIFO, a device
// or a folder in a document's place never blocks or floods a reader.
//
// Functions keep no state and run on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velkora {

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
