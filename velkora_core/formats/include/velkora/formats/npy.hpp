// NumPy array files: .npy (one array) and .npz (a zip archive of .npy members,
// one per named array).
//
// The reader accepts what NumPy writes: format versions 1.0, 2.0 and 3.0,
// little-endian or byte-order-free types, C order, and .npz members stored or
// deflated (np.savez and np.savez_compressed, zip64 headers included). The
// writer produces version 1.0 .npy bytes laid out exactly as NumPy lays them
// out, in .npz archives of stored members.
//
// Reader faults of the .npy header raise NpyFormatError; a buffer that ends
// inside the preamble or the header raises RangeError; an extent that is not an
// integer or a malformed version 3.0 header raises FormatError; an archive
// that cannot be decoded (bad structure, bad CRC, an expanded size beyond the
// cap) raises FormatError. A failed read returns nothing partial.
//
// All functions are stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkora/formats/ndarray.hpp"

namespace velkora {

using Bytes = std::vector<std::uint8_t>;

// Named arrays in insertion order. Setting an existing key replaces its array
// in place (the key keeps its position).
class ArrayMap {
 public:
  using Entry = std::pair<std::string, NDArray>;

  ArrayMap() = default;
  ArrayMap(std::initializer_list<Entry> entries);

  void set(std::string key, NDArray array);
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // nullptr when absent.
  const NDArray* find(std::string_view key) const noexcept;
  // ArgumentError naming the key when absent.
  const NDArray& at(std::string_view key) const;
  bool erase(std::string_view key);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::vector<std::string> keys() const;
  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Limits of the .npz reader.
struct NpzLimits {
  // Cap on the sum of the expanded sizes of an archive's compressed members;
  // larger archives are refused before anything is expanded. Stored members
  // do not count: they are already in memory.
  std::uint64_t maxExpandedBytes = std::uint64_t{4} << 30;  // 4 GiB
};

// One .npy file. The array owns fresh storage (the bytes are copied out), so
// the buffer may be dropped afterwards. Bytes after the data are ignored.
NDArray decodeNpy(std::span<const std::uint8_t> bytes);
// Version 1.0 bytes of the array (version 2.0 only when the header would not
// fit version 1.0's 16-bit length, which takes a rank in the thousands).
Bytes encodeNpy(const NDArray& array);

// Every file member of the archive, in archive order; the key is the member
// name less a trailing ".npy"; directories are skipped; a later member with the
// same key replaces the earlier array in place.
ArrayMap decodeNpz(std::span<const std::uint8_t> zipBytes, const NpzLimits& limits = {});
// Reads the whole file, then decodeNpz. FileSystemError when it cannot be read.
ArrayMap readNpz(const std::filesystem::path& path, const NpzLimits& limits = {});

// The archive writeNpz writes: one stored member key + ".npy" per entry, in
// order, permissions 0644, UTF-8 names, fixed timestamps (the same arrays give
// the same bytes). zip64 records are written where sizes or offsets need them.
Bytes encodeNpz(const ArrayMap& arrays);
// Writes encodeNpz to path + ".tmp", flushes it to disk and renames it over
// path, so readers see the old file or the complete new one. FileSystemError on
// failure; an existing file at path is then untouched.
void writeNpz(const std::filesystem::path& path, const ArrayMap& arrays);

}  // namespace velkora
