// The whole road of a slim build on loopback: an empty store, the preview's
// missing set, the download of the tiny pack's objects from a development
// build's components address, and a run of the run driver on what was
// downloaded, through real worker processes and the Core ML engine, whose
// measurements pass their gates.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "object_host.hpp"
#include "tiny_objects.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/host/engine_host.hpp"
#include "velkora/host/run_session.hpp"
#include "velkora/net/downloader.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::host {
namespace {

namespace fs = std::filesystem;

TEST(DownloadThenRun, ASlimStoreFilledFromTheComponentsAddressRunsAndPassesItsGates) {
  test_support::TempDir data("vk_data");
  net::testing::ObjectHost objects(net::testing::tinyObjectBytes());
  const BuildConfig config(false, BuildEnv::dev, {{"VELKORA_SLIM", "1"}, {"VELKORA_COMPONENTS_URL", objects.base()}});
  ASSERT_TRUE(isSlimBuild(config));
  const ComponentTable table = net::testing::tinyTable();
  const ComponentStore store(data.path(), table);
  const fs::path pack = store.ensurePack();  // a slim build's pack: the manifest only

  EngineHostOptions options;
  options.executableDir = fs::path(VELKORA_TEST_STAGE_DIR);
  options.componentTable = table;
  LocalEngineHost host(AppEnv{data.path(), pack, std::nullopt, config}, options);
  RunConfig run = benchmarkRunConfig(config, Map{}, /*quick=*/true);
  run.workloads = std::vector<std::string>{"peak_2048x2048x4", "mobilenet_v3"};
  run.variants = std::vector<std::string>{"peak_2048x2048x4.coreml.fp16", "mobilenet_v3.coreml.fp16"};

  const Preview before = host.preview(run);
  ASSERT_FALSE(before.steps.empty()) << pyJsonDumps(Value(List(before.notes.begin(), before.notes.end())));
  ASSERT_TRUE(before.missing.has_value());
  EXPECT_FALSE(before.missing->files.empty());
  EXPECT_TRUE(before.missing->unlisted.empty());

  net::FetcherOptions fetch;
  fetch.baseUrl = componentsUrlFor(config);
  fetch.freeBytes = [](const fs::path&) { return std::optional<std::int64_t>(std::int64_t{1} << 40); };
  net::ComponentFetcher(store, fetch).fetch(*before.missing);
  EXPECT_TRUE(host.preview(run).missing->isEmpty());
  EXPECT_FALSE(objects.server().log().empty());

  const Map record = host.run(
      run, [](const EngineEvent&) {}, [] { return false; });
  const List& entries = record.at("entries").asList();
  ASSERT_EQ(entries.size(), before.steps.size());
  for (const Value& e : entries) {
    SCOPED_TRACE(pyJsonDumps(e["variant_id"]));
    ASSERT_TRUE(e["stats"].isMap()) << pyJsonDumps(e);
    EXPECT_EQ(e["stats"]["gate_pass"], Value(true)) << pyJsonDumps(e);
  }
  // Every file the run read was checked against its pin (the tiny pack's
  // manifest is not a released one, so the record is not "verified").
  const Value& verification = record.at("verification");
  EXPECT_GE(verification["files_checked"].asInt(), 2);
  EXPECT_EQ(verification["mismatched"], Value(List{}));
  EXPECT_EQ(verification["unhashed"], Value(List{}));
}

}  // namespace
}  // namespace velkora::host
