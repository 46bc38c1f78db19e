// Compiling a model package into a compiled model folder.
//
// The package's graph is validated in full by the runtime first, then every
// weight is decoded once into the form the runtime runs and written into one
// aligned weights file, so loading the compiled folder never decodes again.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "internal.hpp"
#include "velkora/cpu_runtime/model.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/scope_guard.hpp"

namespace velkora::coreml {

namespace fs = std::filesystem;
namespace cr = velkora::cpu_runtime;

namespace {

// Turns a model package into a folder holding weights.bin, graph.json, program.json and
// metadata.json. buildCompiled parses the graph, has the runtime compile it as the validation
// step, then rewrites the weights through decode and WeightsWriter, so that the graph saved at the
// end points at the new offsets. The runtime's model object supplies the activation, operation
// costs and io descriptions and is not itself saved. The weight helpers rely on that validation
// for encodings, axes and shapes, so they must not run before it. compileModelAtURL wraps the work
// in a fresh temporary folder, which a guard removes if a step throws.
[[noreturn]] void compileError(const std::string& text) { throwError(kCoreMLErrorDomain, MLModelErrorCompile, text); }

// A nested holder such as "scales" or "lut" may name a file of its own; otherwise the weight's
// file is used. A failed open, a failed seek or a short read leaves the stream in a failed state,
// so the one check after the read covers them together. With zero bytes the read is skipped, but a
// file that cannot be opened is still an error.
std::vector<std::byte> readBlock(const fs::path& dir, const Value& holder, const Value& defaultFile, std::int64_t bytes) {
  const Value& f = holder["file"].isString() ? holder["file"] : defaultFile;
  const fs::path p = dir / f.asString();
  std::vector<std::byte> out(static_cast<std::size_t>(bytes));
  std::ifstream in(p, std::ios::binary);
  in.seekg(holder["offset"].asInt());
  if (bytes > 0) in.read(reinterpret_cast<char*>(out.data()), bytes);
  if (!in) compileError("cannot read the weights of \"" + p.filename().string() + "\"");
  return out;
}

std::vector<float> floats(const std::vector<std::byte>& b) {
  // The division drops a tail shorter than one float: 10 bytes give 2 floats. The empty case skips
  // memcpy, since an empty vector's data may be null.
  std::vector<float> f(b.size() / 4);
  if (!f.empty()) std::memcpy(f.data(), b.data(), f.size() * 4);
  return f;
}

std::int64_t intOr(const Value& v, std::int64_t dflt) { return v.isInt() ? v.asInt() : dflt; }

// Decodes one weight (already validated by the runtime) into float32.
std::vector<float> decode(const fs::path& dir, const Value& w, std::int64_t n) {
  const std::string& enc = w["encoding"].asString();
  const Value& file = w["file"];
  std::vector<float> out(static_cast<std::size_t>(n));
  const auto count = static_cast<std::size_t>(n);
  if (enc == "float32") return floats(readBlock(dir, w, file, n * 4));
  if (enc == "float16" || enc == "bfloat16") {
    const auto b = readBlock(dir, w, file, n * 2);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t h;
      std::memcpy(&h, b.data() + 2 * i, 2);
      out[i] = enc == "float16" ? cr::halfToFloat(h) : cr::bfloat16ToFloat(h);
    }
    return out;
  }
  std::vector<std::int64_t> shape;
  for (const auto& d : w["shape"].asList()) shape.push_back(d.asInt());
  if (enc == "int8") {
    const std::int64_t axis = intOr(w["axis"], 0);
    const std::int64_t channels = shape[static_cast<std::size_t>(axis)];
    const auto b = readBlock(dir, w, file, n);
    const auto scales = floats(readBlock(dir, w["scales"], file, channels * 4));
    // `inner` counts the consecutive elements that share one channel index, the product of the
    // dimensions after `axis`. For shape {2, 3, 4} and axis 1 it is 4, so element 17 gives 17 / 4
    // = 4 and 4 % 3 = 1, which picks scale 1.
    std::int64_t inner = 1;
    for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
    for (std::size_t i = 0; i < count; ++i) {
      const auto c = static_cast<std::size_t>((static_cast<std::int64_t>(i) / inner) % channels);
      // The cast to int8_t restores the sign: the byte 0xFF counts as -1, not 255.
      out[i] = static_cast<float>(static_cast<std::int8_t>(b[i])) * scales[c];
    }
    return out;
  }
  if (enc == "int4") {
    const std::int64_t blockSize = intOr(w["block_size"], 32);
    // Blocks run over the flat element order, not along an axis of the shape. With 64 elements and
    // the default block size of 32 there are 2 scales, and element 40 uses scale 1.
    const std::int64_t blocks = n / blockSize;
    // Two values share a byte, so the count is rounded up: 5 elements take 3 bytes.
    const auto b = readBlock(dir, w, file, (n + 1) / 2);
    const auto scales = floats(readBlock(dir, w["scales"], file, blocks * 4));
    std::vector<float> biases;
    if (w.contains("biases")) biases = floats(readBlock(dir, w["biases"], file, blocks * 4));
    for (std::size_t i = 0; i < count; ++i) {
      // Even elements sit in the low half of a byte and odd ones in the high half: 0xA3 yields 3
      // first, then 10.
      const int q = (static_cast<unsigned>(b[i / 2]) >> (4 * (i % 2))) & 0xf;
      const auto blk = static_cast<std::size_t>(static_cast<std::int64_t>(i) / blockSize);
      // Without biases the stored value is centred on 8, so 0 to 15 stands for -8 to 7; with
      // biases it stays unsigned and the block's bias shifts it. For q = 3 and scale 0.5 the
      // result is -2.5 without biases, and 2.5 with a bias of 1.0.
      out[i] = biases.empty() ? static_cast<float>(q - 8) * scales[blk] : static_cast<float>(q) * scales[blk] + biases[blk];
    }
    return out;
  }
  if (enc == "lut4") {
    const bool perChannel = w["lut_per_channel"].isBool() && w["lut_per_channel"].asBool();
    const std::int64_t channels = perChannel ? shape[0] : 1;
    // Elements per first-axis index, with a guard against dividing by zero channels. For shape {4,
    // 8} it is 8, so element 19 uses table 2, whose 16 entries start at lut[32].
    const std::int64_t perRow = perChannel && channels > 0 ? n / channels : n;
    const auto b = readBlock(dir, w, file, (n + 1) / 2);
    const auto lut = floats(readBlock(dir, w["lut"], file, channels * 16 * 4));
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned q = (static_cast<unsigned>(b[i / 2]) >> (4 * (i % 2))) & 0xfu;
      const auto c = perChannel ? static_cast<std::size_t>(static_cast<std::int64_t>(i) / perRow) : 0;
      out[i] = lut[c * 16 + q];
    }
    return out;
  }
  // Integer weights would end here too; buildCompiled copies int32 and int64 itself and does not
  // send them to decode.
  compileError("weight \"" + w["name"].asString() + "\": unknown encoding \"" + enc + "\"");
}

// The operator that stands for a weight in the program: decompression of a
// compressed weight is done at compile time, like any constant.
const char* weightOperator(const std::string& encoding) {
  if (encoding == "int8") return "constexpr_affine_dequantize";
  if (encoding == "int4") return "constexpr_blockwise_shift_scale";
  if (encoding == "lut4") return "constexpr_lut_to_dense";
  return "const";
}

// Writes one growing file and keeps its own count of the position in offset_, so anything written
// to out_ must also advance offset_. A write that fails in append leaves its mark on the stream
// and is reported by close(), so the returned blocks count as written only once close() has come
// back.
class WeightsWriter {
 public:
  explicit WeightsWriter(const fs::path& p) : out_(p, std::ios::binary), path_(p) {
    if (!out_) throwError(kCoreMLErrorDomain, MLModelErrorIO, "cannot write \"" + p.string() + "\"");
  }
  // Appends bytes at a 64-byte boundary; answers {"offset", "bytes"}.
  Map append(const void* data, std::size_t bytes) {
    static const char zeros[64] = {};
    // The outer remainder turns 64 into 0 when the position is already aligned. At offset 100 the
    // padding is 28 and the block starts at 128; at offset 128 there is none.
    const std::int64_t pad = (64 - offset_ % 64) % 64;
    out_.write(zeros, pad);
    offset_ += pad;
    // Taken after the padding and before the data moves offset_, so the recorded offset is where
    // the data begins.
    Map block{{"offset", offset_}, {"bytes", static_cast<std::int64_t>(bytes)}};
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    offset_ += static_cast<std::int64_t>(bytes);
    return block;
  }
  void close() {
    out_.close();
    if (!out_) throwError(kCoreMLErrorDomain, MLModelErrorIO, "cannot write \"" + path_.string() + "\"");
  }

 private:
  std::ofstream out_;
  fs::path path_;
  std::int64_t offset_ = 0;
};

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  // Closing flushes the buffered text, so a full disk may show up only now; the check has to come
  // after it.
  out.close();
  if (!out) throwError(kCoreMLErrorDomain, MLModelErrorIO, "cannot write \"" + p.string() + "\"");
}

// Name and shape come from the runtime, but the type comes from what the package declared, which
// undoes the change made by takeDeclared. An output declared float64 is float32 in the saved
// graph.json and float64 in metadata.json. Without a declaration the runtime's own type name is
// used.
List ioList(const std::vector<cr::IoDesc>& descs, const Map& declared) {
  List l;
  for (const auto& d : descs) {
    List shape;
    for (auto e : d.shape) shape.push_back(Value(e));
    const Value* decl = declared.find(d.name);
    const std::string dtype = decl ? decl->asString() : std::string(cr::dtypeName(d.dtype));
    l.push_back(Map{{"name", d.name}, {"dtype", dtype}, {"shape", Value(std::move(shape))}});
  }
  return l;
}

// Takes "float64" declarations out of an io list (the runtime computes them
// in float32) and remembers every declared type by name.
void takeDeclared(Value& list, Map& declared) {
  // Malformed lists and items are passed over without an error; judging the graph is left to
  // compileModel.
  if (!list.isList()) return;
  for (auto& item : list.asList()) {
    if (!item.isMap() || !item["name"].isString()) continue;
    const Value& dt = item["dtype"];
    // A missing type is recorded as float32, so the item still gets a declared type.
    std::string type = dt.isString() ? dt.asString() : "float32";
    declared.set(item["name"].asString(), type);
    if (type == "float64") item["dtype"] = "float32";
  }
}

void buildCompiled(const fs::path& pkg, const fs::path& out) {
  const fs::path graphPath = pkg / "graph.json";
  auto text = NSFileManager::defaultManager().contentsAtPath(graphPath);
  std::error_code ec;
  if (!fs::is_directory(pkg, ec) || !text)
    compileError("\"" + pkg.filename().string() + "\" is not a model package: it holds no readable graph.json");
  Value graph;
  try {
    graph = parseJson(*text);
  } catch (const Error& e) {
    compileError("graph.json of \"" + pkg.filename().string() + "\" is not valid JSON: " + e.message());
  }
  if (!graph.isMap()) compileError("graph.json of \"" + pkg.filename().string() + "\" is not a JSON object");

  Map declaredIn, declaredOut;
  // Both calls edit the graph in place and must come before compileModel, which would otherwise
  // see the float64 declarations. The same edited graph is what gets saved.
  takeDeclared(graph["inputs"], declaredIn);
  takeDeclared(graph["outputs"], declaredOut);

  std::shared_ptr<const cr::CompiledModel> model;
  try {
    // Runs before `out` is created, so a rejected graph leaves no compiled folder behind, and the
    // weight loop below can read encodings, shapes and axes without checking them again.
    model = cr::compileModel(graph, pkg);
  } catch (const Error& e) {
    compileError("cannot compile \"" + pkg.filename().string() + "\": " + e.message());
  }

  const bool keepInt8 = model->activation() == cr::Activation::Int8;
  // mkdir makes a single level and fails if the folder exists, so the parent must be there and an
  // existing compiled folder is not written into. errno is saved at once because building the
  // message could change it.
  if (::mkdir(out.c_str(), kFolderMode) != 0) {
    const int err = errno;
    throwError(kPOSIXErrorDomain, err, "cannot create \"" + out.string() + "\": " + std::strerror(err));
  }
  WeightsWriter weights(out / "weights.bin");
  List program;
  List newWeights;
  for (const auto& w : graph["weights"].asList()) {
    const std::string& enc = w["encoding"].asString();
    // An empty shape leaves n at 1, a scalar; a zero dimension makes it 0 and the weight an empty
    // block.
    std::int64_t n = 1;
    for (const auto& d : w["shape"].asList()) n *= d.asInt();
    Map entry{{"name", w["name"]}, {"encoding", enc}, {"shape", w["shape"]}, {"file", "weights.bin"}};
    Map data;
    // Integer weights are copied byte for byte because float32 cannot hold them all: 16777217
    // would come back as 16777216.
    if (enc == "int32" || enc == "int64") {
      const auto raw = readBlock(pkg, w, w["file"], n * (enc == "int32" ? 4 : 8));
      data = weights.append(raw.data(), raw.size());
    } else if (enc == "int8" && keepInt8) {
      // int8 kernels run on the stored values: keep them with their scales.
      const std::int64_t axis = intOr(w["axis"], 0);
      const std::int64_t channels = w["shape"].asList()[static_cast<std::size_t>(axis)].asInt();
      const auto raw = readBlock(pkg, w, w["file"], n);
      const auto scales = readBlock(pkg, w["scales"], w["file"], channels * 4);
      data = weights.append(raw.data(), raw.size());
      // The axis is written out even where the package left it to the default 0. The scales block
      // names no file of its own, so the entry's "file" has to cover it.
      entry.set("axis", axis);
      entry.set("scales", Value(weights.append(scales.data(), scales.size())));
    } else {
      const auto decoded = decode(pkg, w, n);
      // The stored bytes no longer match the package's encoding, so the entry must say float32. An
      // int8 weight takes this path too when the activation is not Int8, and 1000 elements then
      // grow from 1000 to 4000 bytes.
      entry.set("encoding", "float32");
      data = weights.append(decoded.data(), decoded.size() * 4);
    }
    entry.set("offset", data.at("offset"));
    entry.set("bytes", data.at("bytes"));
    newWeights.push_back(Value(std::move(entry)));
    // `enc` is still the package's encoding, so the program tells a compressed weight from a plain
    // one even where it is now stored as float32. With "runs" false and a null cost, the compute
    // plan answers neither a device nor a cost for it.
    program.push_back(Map{{"op", weightOperator(enc)}, {"name", w["name"]}, {"runs", false}, {"cost", nullptr}});
  }
  weights.close();
  // Replaced only after the loop, which holds references into the old list.
  graph["weights"] = Value(std::move(newWeights));

  double totalFlops = 0, totalBytes = 0;
  // The totals need a pass of their own, since an operation's cost is its share of the sum.
  for (const auto& op : model->operations()) {
    totalFlops += op.flops;
    totalBytes += op.bytes;
  }
  for (const auto& op : model->operations()) {
    if (op.int8Kernel)  // the input is quantised before the int8 kernel runs
      program.push_back(Map{{"op", "quantize"}, {"name", op.name + ".quantize"}, {"runs", true}, {"cost", nullptr}});
    // Shares are by flops, or by bytes when no flops are counted, or 0 when both totals are 0.
    // Flops of 30 and 10 give costs of 0.75 and 0.25; an operation without flops beside them costs
    // 0, however many bytes it moves.
    const double cost = totalFlops > 0 ? op.flops / totalFlops : totalBytes > 0 ? op.bytes / totalBytes : 0.0;
    program.push_back(Map{{"op", op.op}, {"name", op.name}, {"runs", true}, {"cost", cost}});
  }

  writeText(out / "graph.json", compactJson(graph));
  writeText(out / "program.json", compactJson(Map{{"operations", Value(std::move(program))}}));
  writeText(out / "metadata.json",
            compactJson(Map{{"format", detail::kCompiledFormat},
                            {"version", detail::kCompiledVersion},
                            {"activation", std::string(cr::activationName(model->activation()))},
                            {"inputs", ioList(model->inputs(), declaredIn)},
                            {"outputs", ioList(model->outputs(), declaredOut)}}));
}

// Narrows every file below `root` to kFileMode: the files above are
// written through streams, which take what the umask allows.
void ownerWritableOnly(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat does not follow links, so a link's target outside the folder is left alone. Folders
    // are skipped as well.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // chmod runs only when a bit outside kFileMode is set, and the new mode is the overlap of
    // both. If kFileMode were 0644, a 0664 file would become 0644 and a 0600 file would stay as it
    // is, so permissions are not widened.
    if ((st.st_mode & 07777 & ~kFileMode) != 0 && ::chmod(it->path().c_str(), st.st_mode & kFileMode) != 0) {
      const int err = errno;
      throwError(kPOSIXErrorDomain, err,
                 "cannot set the mode of \"" + it->path().string() + "\": " + std::strerror(err));
    }
  }
  // A listing error ends the loop as if the tree were finished; this check tells the two apart.
  if (ec) throwError(kPOSIXErrorDomain, ec.value(), "cannot list \"" + root.string() + "\": " + ec.message());
}

}  // namespace

fs::path MLModel::compileModelAtURL(const fs::path& modelURL) {
  std::string tmpl = (fs::temp_directory_path() / "velkora-mlc-XXXXXX").string();
  // mkdtemp replaces the X characters inside `tmpl`, so the path may be built from it only after
  // this call.
  if (!::mkdtemp(tmpl.data())) throwError(kPOSIXErrorDomain, errno, "cannot create a temporary folder: " + std::string(std::strerror(errno)));
  const fs::path tmp(tmpl);
  // A path with a trailing slash has an empty filename, so the name is taken one level up:
  // "a/Net.mlpackage/" gives Net.mlmodelc.
  fs::path name = modelURL.filename().empty() ? modelURL.parent_path().filename() : modelURL.filename();
  const fs::path out = tmp / name.replace_extension(".mlmodelc");
  // Armed before the build so that a throw from the steps below clears the whole temporary folder.
  // The error_code form keeps the cleanup from throwing while another exception is in flight.
  ScopeGuard removeTemporary([&tmp] {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  });
  buildCompiled(modelURL, out);
  // Still inside the private temporary folder: whoever moves the compiled
  // model on finds nothing in it that group or others may write.
  ownerWritableOnly(out);
  // From here the caller owns the result, including the temporary folder that encloses it.
  removeTemporary.dismiss();
  return out;
}

}  // namespace velkora::coreml
