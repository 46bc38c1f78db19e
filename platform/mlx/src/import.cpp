// Importing exported functions from ".mlxfn" archives and calling them.
//
// The runtime compiles a graph from weight files in a folder, so the
// archive's members are written into a private scratch folder (mode 0700,
// removed again before importFunction returns); the compiled model keeps its
// decoded weights in memory.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "internal.hpp"
#include "velkora/cpu_runtime/model.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/zip.hpp"

namespace velkora::mlx {

namespace fs = std::filesystem;
namespace rt = velkora::cpu_runtime;
using detail::Layout;

// Turns an exported-function archive into a callable whose results are lazy arrays. Importing runs
// in one direction: read the file, unpack it under a size limit, check the member names, parse the
// graph, write the other members to a scratch folder and compile there. What remains is this
// state: the compiled model, with its inputs and outputs translated to this layer's types. A call
// checks its arguments against that state and hands the model to a primitive, and the model runs
// only when the resulting arrays are evaluated.
struct ImportedFunction::State {
  std::shared_ptr<const rt::CompiledModel> model;
  std::string exporterVersion;
  std::vector<detail::OutputDesc> inputs;
  std::vector<detail::OutputDesc> outputs;
};

namespace {

// Archives larger than this are not exported functions of any workload.
constexpr std::uint64_t kMaxExpandedBytes = std::uint64_t{1} << 36;
// No deflate stream expands more than 1032-fold, so members claiming more
// than that of the whole file are damaged; refusing them keeps a small file
// from reserving gigabytes before the stream is found short.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

std::uint64_t expansionLimit(std::size_t archiveBytes) {
  return std::min<std::uint64_t>(kMaxExpandedBytes, std::uint64_t{archiveBytes} * kMaxDeflateRatio);
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// the runtime gains a type; the throw covers values outside the list.
Dtype fromRuntime(rt::DType t) {
  switch (t) {
    case rt::DType::Float32: return Dtype::float32;
    case rt::DType::Float16: return Dtype::float16;
    case rt::DType::BFloat16: return Dtype::bfloat16;
    case rt::DType::Int8: return Dtype::int8;
    case rt::DType::UInt8: return Dtype::uint8;
    case rt::DType::Int32: return Dtype::int32;
    case rt::DType::Int64: return Dtype::int64;
    case rt::DType::Bool: return Dtype::bool_;
  }
  throw Error("imported function: an element type the runtime does not name");
}

// The runtime takes eight of this layer's types; others, such as float64, reach the default and
// throw. Call arguments were already matched against types that came from fromRuntime, so they
// find a case here.
rt::DType toRuntime(Dtype t) {
  switch (t) {
    case Dtype::float32: return rt::DType::Float32;
    case Dtype::float16: return rt::DType::Float16;
    case Dtype::bfloat16: return rt::DType::BFloat16;
    case Dtype::int8: return rt::DType::Int8;
    case Dtype::uint8: return rt::DType::UInt8;
    case Dtype::int32: return rt::DType::Int32;
    case Dtype::int64: return rt::DType::Int64;
    case Dtype::bool_: return rt::DType::Bool;
    default: break;
  }
  throw Error("imported function: " + std::string(dtypeName(t)) + " cannot reach the runtime");
}

// Writes a shape as a Python tuple, where a single extent keeps its comma: {4} gives "(4,)", {1,
// 4} gives "(1, 4)" and a scalar gives "()".
std::string shapeText(const Shape& s) {
  std::string t = "(";
  for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + (s.size() == 1 ? ",)" : ")");
}

// Each extent is checked before the cast, so 2147483648 throws instead of wrapping to a negative
// number; zero is accepted.
Shape narrowShape(const rt::Shape& s, const std::string& what) {
  Shape out;
  for (auto d : s) {
    if (d < 0 || d > INT32_MAX) throw Error("imported function: " + what + " has an extent outside the int32 range");
    out.push_back(static_cast<std::int32_t>(d));
  }
  return out;
}

std::vector<detail::OutputDesc> describe(const std::vector<rt::IoDesc>& io) {
  std::vector<detail::OutputDesc> out;
  for (const auto& d : io) out.push_back({fromRuntime(d.dtype), narrowShape(d.shape, "'" + d.name + "'")});
  return out;
}

// A member name that stays inside the scratch folder: relative, "/"-separated
// components, none empty, "." or "..", no backslash or NUL.
bool safeMemberName(const std::string& name) {
  // A leading slash matters because joining an absolute path to a folder with the filesystem
  // operator / discards the folder.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is noticed: in "sub/" the last part starts at 4, the
  // size of the name, is empty and is refused. For "a/b" start goes 0, 2, 4 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Owns one temporary directory: it is deleted with its contents when the object goes out of scope,
// also when an exception passes through. Copying is deleted because two owners would remove the
// same tree.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "velkora-mlxfn-XXXXXX").string();
    // mkdtemp overwrites the X's in place with a unique suffix, so the string has to be writable
    // and holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
      throw Error(std::string("import: cannot make a scratch folder: ") + std::strerror(errno));
    path_ = pattern;
  }
  ~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The file must not exist yet, since O_EXCL fails on a name already taken. importFunction rules
// out repeated names and file-folder clashes before it calls this.
void writeMember(const fs::path& target, std::span<const std::uint8_t> content) {
  fs::create_directories(target.parent_path());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("import: cannot write " + target.filename().string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done, and a call interrupted by
  // a signal is repeated. Empty content skips the loop and leaves an empty file.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may change errno before the message is built.
      const int e = errno;
      ::close(fd);
      throw Error("import: cannot write " + target.filename().string() + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::vector<std::uint8_t> readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("import: cannot open " + file.string() + ": " + std::strerror(errno));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("import: cannot read " + file.string());
  return bytes;
}

// The deferred work of one call. It shares ownership of the model, so pending arrays can still be
// computed after the ImportedFunction is gone.
class ImportedCall final : public detail::Primitive {
 public:
  explicit ImportedCall(std::shared_ptr<const rt::CompiledModel> model) : model_(std::move(model)) {}

  std::vector<Layout> run(const detail::Op& op) const override {
    // Sized for all inputs up front, because the views point into these buffers until predict
    // returns; a contiguous input leaves its slot empty.
    std::vector<std::vector<std::uint8_t>> packed(op.inputs.size());
    std::vector<rt::TensorView> views;
    for (std::size_t i = 0; i < op.inputs.size(); ++i) {
      const detail::Node& n = *op.inputs[i].node();
      rt::TensorView v;
      v.dtype = toRuntime(n.dtype);
      v.shape.assign(n.shape.begin(), n.shape.end());
      v.bytes = static_cast<std::size_t>(detail::elementCount(n.shape)) * sizeOf(n.dtype);
      if (detail::isRowContiguous(n)) {
        // The offset counts elements, so it is scaled to bytes: offset 3 in a float32 buffer
        // starts at byte 12. A contiguous input is passed on without a copy.
        v.data = n.data->buffer->data() + n.data->offset * static_cast<std::int64_t>(sizeOf(n.dtype));
      } else {
        // Other layouts, such as a transposed view, are first written out in row-major order,
        // because the view handed over carries no strides.
        packed[i].resize(v.bytes);
        detail::packInto(n, packed[i].data());
        v.data = packed[i].data();
      }
      views.push_back(std::move(v));
    }
    std::vector<rt::Tensor> results;
    try {
      results = model_->predict(std::span<const rt::TensorView>(views));
    } catch (const std::exception& e) {
      // Rethrown as this layer's Error, so that evaluating reports runtime failures under the same
      // type as its other errors.
      throw Error(std::string("imported function: ") + e.what());
    }
    // The output arrays were given their types and shapes when the call was made, so the runtime's
    // answer has to fit them now.
    if (results.size() != op.outputs.size()) throw Error("imported function: the runtime answered another output count");
    std::vector<Layout> out;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const auto& want = op.outputs[i];
      // Sizes are compared in bytes: a declared float32 output of shape (1, 3) needs 3 * 4 = 12.
      if (fromRuntime(results[i].dtype) != want.dtype ||
          results[i].data.size() != static_cast<std::size_t>(detail::elementCount(want.shape)) * sizeOf(want.dtype))
        throw Error("imported function: output " + std::to_string(i) + " differs from its declaration");
      out.push_back(detail::packedLayout(want.shape, results[i].data.data(), results[i].data.size()));
    }
    return out;
  }

 private:
  std::shared_ptr<const rt::CompiledModel> model_;
};

}  // namespace

// All checks of names and exporter come before the scratch folder exists, so an archive refused by
// them writes nothing to disk. The state is handed out only once it is complete.
ImportedFunction importFunction(const fs::path& file) {
  const std::string where = file.string();
  const std::vector<std::uint8_t> archive = readFile(file);
  std::vector<zip::Member> members;
  try {
    members = zip::readArchive(archive, expansionLimit(archive.size()));
  } catch (const std::exception& e) {
    throw Error("import: " + where + " is not an exported function archive (" + e.what() + ")");
  }

  // Points into members, which therefore must stay unchanged until the graph is parsed.
  const zip::Member* graphMember = nullptr;
  std::set<std::string> names;
  for (const auto& m : members) {
    // Entries that are not files are skipped; writeMember creates the folders that files need.
    if (!m.isFile) continue;
    if (!safeMemberName(m.name)) throw Error("import: " + where + " holds a member outside its folder: " + m.name);
    if (!names.insert(m.name).second) throw Error("import: " + where + " holds " + m.name + " twice");
    if (m.name == "graph.json") graphMember = &m;
  }
  // A name that is also the folder of another member cannot be written out.
  for (const std::string& name : names)
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      if (const std::string folder = name.substr(0, slash); names.count(folder))
        throw Error("import: " + where + " holds " + folder + " both as a file and as a folder");
  if (graphMember == nullptr) throw Error("import: " + where + " holds no graph.json");

  Value graph;
  try {
    graph = parseJson(std::string_view(reinterpret_cast<const char*>(graphMember->content.data()),
                                       graphMember->content.size()));
  } catch (const std::exception& e) {
    throw Error("import: the graph of " + where + " does not parse: " + e.what());
  }
  const Value& exporter = graph["exporter"];
  // isString is tested before asString, so a version given as a number ends in this message.
  if (!exporter["name"].isString() || exporter["name"].asString() != "mlx" || !exporter["version"].isString())
    throw Error("import: " + where + " was not exported by mlx (no \"exporter\" {\"name\": \"mlx\", \"version\"})");

  auto state = std::make_shared<ImportedFunction::State>();
  state->exporterVersion = exporter["version"].asString();
  {
    // The enclosing block bounds the folder's life: it is removed once compiling ends, whether
    // that succeeded or threw.
    ScratchFolder scratch;
    for (const auto& m : members)
      if (m.isFile && m.name != "graph.json") writeMember(scratch.path() / m.name, m.content);
    try {
      state->model = rt::compileModel(graph, scratch.path());
    } catch (const std::exception& e) {
      throw Error("import: " + where + " does not compile: " + e.what());
    }
  }
  state->inputs = describe(state->model->inputs());
  state->outputs = describe(state->model->outputs());
  return ImportedFunction(std::move(state));
}

const std::string& ImportedFunction::exporterVersion() const noexcept { return state_->exporterVersion; }
std::size_t ImportedFunction::inputCount() const noexcept { return state_->inputs.size(); }
std::size_t ImportedFunction::outputCount() const noexcept { return state_->outputs.size(); }

// Types and shapes must match exactly, with no conversion or broadcasting. Only these two
// properties are read, so the placeholders of a trace in compile pass as well.
std::vector<Array> ImportedFunction::operator()(const std::vector<Array>& args) const {
  const auto& want = state_->inputs;
  if (args.size() != want.size())
    throw Error("imported function: called with " + std::to_string(args.size()) + " arguments, it takes " +
                std::to_string(want.size()));
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].dtype() != want[i].dtype || args[i].shape() != want[i].shape)
      throw Error("imported function: argument " + std::to_string(i) + " is " + std::string(dtypeName(args[i].dtype())) +
                  " " + shapeText(args[i].shape()) + ", the function takes " + std::string(dtypeName(want[i].dtype)) +
                  " " + shapeText(want[i].shape));
  }
  // Each call gets its own primitive around the one shared model and is bound to the stream that
  // is the default at this moment.
  return detail::makeOutputs(std::make_shared<const ImportedCall>(state_->model), args, state_->outputs,
                             defaultStream());
}

}  // namespace velkora::mlx
