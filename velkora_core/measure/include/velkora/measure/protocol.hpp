// The worker line protocol shared by the application and the measuring
// worker: one message per line, the byte 0x1E, "VKR", a blank and one compact
// JSON object whose "type" names the message. Also the names of the array
// side files that travel beside the lines.
//
// All functions are pure and thread-safe; LineSplitter objects are used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/formats/value.hpp"

namespace velkora {

// The five bytes every message line starts with.
inline constexpr std::string_view kWorkerLinePrefix = "\x1eVKR ";

// The prefix followed by compactJson of clean(message): keys beginning with
// "_" dropped at every depth, NaN and infinities written as null. No line
// feed; writers append one.
std::string encodeWorkerLine(const Map& message);
// The message of a line (without its line end), or nothing when the line
// lacks the exact prefix or the rest is not a JSON object. Never throws.
std::optional<Map> decodeWorkerLine(std::string_view line);

// Splits a byte stream into lines at LF, CRLF or a lone CR. Bytes are fed in
// chunks as they arrive; a line ends at its CR, and an LF right after a CR
// (in the same chunk or the next) ends nothing.
class LineSplitter {
 public:
  using LineFn = std::function<void(std::string line)>;

  // Calls onLine for every line completed by `bytes`, in order.
  void feed(std::string_view bytes, const LineFn& onLine);
  // The end of the stream: a pending unterminated line is delivered.
  void finish(const LineFn& onLine);
  // Bytes of the unfinished line held so far.
  std::size_t pending() const noexcept { return line_.size(); }

 private:
  std::string line_;
  bool afterCr_ = false;
};

// The folder of the side files: "worker" inside the data folder.
std::filesystem::path workerFolder(const std::filesystem::path& dataDir);
// "ref_<pid>_<counter>.npz": reference outputs written by the executor.
std::string refFileName(std::int64_t pid, std::int64_t counter);
// "raw_<pid>_<counter>.npz": raw outputs written by the worker.
std::string rawFileName(std::int64_t pid, std::int64_t counter);

}  // namespace velkora
