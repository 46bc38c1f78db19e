// velkora-pack: writes the workload pack, its download objects and the
// compiled table, and places a pack into a data folder's store.
//
//   velkora-pack generate --out <folder> [--tiny] [--objects <folder>]
//   velkora-pack place --data <data folder> [--pack <folder>] [--tiny]
//   velkora-pack embed --out velkora_core/store/src/embedded_pack.cpp [--work <folder>]
//   velkora-pack check --pack <folder> [--workload <id>]...
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "check.hpp"
#include "pack.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/store/embedded_pack.hpp"

namespace fs = std::filesystem;
using namespace velkora::pack;

namespace {

// Counts regular files only, at any depth, so directory entries add nothing to the total. The
// iterator throws when the folder does not exist, which main reports as an error.
std::int64_t folderBytes(const fs::path& p) {
  std::int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) n += static_cast<std::int64_t>(e.file_size());
  return n;
}

// Decimal megabytes, rounded to the nearest one by adding half a megabyte before the integer
// division: 1499999 bytes print as "1 MB", 1500000 as "2 MB", and anything below 500000 as "0 MB".
std::string megabytes(std::int64_t bytes) { return std::to_string((bytes + 500000) / 1000000) + " MB"; }

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Writes beside the target and renames over it, so a failed write leaves an existing target
// untouched. The temporary name only adds a suffix, which keeps both files in one folder and
// therefore lets the rename replace the target in one step.
void writeText(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Write errors can surface only once the buffer is emptied, so the stream is flushed before
    // its state is tested. The surrounding scope then closes the file before it is renamed.
    out.flush();
    if (!out) throw velkora::FileSystemError("cannot write", tmp.string(), errno);
  }
  fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes the Velkora workload pack deterministically from fixed seeds."};
  // Exactly one subcommand has to be given. The subcommands can therefore bind the same `options`
  // fields, as three of them do with --tiny, without overwriting each other.
  app.require_subcommand(1);
  PackOptions options;
  bool quiet = false;
  app.add_option("--threads", options.threads, "threads of the reference arithmetic (0: every processor)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--quiet", quiet, "no progress lines");

  fs::path out, objects;
  auto* generate = app.add_subcommand("generate", "write a pack folder (and optionally its download objects)");
  generate->add_option("--out", out, "pack folder to write")->required();
  generate->add_flag("--tiny", options.tiny, "the tiny test pack");
  generate->add_option("--objects", objects, "folder for the gzip objects a download host serves");
  generate->add_option("--workload", options.workloads, "only these workloads (repeatable; not the default pack then)");

  fs::path data, packFrom;
  auto* place = app.add_subcommand("place", "place a pack into <data>/store as a finished download leaves it");
  place->add_option("--data", data, "the application's data folder")->required();
  place->add_option("--pack", packFrom, "an already generated pack folder (default: generate one)")
      ->check(CLI::ExistingDirectory);
  // Matters only when the pack is generated here: with --pack the given folder is placed and
  // `options` is not consulted.
  place->add_flag("--tiny", options.tiny, "the tiny test pack");

  fs::path source, work;
  auto* embed = app.add_subcommand("embed", "generate the default pack and write the compiled table's C++ source");
  embed->add_option("--out", source, "the C++ source to write")->required();
  embed->add_option("--work", work, "folder for the generated pack and objects (default: a temporary folder)");
  embed->add_flag("--tiny", options.tiny, "embed the tiny test pack instead");

  fs::path checked;
  std::vector<std::string> only;
  int checkThreads = 0;
  auto* check = app.add_subcommand("check", "run every variant on the CPU runtime against its workload's gate");
  check->add_option("--pack", checked, "pack folder")->required()->check(CLI::ExistingDirectory);
  check->add_option("--workload", only, "only these workloads (repeatable)");
  check->add_option("--prediction-threads", checkThreads, "threads per prediction (0: every processor)")
      ->check(CLI::NonNegativeNumber);

  // The macro returns from main itself on a parse error or --help, so the code below can rely on
  // required options being present.
  CLI11_PARSE(app, argc, argv);
  // Progress goes to stderr, which leaves stdout to the result lines.
  if (!quiet) options.log = [](const std::string& line) { std::cerr << line << "\n"; };

  try {
    const auto started = std::chrono::steady_clock::now();
    if (generate->parsed()) {
      PackResult r = generatePack(out, options);
      // Runs after generatePack because it needs both the finished folder and the result record.
      if (!objects.empty()) writeObjects(out, r, objects, options.threads);
      std::cout << "pack " << out.string() << ": " << megabytes(folderBytes(out)) << ", manifest "
                << r.manifestSha256.substr(0, 16);
      if (!objects.empty()) std::cout << ", objects " << megabytes(folderBytes(objects));
      std::cout << ", " << since(started) << " s\n";
    } else if (place->parsed()) {
      const fs::path folder = packFrom.empty() ? placeGenerated(data, options) : placePack(packFrom, data);
      std::cout << "placed " << folder.string() << " (" << since(started) << " s)\n";
      // The folder is expected to be named after the first 16 digits of its manifest hash. A
      // mismatch, as with a pack that differs from the embedded one, prints a note and still exits
      // with 0.
      if (folder.filename().string() != std::string(velkora::embeddedManifestSha256().substr(0, 16)))
        std::cerr << "note: this pack's manifest is not the one compiled into the application\n";
    } else if (embed->parsed()) {
      // Remembered before `work` is filled in below, because the cleanup at the end must delete
      // only a folder chosen here and never one passed with --work.
      const bool temporary = work.empty();
      // The process id keeps simultaneous runs out of each other's folders.
      if (temporary) work = fs::temp_directory_path() / ("velkora-pack-embed." + std::to_string(getpid()));
      PackResult r = generatePack(work / "pack", options);
      writeObjects(work / "pack", r, work / "objects", options.threads);
      // Written last, so a failure while generating the pack or its objects leaves the previous
      // C++ source in place.
      writeText(source, embeddedSource(r));
      if (temporary) fs::remove_all(work);
      std::cout << "wrote " << source.string() << ": manifest " << r.manifestSha256.substr(0, 16) << ", "
                << r.components.size() << " components (" << since(started) << " s)\n";
    } else if (check->parsed()) {
      int failed = 0;
      // The callback prints each variant as it is reported and only counts failures, so one
      // failing variant does not hide the results of later ones. The count becomes the exit
      // status: 1 as soon as one variant misses its input check or its evaluation.
      checkPack(checked, only, checkThreads, [&](const VariantCheck& c) {
        const bool pass = c.inputsPass && c.evalPass;
        failed += pass ? 0 : 1;
        std::cout << (pass ? "pass " : "FAIL ") << c.id << "  " << velkora::pyJsonDumps(c.metrics) << "  eval "
                  << velkora::pyJsonDumps(c.evalMetrics) << std::endl;
      });
      return failed == 0 ? 0 : 1;
    }
  } catch (const velkora::Error& e) {
    std::cerr << "velkora-pack: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "velkora-pack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
