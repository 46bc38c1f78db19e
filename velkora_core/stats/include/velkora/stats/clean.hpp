// Cleaning of values before JSON is written, random identifiers, local-time
// stamps and the atomic file write every document of the data folder uses.
//
// All functions run on the calling thread and keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "velkora/formats/ndarray.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// The value as it may be written: map entries whose key begins with "_" are
// dropped at every depth (internal values never reach a file or the worker
// line), NaN and infinite doubles become null, everything else is kept in
// order. Never fails.
Value clean(const Value& value);
// An array as a flat list of its elements in storage order: doubles for the
// float types, integers for the others. A uint64 element above the int64
// range becomes the nearest double instead of wrapping to a negative integer.
// Non-finite doubles become null, as in clean(Value).
Value clean(const NDArray& array);
// Named arrays as a map of cleaned arrays; names beginning with "_" are dropped.
Value clean(const ArrayMap& arrays);

// A random version-4 identifier in the 8-4-4-4-12 lower-case hexadecimal form
// (36 characters), drawn from the operating system's secure random source.
// StateError when that source fails.
std::string uuid4();

// Local time with its UTC offset, to the second: "2026-03-01T14:05:09+01:00"
// (25 characters; a zero offset is written "+00:00").
std::string localTimestamp(std::chrono::system_clock::time_point time);
// Local time as a file-name stamp: "20260301-140509" (15 characters).
std::string fileStamp(std::chrono::system_clock::time_point time);
// The decimal text of n padded on the left with "0" to 2 characters.
std::string two(std::int64_t n);

// Replaces the file at path with text through path + ".tmp" (replaceFile:
// mode 0644, flushed, renamed). Every failure throws FileSystemError; the
// destination then still holds its previous complete content, and a
// temporary this call opened is removed again (one it could not open, such
// as a folder of that name, is left). Takes no lock: one writer per path at a
// time.
void atomicWrite(const std::filesystem::path& path, std::string_view text);

}  // namespace velkora
