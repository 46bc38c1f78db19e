// The zip archive reader and writer behind .npz files (internal to
// velkora_core). Reads stored and deflated members with zip64 records as
// Python's zipfile writes them; writes stored members only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velkora::zip {

struct Member {
  std::string name;      // as stored (UTF-8 or code page 437 bytes, unconverted)
  bool isFile = true;    // false for directory entries (names ending in "/")
  // The expanded content. For stored members it points into the archive
  // buffer given to readArchive, which must outlive it; otherwise into
  // `expanded`.
  std::span<const std::uint8_t> content;
  std::vector<std::uint8_t> expanded;
};

// Members in central-directory order, each content checked against its CRC-32
// and its declared size. FormatError for anything malformed, encrypted, of an
// unknown method, or whose compressed members together expand beyond
// maxExpandedBytes (checked before anything is expanded).
std::vector<Member> readArchive(std::span<const std::uint8_t> archive, std::uint64_t maxExpandedBytes);

struct NewMember {
  std::string name;  // UTF-8
  std::span<const std::uint8_t> content;
  std::uint32_t permissions = 0644;
  // Bytes of the member after content (so a header and a large body need not
  // be joined first).
  std::span<const std::uint8_t> tail = {};
};

// A stored-only archive with fixed timestamps (1980-01-01 00:00), so equal
// input gives equal bytes. zip64 records are written for sizes and offsets
// that need them, or for every member when forceZip64 is set (as NumPy's
// writer does for its local headers).
std::vector<std::uint8_t> writeArchive(std::span<const NewMember> members, bool forceZip64 = false);

}  // namespace velkora::zip
