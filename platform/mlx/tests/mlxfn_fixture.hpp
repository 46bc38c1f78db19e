// Test helper: writes a graph of the CPU runtime's ModelBuilder as an
// ".mlxfn" archive (stored members "graph.json" and its weight file), the
// way the pack generator exports MLX functions.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_builder.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/zip.hpp"

namespace vt {

// Extra members (name, bytes) are stored after the graph and weights.
inline void writeMlxfn(ModelBuilder& b, const std::filesystem::path& file, const velkora::Value& exporter,
                       const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  velkora::Value graph = b.graph();
  if (!exporter.isNull()) graph["exporter"] = exporter;
  const std::string json = velkora::compactJson(graph);
  std::string weights;
  if (std::ifstream in(b.dir() / "weights.bin", std::ios::binary); in)
    weights.assign(std::istreambuf_iterator<char>(in), {});
  auto span = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::vector<velkora::zip::NewMember> members{{"graph.json", span(json)}};
  if (!weights.empty()) members.push_back({"weights.bin", span(weights)});
  for (const auto& [name, bytes] : extra) members.push_back({name, span(bytes)});
  const auto archive = velkora::zip::writeArchive(members);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
}

inline velkora::Value mlxExporter(const std::string& version = "0.32.2") {
  return velkora::Map{{"name", "mlx"}, {"version", version}};
}

// y = x · Wᵀ + b for x [1, k] and n outputs, weights from a fixed seed.
inline void linearModel(ModelBuilder& b, int k, int n, const std::string& outDtype = "float32") {
  b.input("x", {1, k}).output("y", outDtype);
  b.weight("w", {n, k}, randomFloats(static_cast<std::size_t>(n * k), 7));
  b.weight("b", {n}, randomFloats(static_cast<std::size_t>(n), 8));
  b.node("fc", "linear", {"x", "w", "b"}, "y");
}

}  // namespace vt
