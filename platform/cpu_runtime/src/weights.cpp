// Reading and decoding weights (FORMAT.md, "Weights"). Every size comes from
// the declared shape and encoding; the file's own numbers are only checked
// against it, never trusted.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "internal.hpp"

namespace velkora::cpu_runtime::detail {

// Turns one weight entry of a model into a Weight: float32 values for the six table encodings, raw
// bytes for int32 and int64. loadWeight checks name, encoding and shape first, because the element
// count from the shape fixes the byte size that readBlock then demands of the data and its side
// tables. With those bytes in hand, the case for the encoding expands them into f32. Bad entries
// throw ArgumentError, an unknown encoding UnsupportedError, and file trouble FileSystemError, so
// a caller gets a complete Weight or an exception.
struct EncodingRow {
  WeightEncoding encoding;
  std::string_view name;
};
// Searched by name when loading and by value in weightEncodingName. int32 and int64 are absent
// because loadWeight handles them apart.
constexpr EncodingRow kEncodings[] = {
    {WeightEncoding::Float32, "float32"}, {WeightEncoding::Float16, "float16"}, {WeightEncoding::BFloat16, "bfloat16"},
    {WeightEncoding::Int8, "int8"},       {WeightEncoding::Int4Block, "int4"},  {WeightEncoding::Lut4, "lut4"},
};

namespace {

[[noreturn]] void fail(const std::string& weight, const std::string& what) {
  throw ArgumentError("weight '" + weight + "': " + what);
}

// An absent member and a null one count alike: both give the fallback, or throw if required. A
// member of another type throws even when it is optional.
std::int64_t intMember(const Value& m, std::string_view key, const std::string& weight, std::int64_t fallback,
                       bool required) {
  const Value* v = m.find(key);
  if (!v || v->isNull()) {
    if (required) fail(weight, "missing \"" + std::string(key) + "\"");
    return fallback;
  }
  if (!v->isInt()) fail(weight, "\"" + std::string(key) + "\" must be an integer");
  return v->asInt();
}

// A relative path inside the model folder: no absolute paths, no "..".
std::filesystem::path safeFile(const Value& v, const std::string& weight) {
  if (!v.isString() || v.asString().empty()) fail(weight, "\"file\" must be a non-empty text");
  const std::filesystem::path p(v.asString());
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) fail(weight, "file '" + v.asString() + "' is absolute");
  // Compares whole path components, so "a..b" passes while "a/../b" is refused, although it would
  // end up inside the folder.
  for (const auto& part : p)
    if (part == "..") fail(weight, "file '" + v.asString() + "' leaves the model folder");
  return p;
}

// Reads `expected` bytes of a block {"file"?, "offset", "bytes"}.
std::vector<std::byte> readBlock(const Value& block, const Value& defaultFile, const std::filesystem::path& dir,
                                 std::int64_t expected, const std::string& weight, const std::string& what) {
  if (!block.isMap()) fail(weight, "\"" + what + "\" must be a map");
  const Value* f = block.find("file");
  // The block's own "file" wins over the entry's. A "file" that is present but null does not fall
  // back; safeFile rejects it.
  const std::filesystem::path rel = safeFile(f ? *f : defaultFile, weight);
  const std::int64_t offset = intMember(block, "offset", weight, 0, false);
  const std::int64_t bytes = intMember(block, "bytes", weight, 0, true);
  if (bytes != expected)
    fail(weight, what + " holds " + std::to_string(bytes) + " bytes, its shape needs " + std::to_string(expected));
  // Must come before the casts to unsigned below, where a negative offset would wrap to a huge
  // one.
  if (offset < 0) fail(weight, what + " has a negative offset");
  const std::filesystem::path path = dir / rel;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw FileSystemError("Cannot read weight file of '" + weight + "'", path.string(), ec.value());
  // Subtracts rather than adding offset and bytes, which could overflow; the first test keeps the
  // subtraction from wrapping. With size 100, offset 96 and 8 bytes, 4 < 8 fails.
  if (static_cast<std::uint64_t>(offset) > size || size - static_cast<std::uint64_t>(offset) < static_cast<std::uint64_t>(bytes))
    fail(weight, what + " (offset " + std::to_string(offset) + ", " + std::to_string(bytes) + " bytes) lies outside '" +
                     rel.string() + "' of " + std::to_string(size) + " bytes");
  // Allocated after the range check, so a huge declared shape over a small file fails before it
  // costs memory.
  std::vector<std::byte> out(static_cast<std::size_t>(bytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileSystemError("Cannot open weight file of '" + weight + "'", path.string(), errno);
  in.seekg(offset);
  if (bytes > 0) in.read(reinterpret_cast<char*>(out.data()), bytes);
  if (!in) throw FileSystemError("Cannot read weight file of '" + weight + "'", path.string(), errno);
  return out;
}

// Takes the bytes in the machine's own order. Callers pass multiples of 4, so the division drops
// nothing.
std::vector<float> floatsOf(const std::vector<std::byte>& b) {
  std::vector<float> f(b.size() / 4);
  if (!f.empty()) std::memcpy(f.data(), b.data(), f.size() * 4);
  return f;
}

// For scales, biases and tables, where a single NaN or infinity would spread to all the elements
// that use it.
void requireFinite(const std::vector<float>& v, const std::string& weight, const std::string& what) {
  for (float x : v)
    if (!std::isfinite(x)) fail(weight, what + " holds a value that is not finite");
}

}  // namespace

Weight loadWeight(const Value& entry, const std::filesystem::path& dir, bool keepInt8) {
  if (!entry.isMap()) throw ArgumentError("a weight entry must be a map");
  // The name is settled first because later errors quote it.
  const Value& nameV = entry["name"];
  if (!nameV.isString() || nameV.asString().empty()) throw ArgumentError("a weight without a name");
  Weight w;
  w.info.name = nameV.asString();
  const std::string& name = w.info.name;

  const Value& encV = entry["encoding"];
  if (!encV.isString()) fail(name, "\"encoding\" must be a text");
  const std::string& enc = encV.asString();
  bool integer = false;
  DType intType = DType::Int32;
  bool found = false;
  for (const auto& r : kEncodings)
    if (r.name == enc) {
      w.info.encoding = r.encoding;
      found = true;
    }
  if (!found) {
    // info.encoding keeps its default for these two, so the integer flag has to be tested before
    // the switch on the encoding.
    if (enc == "int32" || enc == "int64") {
      integer = true;
      intType = enc == "int32" ? DType::Int32 : DType::Int64;
    } else {
      throw UnsupportedError("weight '" + name + "': unknown encoding '" + enc + "'");
    }
  }

  const Value& shapeV = entry["shape"];
  if (!shapeV.isList() || shapeV.asList().size() > 8) fail(name, "\"shape\" must be a list of at most 8 integers");
  for (const auto& d : shapeV.asList()) {
    if (!d.isInt() || d.asInt() < 0) fail(name, "\"shape\" must hold integers >= 0");
    w.info.shape.push_back(d.asInt());
  }
  std::int64_t n;
  try {
    // Caught and thrown again so that the error names the weight and its shape.
    n = elementCount(w.info.shape);
  } catch (const ArgumentError&) {
    fail(name, "shape " + shapeText(w.info.shape) + " is too large");
  }
  // At most 2^34 elements, which keeps products such as n * 8 far below the int64 limit.
  if (n > (std::int64_t{1} << 34)) fail(name, "shape " + shapeText(w.info.shape) + " is too large");
  const Value& file = entry["file"];
  auto block = [&](std::string_view key, std::int64_t bytes) {
    const Value* b = entry.find(key);
    if (!b) fail(name, "missing \"" + std::string(key) + "\" block");
    w.info.storedBytes += bytes;
    return readBlock(*b, file, dir, bytes, name, std::string(key));
  };
  // Here the entry itself is the block: its "offset" and "bytes" stand beside "name" and "shape".
  // Side tables have maps of their own, read through block; both add to storedBytes.
  auto dataBlock = [&](std::int64_t bytes) {
    w.info.storedBytes += bytes;
    return readBlock(entry, file, dir, bytes, name, "data");
  };

  if (integer) {
    w.dtype = intType;
    w.raw = dataBlock(n * static_cast<std::int64_t>(dtypeSize(intType)));
    return w;
  }
  w.dtype = DType::Float32;
  const auto count = static_cast<std::size_t>(n);
  switch (w.info.encoding) {
    case WeightEncoding::Float32: {
      w.f32 = floatsOf(dataBlock(n * 4));
      break;
    }
    case WeightEncoding::Float16:
    case WeightEncoding::BFloat16: {
      const auto b = dataBlock(n * 2);
      w.f32.resize(count);
      // The formats differ in how they split the 16 bits: 0x3f80 is 1.0 as bfloat16 but 1.875 as
      // half.
      const bool half = w.info.encoding == WeightEncoding::Float16;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t h;
        std::memcpy(&h, b.data() + 2 * i, 2);
        w.f32[i] = half ? halfToFloat(h) : bfloat16ToFloat(h);
      }
      break;
    }
    case WeightEncoding::Int8: {
      if (w.info.shape.empty()) fail(name, "an int8 weight needs a rank of at least 1");
      const std::int64_t axis = intMember(entry, "axis", name, 0, false);
      if (axis < 0 || axis >= static_cast<std::int64_t>(w.info.shape.size()))
        fail(name, "\"axis\" " + std::to_string(axis) + " is outside the rank " + std::to_string(w.info.shape.size()));
      const std::int64_t channels = w.info.shape[static_cast<std::size_t>(axis)];
      const auto b = dataBlock(n);
      auto scales = floatsOf(block("scales", channels * 4));
      requireFinite(scales, name, "scales");
      // Elements that lie next to each other and share an index along the axis. For shape [2, 3,
      // 4] and axis 1 it is 4, so element 17 gives 17 / 4 % 3 = channel 1.
      std::int64_t inner = 1;
      for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < w.info.shape.size(); ++d) inner *= w.info.shape[d];
      w.f32.resize(count);
      // If an extent is 0, inner or channels may be 0 too, but count is then 0 and nothing is
      // divided.
      for (std::size_t i = 0; i < count; ++i) {
        const auto c = static_cast<std::size_t>((static_cast<std::int64_t>(i) / inner) % channels);
        w.f32[i] = static_cast<float>(static_cast<std::int8_t>(b[i])) * scales[c];
      }
      // The codes are kept beside f32, not instead of it. The scales are moved out here, after the
      // loop above has finished with them.
      if (keepInt8) {
        w.q8.resize(count);
        if (count) std::memcpy(w.q8.data(), b.data(), count);
        w.scales = std::move(scales);
        w.axis = static_cast<int>(axis);
      }
      break;
    }
    case WeightEncoding::Int4Block: {
      if (w.info.shape.empty()) fail(name, "an int4 weight needs a rank of at least 1");
      const std::int64_t blockSize = intMember(entry, "block_size", name, 32, false);
      const std::int64_t last = w.info.shape.back();
      // The test for < 1 comes first so that the remainder never divides by zero. Since blocks
      // divide the last extent, none spans two rows.
      if (blockSize < 1 || last % blockSize != 0)
        fail(name, "block_size " + std::to_string(blockSize) + " does not divide the last extent " + std::to_string(last));
      const std::int64_t blocks = n / blockSize;
      // Two codes to a byte, rounded up: 5 elements take 3 bytes and leave the last high half
      // unused.
      const auto b = dataBlock((n + 1) / 2);
      const auto scales = floatsOf(block("scales", blocks * 4));
      requireFinite(scales, name, "scales");
      std::vector<float> biases;
      if (entry.find("biases")) {
        biases = floatsOf(block("biases", blocks * 4));
        requireFinite(biases, name, "biases");
      }
      w.f32.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        // The even element sits in the low half: byte 0xA3 holds 3, then 10.
        const int q = (static_cast<unsigned>(b[i / 2]) >> (4 * (i % 2))) & 0xf;
        const auto blk = static_cast<std::size_t>(static_cast<std::int64_t>(i) / blockSize);
        // Without biases the codes 0..15 stand for -8..7; with them they stay unsigned. Code 3 at
        // scale 0.5 gives -2.5, or 2.5 with a bias of 1.
        w.f32[i] = biases.empty() ? static_cast<float>(q - 8) * scales[blk]
                                  : static_cast<float>(q) * scales[blk] + biases[blk];
      }
      break;
    }
    case WeightEncoding::Lut4: {
      const Value& perV = entry["lut_per_channel"];
      if (!perV.isNull() && !perV.isBool()) fail(name, "\"lut_per_channel\" must be true or false");
      const bool perChannel = perV.isBool() && perV.asBool();
      if (perChannel && w.info.shape.empty()) fail(name, "a per-channel table needs a rank of at least 1");
      const std::int64_t channels = perChannel ? w.info.shape[0] : 1;
      // Elements per table. With no channels the division is skipped, and the loop below has
      // nothing to do.
      const std::int64_t perRow = perChannel && channels > 0 ? n / channels : n;
      const auto b = dataBlock((n + 1) / 2);
      const auto lut = floatsOf(block("lut", channels * 16 * 4));
      requireFinite(lut, name, "lut");
      w.f32.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned q = (static_cast<unsigned>(b[i / 2]) >> (4 * (i % 2))) & 0xfu;
        const auto c = perChannel ? static_cast<std::size_t>(static_cast<std::int64_t>(i) / perRow) : 0;
        // Tables of 16 floats lie one after another. For shape [3, 10], element 25 belongs to
        // channel 2, and code 5 reads entry 37.
        w.f32[i] = lut[c * 16 + q];
      }
      break;
    }
  }
  return w;
}

}  // namespace velkora::cpu_runtime::detail

namespace velkora::cpu_runtime {

// The view points at a string literal, so it stays valid for the whole run.
std::string_view weightEncodingName(WeightEncoding e) noexcept {
  for (const auto& r : detail::kEncodings)
    if (r.encoding == e) return r.name;
  return "unknown";
}

}  // namespace velkora::cpu_runtime
