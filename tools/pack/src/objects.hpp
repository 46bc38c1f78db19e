// The component objects a download host serves: gzip streams of single files
// and gzip-compressed ustar archives of folders, both byte-identical for
// identical content (no time stamps, no owner names, fixed gzip header).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::pack {

// Writes the gzip stream of `source` (a file) to `target`; returns the bytes
// written. FileSystemError when either side fails.
std::int64_t gzipFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes a gzip-compressed ustar archive of every file under `folder`
// (packageFiles order; regular files only, mode 0644, owner 0, time 0) to
// `target`; returns the bytes written. Paths longer than the ustar fields
// allow are an ArgumentError.
std::int64_t gzipTarFolder(const std::filesystem::path& folder, const std::filesystem::path& target);

// The 512-byte ustar header of one regular file.
std::vector<std::uint8_t> ustarHeader(std::string_view path, std::uint64_t size);

}  // namespace velkora::pack
