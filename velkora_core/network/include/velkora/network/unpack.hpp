// Unpacking a downloaded component: the gzip stream of a "file" object and
// the system's own streaming ustar reader for a "tar" object (a folder),
// each capped at what the component's pinned size allows, and the placing of
// the result once it matches its pin.
//
// Archives are trusted only as far as their digests: an entry path is
// normalised component by component and must stay inside the destination
// ("../x", "a/../../x" and "/x" are refused, "a/../b" is "b"); links, pax and
// GNU headers are refused; names must be UTF-8. Nothing holds a whole object
// in memory. One object per call; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velkora/formats/errors.hpp"
#include "velkora/store/components.hpp"

namespace velkora {

// A malformed gzip stream or tar archive. Text: the message.
class ArchiveError : public Error {
 public:
  explicit ArchiveError(std::string message) : Error(message, message) {}
  const char* className() const noexcept override { return "ArchiveError"; }
};

using ByteSink = std::function<void(std::string_view)>;

// One gzip stream (members one after another are read as one), fed in
// pieces of any size; decoded bytes go to the sink as they come.
class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // ArchiveError with zlib's text for a malformed stream.
  void feed(std::string_view compressed, const ByteSink& sink);
  // ArchiveError "truncated gzip stream" when the stream did not end.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The ustar reader over decoded bytes fed in pieces of any size. Entries are
// regular files (type "0" or NUL) and folders ("5"); the root folder is
// created first. At most `maxDataBytes` of file data and the headers and
// padding such data needs; the reading stops at the end block.
class TarExtractor {
 public:
  TarExtractor(std::filesystem::path root, std::int64_t maxDataBytes);
  ~TarExtractor();
  TarExtractor(const TarExtractor&) = delete;
  TarExtractor& operator=(const TarExtractor&) = delete;

  // ArchiveError for a malformed archive; FileSystemError when writing fails.
  void write(std::string_view decoded);
  // ArchiveError "truncated tar" when an entry or the end block is missing.
  void finish();
  // The end block was read; later bytes are ignored.
  bool ended() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The gzip-compressed ustar archive at `archive` unpacked into `folder`.
// ArchiveError for a malformed stream or archive; FileSystemError when
// reading or writing fails.
void extractTarGz(const std::filesystem::path& archive, const std::filesystem::path& folder, std::int64_t maxDataBytes);

// The gzip stream at `compressed` decoded into the file `target`, at most
// `maxBytes` bytes (ArchiveError beyond). FileSystemError on file failures.
void gunzipFile(const std::filesystem::path& compressed, const std::filesystem::path& target, std::int64_t maxBytes);

// Unpacks the downloaded object `part` for one missing file: into
// destination + ".unpack" (an old one removed first), checked against the
// component's pin, then renamed over the destination. FetchCorrupt for a
// malformed object ("<part name>: <why>" for a tar, "<destination name>:
// <why>" for a file) or a pin mismatch ("<destination name>: the unpacked
// file did not match its pin."); FetchNoSpace "The disk filled up while
// unpacking." for a full disk; other failures pass on. The temporary result
// never outlives a failure.
void unpackComponent(const std::filesystem::path& part, const MissingFile& file);

}  // namespace velkora
