// Reading a graph file from disk. Kept apart from the compiler so programs
// that build graphs in memory do not need the JSON reader.
#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora::cpu_runtime {

std::shared_ptr<const CompiledModel> loadModel(const std::filesystem::path& path, const CompileOptions& options) {
  std::filesystem::path file = path;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) file = path / "graph.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileSystemError("Cannot open model graph", file.string(), errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw FileSystemError("Cannot read model graph", file.string(), errno);
  const Value graph = parseJson(text.str());
  return compileModel(graph, file.parent_path(), options);
}

}  // namespace velkora::cpu_runtime
