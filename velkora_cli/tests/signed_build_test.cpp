// Signed and unsigned builds as the real programs run them: the worker
// program and `velkora-cli run` laid out with a keyed helper library, one
// without a key, or none. The build key shows only as the cache key handed
// to the engines that keep compiled caches (here the scripted ONNX Runtime
// engine, which writes down the session options it is given); no form of the
// key itself reaches an output, a log or a file of the data folder.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "velkora/definitions/build_config.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/measure/protocol.hpp"
#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/stage_layout.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::readFile;
using test_support::TempDir;

const std::string kTestKey = VKN_TEST_KEY;

enum class Helper { Keyed, Keyless, Missing };

// The programs of the stage folder beside the chosen helper library, without
// the real engine plug-ins.
std::unique_ptr<TempDir> layOut(Helper helper) {
  auto layout =
      test_support::layOutStage(fs::path(VELKORA_CLI_PROGRAM).parent_path(),
                                {"velkora-cli", "velkora-worker", "velkora-worker-x86_64"}, "velkora_signed_layout");
  if (helper != Helper::Missing)
    fs::copy_file(helper == Helper::Keyed ? VKN_KEYED_LIB_PATH : VKN_UNKEYED_LIB_PATH,
                  layout->path() / "libvelkora_native.so");
  return layout;
}

class FixedKey : public BuildKeyProvider {
 public:
  std::optional<BuildKey> buildKey() const override {
    BuildKey key{};
    std::copy(kTestKey.begin(), kTestKey.end(), key.begin());
    return key;
  }
};

// What a signed build hands its engines: the cache key of the test key. Only
// a production build is ever signed.
std::optional<std::string> expectedCacheKey(Helper helper) {
  if (helper != Helper::Keyed || BuildConfig::compiledEnv() != BuildEnv::prod) return std::nullopt;
  return BuildConfig(true, BuildEnv::prod, {}, std::make_shared<FixedKey>()).cacheKey();
}

// Every form in which the key could have been written out.
std::vector<std::pair<std::string, std::string>> keyForms() {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex, upper;
  for (unsigned char c : kTestKey) {
    hex += digits[c >> 4];
    hex += digits[c & 0x0F];
  }
  for (char c : hex) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string base64(4 * ((kTestKey.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                      reinterpret_cast<const unsigned char*>(kTestKey.data()), static_cast<int>(kTestKey.size()));
  base64.resize(static_cast<std::size_t>(n));
  return {{"raw", kTestKey}, {"hex", hex}, {"upper-case hex", upper}, {"base64", base64}};
}

void expectNoKeyIn(const std::string& what, const std::string& text) {
  for (const auto& [form, bytes] : keyForms())
    EXPECT_EQ(text.find(bytes), std::string::npos) << "the key (" << form << ") in " << what;
}

void expectNoKeyInFolder(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) expectNoKeyIn(entry.path().string(), readFile(entry.path()));
}

struct Case {
  const char* what;
  Helper helper;
};
const Case kCases[] = {
    {"keyed helper library", Helper::Keyed},
    {"helper library without a key", Helper::Keyless},
    {"no helper library", Helper::Missing},
};

// One job on the scripted ONNX Runtime engine through the worker protocol.
TEST(SignedBuild, TheWorkerHandsItsEnginesTheCacheKeyOfASignedBuildOnly) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto layout = layOut(c.helper);
    TempDir data;
    const fs::path optionsFile = data.path() / "options.txt";
    test_support::ChildOptions options;
    options.args = {(layout->path() / "velkora-worker-x86_64").string(),
                    "worker",
                    "--workloads",
                    VELKORA_TINY_PACK,
                    "--data",
                    data.path().string()};
    options.env["LD_LIBRARY_PATH"] = std::string(VELKORA_TEST_ENGINES_DIR) + "/symbols";
    options.env["VKTEST_VIRTUAL_CLOCK"] = "1";
    options.env["VKTEST_OPTIONS_FILE"] = optionsFile.string();
    test_support::ChildProcess worker(options);
    const Map cfg{{"min_seconds", 0.01}, {"min_iters", 3}, {"max_iters", 3}, {"warmup_iters", 1},
                  {"probes", "none"},    {"eval", false},  {"rotate_k", 8}};
    ASSERT_TRUE(worker.write(encodeWorkerLine(Map{{"type", "job"},
                                                  {"backend", "onnxruntime"},
                                                  {"target", "onnxruntime:cpu"},
                                                  {"workload", "peak_tiny"},
                                                  {"variant_id", "peak_tiny.mlx.fp16"},
                                                  {"cfg", cfg},
                                                  {"rival_variant_id", Value()},
                                                  {"reference_path", Value()}}) +
                             "\n"));
    auto answered = [](const std::string& out) {
      return out.find("\"type\":\"done\"") != std::string::npos || out.find("\"type\":\"error\"") != std::string::npos;
    };
    ASSERT_TRUE(worker.waitForOutput(answered, 120s)) << worker.out() << worker.err();
    worker.closeInput();
    ASSERT_TRUE(worker.waitForEndOfOutput(30s));
    EXPECT_EQ(worker.wait(30s), std::optional<int>(0)) << worker.err();
    EXPECT_NE(worker.out().find("\"type\":\"done\""), std::string::npos) << worker.out() << worker.err();

    const std::optional<std::string> cacheKey = expectedCacheKey(c.helper);
    std::istringstream lines(readFile(optionsFile));
    int opened = 0;
    for (std::string line; std::getline(lines, line); ++opened) {
      const Value sent = parseJson(line);
      EXPECT_EQ(sent["data_dir"], Value(data.path().string()));
      const Value* key = sent.asMap().find("cache_key");
      EXPECT_EQ(key ? std::optional<std::string>(key->asString()) : std::nullopt, cacheKey) << line;
    }
    EXPECT_GT(opened, 0) << "the engine opened no session";
    expectNoKeyIn("the protocol output", worker.out());
    expectNoKeyIn("standard error", worker.err());
    expectNoKeyInFolder(data.path());
  }
}

// A quick run on the scripted Core ML and MLX engines: the record, the
// history and every line the run prints are free of the key.
TEST(SignedBuild, ARunOfASignedBuildWritesNoKeyAnywhere) {
  const auto layout = layOut(Helper::Keyed);
  TempDir data;
  test_support::ChildOptions options;
  options.args = {(layout->path() / "velkora-cli").string(),
                  "run",
                  "--quick",
                  "--data",
                  data.path().string(),
                  "--workloads",
                  VELKORA_BUILT_TINY_PACK};
  options.env["LD_LIBRARY_PATH"] = std::string(VELKORA_TEST_ENGINES_DIR) + "/table";
  options.env["VKTEST_VIRTUAL_CLOCK"] = "1";
  options.in = test_support::Stream::null();
  const test_support::ChildResult run = test_support::runChild(options, {}, 240s);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_NE(run.out.find("Record: "), std::string::npos) << run.out;
  ASSERT_TRUE(fs::exists(data.path() / "history_v2.json"));
  expectNoKeyIn("the run's output", run.out);
  expectNoKeyIn("the run's standard error", run.err);
  expectNoKeyInFolder(data.path());
}

}  // namespace
}  // namespace velkora
