// Small file helpers of the network documents (private to the topic).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "velkora/formats/value.hpp"

namespace velkora::network_files {

// Documents of the outbox are a few kilobytes; anything far larger is not
// one of ours and reads as unreadable instead of filling the memory.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;

// The bytes of a regular file (links followed) of at most `limit` bytes;
// none when it is missing, not a regular file, larger or unreadable.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit = kMaxDocumentBytes);

// The JSON object a file holds; none when readSmallFile gives none or the
// text is not a JSON object.
std::optional<Map> readJsonObject(const std::filesystem::path& path);

// Writes the document whole in the single-line Python-compatible form
// (insertion order, ", " and ": ") through path + ".tmp" and a rename,
// creating the folder first. FileSystemError on failure.
void writeDocument(const std::filesystem::path& path, const Value& document);

}  // namespace velkora::network_files
