/*
 * Runs the variants of a pack on the CPU runtime and gates their outputs against the workload's
 * references. For each selected variant, checkPack gets a loadable folder from runtimeFolder,
 * compiles the model and sends the workload's inputs through predictArrays, then the samples of
 * the evaluation set if there is one. Unpacked files go to a scratch folder named after the
 * process id, so runs side by side do not touch each other's files. Scope guards remove them, also
 * when an exception ends the check.
 */
#include "check.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/formats/zip.hpp"
#include "velkora/stats/fidelity.hpp"

namespace velkora::pack {

namespace fs = std::filesystem;
namespace rt = velkora::cpu_runtime;

fs::path runtimeFolder(const Variant& v, const fs::path& scratch) {
  if (v.format != "mlx") return v.path;
  std::ifstream in(v.path, std::ios::binary);
  const std::vector<std::uint8_t> archive{std::istreambuf_iterator<char>(in), {}};
  // A file that could not be opened has its fail bit set without the end-of-file bit, and is
  // caught here before the empty bytes are read as an archive.
  if (!in.good() && !in.eof()) throw FileSystemError("cannot read", v.path.string(), errno);
  fs::create_directories(scratch);
  for (const auto& m : zip::readArchive(archive, std::uint64_t{1} << 34)) {
    // Members are accepted by exact name, so one with a folder in its name stops the unpacking
    // before it is written.
    if (m.name != "graph.json" && m.name != "weights.bin")
      throw ArgumentError(v.path.string() + ": unexpected member " + m.name);
    std::ofstream out(scratch / m.name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(m.content.data()), static_cast<std::streamsize>(m.content.size()));
    // Flushing first brings a failed write, such as on a full disk, into the stream's state. Left
    // to the destructor, it would go unnoticed.
    out.flush();
    if (!out) throw FileSystemError("cannot write", (scratch / m.name).string(), errno);
  }
  return scratch;
}

ArrayMap predictArrays(const rt::CompiledModel& model, const ArrayMap& inputs) {
  std::vector<rt::TensorView> views;
  for (const rt::IoDesc& d : model.inputs()) {
    const NDArray& a = inputs.at(d.name);
    rt::DType t{};
    if (!rt::parseDType(a.dtype().name(), t)) throw ArgumentError("input " + d.name + ": no runtime element type");
    // Views go in the order of the model's inputs, whatever the order in the map. They carry a
    // pointer to the array's bytes, so `inputs` must stay alive and unchanged until predict
    // returns.
    views.push_back({t, a.shape(), a.bytes().data(), a.bytes().size()});
  }
  const auto outs = model.predict(std::span<const rt::TensorView>(views));
  ArrayMap result;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const auto f = outs[i].toFloats();
    // Results carry no name here; the i-th one is matched to the i-th output description of the
    // model.
    result.set(model.outputs()[i].name, NDArray(DType::float32, outs[i].shape, std::vector<float>(f.begin(), f.end())));
  }
  return result;
}

std::vector<VariantCheck> checkPack(const fs::path& pack, const std::vector<std::string>& workloads, int threads,
                                    const std::function<void(const VariantCheck&)>& report) {
  const Suite suite = loadSuite(pack);
  std::vector<VariantCheck> out;
  const fs::path scratch = fs::temp_directory_path() / ("velkora-pack-check." + std::to_string(::getpid()));
  const ScopeGuard removeScratch([&] {
    // The error_code overload does not throw on a failed removal, which matters while another
    // exception may be on its way out.
    std::error_code ec;
    fs::remove_all(scratch, ec);
  });
  for (const Workload& w : suite.workloads) {
    if (!workloads.empty() && std::find(workloads.begin(), workloads.end(), w.id) == workloads.end()) continue;
    const EvalSet* evalSet = w.evalSet();
    for (const Variant& v : w.variants) {
      VariantCheck c;
      c.id = v.id;
      rt::CompileOptions options;
      options.threads = threads;
      // An unpacked function lives only while its variant is checked.
      const ScopeGuard removeUnpacked([&] {
        std::error_code ec;
        fs::remove_all(scratch / v.id, ec);
      });
      // The model is declared after the guard and so destroyed before it: the files outlast the
      // model loaded from them. A variant used from its own path has nothing under scratch, and
      // its folder is left alone.
      const auto model = rt::loadModel(runtimeFolder(v, scratch / v.id), options);
      c.metrics = outputFidelity(w.reference(), predictArrays(*model, w.inputs()), w.outputKind);
      // The gate's answer may be empty as well as true or false; an empty one counts as not
      // passed.
      c.inputsPass = passesGate(c.metrics, Value(w.gate)) == std::optional<bool>(true);
      if (evalSet) {
        std::vector<ArrayMap> outputs;
        for (const ArrayMap& sample : evalSet->samples) outputs.push_back(predictArrays(*model, sample));
        c.evalMetrics = evalMetrics(w.outputKind, evalSet->reference, outputs, evalSet->inputs);
        c.evalPass = checkGate(c.evalMetrics, Value(w.gate)).pass == std::optional<bool>(true);
      } else {
        // Without an evaluation set there is nothing to fail, so the inputs alone decide.
        c.evalPass = true;
      }
      // Must come before the move below, which empties `c`.
      if (report) report(c);
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace velkora::pack
