/*
 * Encodes messages as prefixed lines of JSON, decodes them again, and names the worker folder and
 * its side files. LineSplitter cuts incoming bytes into lines that decodeWorkerLine can then be
 * given; it holds an unfinished line from one feed to the next until finish.
 */
#include "velkora/measure/protocol.hpp"

#include <exception>

#include "velkora/formats/pyjson.hpp"
#include "velkora/stats/clean.hpp"

namespace velkora {

std::string encodeWorkerLine(const Map& message) {
  std::string line(kWorkerLinePrefix);
  line += compactJson(clean(Value(message)));
  return line;
}

std::optional<Map> decodeWorkerLine(std::string_view line) {
  // Text without the prefix, and below broken JSON or a value that is no map, gives nothing
  // instead of an error.
  if (line.substr(0, kWorkerLinePrefix.size()) != kWorkerLinePrefix) return std::nullopt;
  try {
    Value v = parseJson(line.substr(kWorkerLinePrefix.size()));
    if (!v.isMap()) return std::nullopt;
    return std::move(v.asMap());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void LineSplitter::feed(std::string_view bytes, const LineFn& onLine) {
  for (const char c : bytes) {
    // The flag outlives the call: "a\r" and then "\nb" still gives one line "a" and holds "b".
    if (afterCr_) {
      afterCr_ = false;
      if (c == '\n') continue;  // the LF of a CRLF: the line went out at the CR
    }
    if (c == '\n' || c == '\r') {
      afterCr_ = (c == '\r');
      onLine(std::move(line_));
      // A moved-from string has no guaranteed content, so it is emptied before the next line.
      line_.clear();
    } else {
      line_ += c;
    }
  }
}

void LineSplitter::finish(const LineFn& onLine) {
  afterCr_ = false;
  // Hands out a last line that had no line end; an empty rest is not reported.
  if (!line_.empty()) {
    onLine(std::move(line_));
    line_.clear();
  }
}

std::filesystem::path workerFolder(const std::filesystem::path& dataDir) { return dataDir / "worker"; }

std::string refFileName(std::int64_t pid, std::int64_t counter) {
  return "ref_" + std::to_string(pid) + "_" + std::to_string(counter) + ".npz";
}

std::string rawFileName(std::int64_t pid, std::int64_t counter) {
  return "raw_" + std::to_string(pid) + "_" + std::to_string(counter) + ".npz";
}

}  // namespace velkora
