// Every MLX variant of the tiny pack through the real plug-in, bound the way
// the worker binds engines: the exporter gate against the pack's "exporters"
// entry, open, predict, timed loop and placement, with outputs that pass the
// workload's gate against the references.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>

#include "pack_test_support.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/ffi_backend.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/stats/fidelity.hpp"

namespace velkora {
namespace {

using pack::testing::builtTinyPack;

pack::testing::ScratchCleanup cleanup;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Answers nullptr when the loader refuses the plug-in, so the caller can still print dlerror().
// The handle is never closed; a second call gets the same loaded library with its own backend and
// options.
std::unique_ptr<FfiBackend> bindPlugin(const Map& options) {
  void* handle = dlopen(VELKORA_MLX_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  NativeLibrary library(handle, VELKORA_MLX_PLUGIN, false);
  return std::make_unique<FfiBackend>(bindingsFor(library, "mlx"), "mlx", options, std::string("mlx"));
}

TEST(MlxPluginOnTheTinyPack, EveryMlxVariantOpensPredictsAndLoopsWithinItsGate) {
  const Suite suite = loadSuite(builtTinyPack());
  ASSERT_TRUE(suite.exporters.contains("mlx"));
  auto backend = bindPlugin(Map{{"data_dir", "/tmp"}, {"mlx_exporter", suite.exporters.at("mlx")}});
  ASSERT_NE(backend, nullptr) << dlerror();
  ASSERT_TRUE(backend->available());
  ASSERT_EQ(backend->targets().size(), 1u);
  const Target gpu = backend->targets()[0];
  EXPECT_EQ(gpu.key, "gpu");
  // The gate: a pack exported by another MLX release is refused at open.
  auto other = bindPlugin(Map{{"data_dir", "/tmp"}, {"mlx_exporter", "0.31.0"}});
  ASSERT_NE(other, nullptr);

  // Counted so that a pack without MLX variants fails at the end instead of passing with nothing
  // tested.
  int variants = 0;
  for (const Workload& w : suite.workloads) {
    const ArrayMap& reference = *w.reference();
    for (const Variant& v : w.variants) {
      if (v.format != "mlx") continue;
      SCOPED_TRACE(v.id);
      ++variants;
      // Only NativeBackendError is accepted as the refusal; another exception type ends the test
      // as a failure.
      try {
        other->load(v, gpu);
        ADD_FAILURE() << "opened with another exporter version";
      } catch (const NativeBackendError& e) {
        EXPECT_EQ(std::string(e.what()), v.id + " was exported by mlx 0.31.0; this build runs mlx 0.32.2");
      }
      auto session = backend->load(v, gpu);
      const ArrayMap outputs = session->predict(w.inputs());
      const Value metrics = outputFidelity(&reference, outputs, w.outputKind);
      // passesGate answers an optional, so comparing with true also fails when the gate gives no
      // verdict.
      EXPECT_EQ(passesGate(metrics, Value(w.gate)), std::optional<bool>(true)) << pyJsonDumps(metrics);

      TimedLoopOptions options;
      options.warmupIters = 1;
      options.minIters = 3;
      options.maxIters = 3;
      options.minSeconds = 0.0;
      // Minimum and maximum are both 3, so exactly three calls are timed. Index 2 is the last of
      // them, and both input sets are the same, so its outputs can be held against the one
      // reference whichever set it ran.
      const TimedLoopResult loop = session->timedLoop({w.inputs(), w.inputs()}, {2}, options);
      EXPECT_EQ(loop.latencies.size(), 3u);
      ASSERT_EQ(loop.kept.count(2), 1u);
      EXPECT_EQ(passesGate(outputFidelity(&reference, loop.kept.at(2), w.outputKind), Value(w.gate)),
                std::optional<bool>(true));

      const auto placement = backend->placement(*session);
      ASSERT_TRUE(placement.has_value());
      EXPECT_EQ(placement->at("accel_pct").asDouble(), 100.0);
      // The placement reports the precision in upper case, so the variant's spelling is converted
      // before comparing.
      EXPECT_EQ(placement->at("precision").asString(), upperCase(v.precision));
      // Closed before the next variant is loaded on the same backend.
      session->close();
    }
  }
  EXPECT_GT(variants, 0);
}

}  // namespace
}  // namespace velkora
