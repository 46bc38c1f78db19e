/*
 * Tests how a build configuration answers environment knobs, the submission endpoint, slimness and
 * signing, in production and development builds. Most cases construct the configuration from a
 * hand-made environment map and a fake key source, so they do not depend on the real process
 * environment. The last ones use the compiled and process-wide configuration, where the expected
 * result follows the build environment and the order of calls matters.
 */
#include "velkora/definitions/build_config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <numeric>

#include "velkora/formats/errors.hpp"

namespace velkora {
namespace {

// A key source that counts how often it is asked, to show the key is never
// cached.
class FixedKeys : public BuildKeyProvider {
 public:
  explicit FixedKeys(std::optional<BuildKey> key) : key_(key) {}
  std::optional<BuildKey> buildKey() const override {
    // Counting inside a const method is why the counter is mutable.
    ++calls;
    return key_;
  }
  mutable std::atomic<int> calls{0};

 private:
  std::optional<BuildKey> key_;
};

// Bytes 0, 1, 2 and so on: a fixed key that makes the derived cache key repeatable, so it can be
// compared with a pinned text.
BuildKey countingKey() {
  BuildKey key{};
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  return key;
}

BuildConfig prod(Environment env = {}, std::shared_ptr<const BuildKeyProvider> keys = nullptr) {
  // Must be worked out before the call below, because keys is moved there and arguments have no
  // fixed order of evaluation. The signed flag thus follows the presence of a provider.
  bool hasKeys = keys != nullptr;
  return BuildConfig(hasKeys, BuildEnv::prod, std::move(env), std::move(keys));
}
// The signed flag is true on purpose, even without keys, so the tests can show that a development
// build reports itself unsigned regardless.
BuildConfig dev(Environment env = {}, std::shared_ptr<const BuildKeyProvider> keys = nullptr) {
  return BuildConfig(true, BuildEnv::dev, std::move(env), std::move(keys));
}

TEST(BuildConfigKnobs, ProductionAnswersOnlyNoBrowser) {
  Environment env{{"VELKORA_DATA", "/tmp/data"},
                  {"VELKORA_NO_BROWSER", "yes"},
                  {"VELKORA_QUICK", "1"},
                  {"VELKORA_SECONDS", "0.5"},
                  {"VELKORA_BACKENDS", "mlx"},
                  {"VELKORA_WORKER", "/bin/sh"},
                  {"VELKORA_SUBMIT_URL", "http://127.0.0.1:9/v1/submissions"}};
  BuildConfig config = prod(env);
  // These knobs all have a value in the environment above, so no value here means that production
  // ignores them, not that they were unset.
  for (const char* name : {"VELKORA_DATA", "VELKORA_QUICK", "VELKORA_SECONDS", "VELKORA_BACKENDS", "VELKORA_WORKER",
                           "VELKORA_SUBMIT_URL"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(config.knob(name), std::nullopt);
  }
  EXPECT_EQ(config.knob("VELKORA_NO_BROWSER"), "yes");
  EXPECT_FALSE(config.knobOn("VELKORA_QUICK"));
  EXPECT_EQ(secondsKnob(config), std::nullopt);
  EXPECT_EQ(backendsKnob(config), std::nullopt);
  // The submission endpoint of a production build cannot be redirected.
  EXPECT_EQ(config.resultsEndpoint(), std::string(kBuiltInResultsEndpoint));
  EXPECT_TRUE(config.resultsEndpoint()->ends_with("/v1/submissions"));
  EXPECT_EQ(config.aboutLine(), "");
}

TEST(BuildConfigKnobs, EmptyValueIsNoValue) {
  EXPECT_EQ(prod({{"VELKORA_NO_BROWSER", ""}}).knob("VELKORA_NO_BROWSER"), std::nullopt);
  EXPECT_EQ(dev({{"VELKORA_DATA", ""}}).knob("VELKORA_DATA"), std::nullopt);
  EXPECT_EQ(dev({{"VELKORA_DATA", "/d"}}).knob("VELKORA_DATA"), "/d");
  EXPECT_EQ(dev().knob("VELKORA_DATA"), std::nullopt);
}

// The match is exact text, with no trimming and no other spelling of true. secondsKnob differs in
// this: it accepts spaces around its number.
TEST(BuildConfigKnobs, KnobOnIsExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {" 1", false}, {"1 ", false}, {"true", false}, {"01", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    EXPECT_EQ(dev({{"VELKORA_QUICK", c.value}}).knobOn("VELKORA_QUICK"), c.on);
  }
}

TEST(BuildConfigKnobs, DevelopmentEndpointAndAboutLine) {
  // Without a submit address a development build has no endpoint at all; it does not fall back to
  // the built-in one.
  EXPECT_EQ(dev().resultsEndpoint(), std::nullopt);
  EXPECT_EQ(dev({{"VELKORA_SUBMIT_URL", "http://127.0.0.1:8/v1/submissions"}}).resultsEndpoint(),
            "http://127.0.0.1:8/v1/submissions");
  EXPECT_EQ(dev().aboutLine(), "development build \xC2\xB7 local reports only");
}

// An empty optional in the table marks text that must be refused. Among these are 1e999, which
// overflows a double, -0.0, which is not positive, 0x10, since hexadecimal is not accepted, and
// 1.5s, where text is left after the number.
TEST(BuildConfigKnobs, SecondsAcceptsOnlyFinitePositiveNumbers) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"0.5", 0.5},     {"3", 3.0},          {" 2.5 ", 2.5},     {"+1e-1", 0.1},   {"1E2", 100.0},
      {"0", {}},        {"-1", {}},          {"-0.0", {}},       {"nan", {}},      {"NaN", {}},
      {"inf", {}},      {"Infinity", {}},    {"-inf", {}},       {"1e999", {}},    {"abc", {}},
      {"1.5s", {}},     {"0x10", {}},        {"+-1", {}},        {" ", {}},        {"1 2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("VELKORA_SECONDS='") + c.text + "'");
    EXPECT_EQ(secondsKnob(dev({{"VELKORA_SECONDS", c.text}})), c.seconds);
  }
}

// Names keep their order. Text with nothing but commas and spaces gives no value instead of an
// empty list, the same answer as an unset knob.
TEST(BuildConfigKnobs, BackendsSplitTrimmedAndBlankDropped) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* text;
    std::optional<Names> names;
  } cases[] = {
      {"mlx", Names{"mlx"}},
      {" coreml , mlx ,", Names{"coreml", "mlx"}},
      {",,onnxruntime,,", Names{"onnxruntime"}},
      {" , ,", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(backendsKnob(dev({{"VELKORA_BACKENDS", c.text}})), c.names);
  }
}

TEST(BuildConfigSlim, ProductionAlwaysSlimDevelopmentOnRequest) {
  EXPECT_TRUE(isSlimBuild(prod()));
  EXPECT_TRUE(isSlimBuild(prod({{"VELKORA_WORKLOADS", "/pack"}})));
  EXPECT_FALSE(isSlimBuild(dev()));
  EXPECT_TRUE(isSlimBuild(dev({{"VELKORA_SLIM", "1"}})));
  // A workloads folder outweighs the slim request in a development build, while the production
  // case above stays slim despite it.
  EXPECT_FALSE(isSlimBuild(dev({{"VELKORA_SLIM", "1"}, {"VELKORA_WORKLOADS", "/pack"}})));
  EXPECT_FALSE(isSlimBuild(dev({{"VELKORA_SLIM", "yes"}})));
}

TEST(BuildConfigSigning, KeyAndCacheKeyOnlyInSignedProduction) {
  auto keys = std::make_shared<FixedKeys>(countingKey());
  BuildConfig signedProd = prod({}, keys);
  ASSERT_TRUE(signedProd.isSigned());
  EXPECT_EQ(signedProd.buildKey(), countingKey());

  // Pinned: engines keep their compiled caches under this key, so changing the
  // label would throw every user's caches away.
  const std::string pinned = "722e2317960eaf4e62916285136c0c8c02f1afb45e0b8058fe71df3db971a075";
  EXPECT_EQ(signedProd.cacheKey(), pinned);
  // The repeat is deliberate: it shows that the result is stable and adds a call to the count
  // below.
  EXPECT_EQ(signedProd.cacheKey(), pinned);
  // Asked anew every time, never cached.
  EXPECT_EQ(keys->calls.load(), 3);

  // A second key with its own pinned result shows that the cache key depends on the build key and
  // not on the label alone.
  BuildKey other{};
  other.fill(0xFF);
  EXPECT_EQ(prod({}, std::make_shared<FixedKeys>(other)).cacheKey(),
            "2b0d6ec390331ea9d09a8d9013dc2f52fea5e53390e77a615230708f6645a892");
}

TEST(BuildConfigSigning, DevelopmentIsNeverSigned) {
  auto keys = std::make_shared<FixedKeys>(countingKey());
  BuildConfig config = dev({}, keys);
  EXPECT_FALSE(config.isSigned());
  EXPECT_EQ(config.buildKey(), std::nullopt);
  EXPECT_EQ(config.cacheKey(), std::nullopt);
  // Zero calls show that the key source is not even asked, beyond its answer being dropped.
  EXPECT_EQ(keys->calls.load(), 0);
}

TEST(BuildConfigSigning, NoKeyMeansUnsigned) {
  // No provider at all (the native helper library is not there).
  BuildConfig bare = BuildConfig::compiled(nullptr);
  EXPECT_FALSE(bare.isSigned());
  EXPECT_EQ(bare.cacheKey(), std::nullopt);
  // A provider that yields no key.
  BuildConfig keyless = BuildConfig::compiled(std::make_shared<FixedKeys>(std::nullopt));
  EXPECT_FALSE(keyless.isSigned());
  EXPECT_EQ(keyless.buildKey(), std::nullopt);
  // A signed flag without any provider still holds no key.
  BuildConfig flagOnly(true, BuildEnv::prod, {});
  // Here the flag alone is set, so what counts is that both key methods cope with a missing
  // provider.
  EXPECT_EQ(flagOnly.buildKey(), std::nullopt);
  EXPECT_EQ(flagOnly.cacheKey(), std::nullopt);
}

// The test program may be compiled for either environment, so the expectation is worked out from
// compiledEnv: with a key on offer, a production build is signed and a development build is not.
TEST(BuildConfigCompiled, SignedExactlyWhenTheProviderYieldsAKey) {
  BuildConfig config = BuildConfig::compiled(std::make_shared<FixedKeys>(countingKey()));
  EXPECT_EQ(config.env(), BuildConfig::compiledEnv());
  EXPECT_EQ(config.isSigned(), BuildConfig::compiledEnv() == BuildEnv::prod);
}

// The order matters: current() has to run first, since installing a provider is refused only once
// the configuration exists. That state belongs to the process, so a test running after this one in
// the same program cannot install a provider either.
TEST(BuildConfigCompiled, CurrentIsMadeOnceAndThenFixed) {
  const BuildConfig& first = BuildConfig::current();
  EXPECT_EQ(&first, &BuildConfig::current());
  EXPECT_EQ(first.env(), BuildConfig::compiledEnv());
  // The provider can no longer change what current() made.
  EXPECT_THROW(BuildConfig::installKeyProvider(std::make_shared<FixedKeys>(countingKey())), StateError);
}

TEST(BuildConfigCompiled, ProcessEnvironmentMatchesGetenv) {
  // ctest sets VELKORA_SOURCE_DIR for every test program.
  ASSERT_NE(std::getenv("VELKORA_SOURCE_DIR"), nullptr);
  Environment env = BuildConfig::processEnvironment();
  ASSERT_TRUE(env.contains("VELKORA_SOURCE_DIR"));
  for (const auto& [name, value] : env) {
    SCOPED_TRACE(name);
    const char* actual = std::getenv(name.c_str());
    // A fatal check, because the comparison below would otherwise build a string from a null
    // pointer.
    ASSERT_NE(actual, nullptr);
    EXPECT_EQ(value, actual);
  }
}

}  // namespace
}  // namespace velkora
