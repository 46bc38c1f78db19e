/*
 * Settles once per process whether this is a development or production build, whether it counts as
 * signed, and which environment settings it obeys. A key provider has to be installed before the
 * first call of current(), which freezes the configuration. The knob readers at the end turn
 * single settings into typed values, and all of them go through knob(), so the production
 * restriction holds for them too.
 */
#include "velkora/definitions/build_config.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/text.hpp"

extern char** environ;

namespace velkora {

#if defined(VELKORA_DEVELOPMENT_BUILD) && VELKORA_DEVELOPMENT_BUILD
static constexpr BuildEnv kCompiledEnv = BuildEnv::dev;
#else
static constexpr BuildEnv kCompiledEnv = BuildEnv::prod;
#endif

#ifndef VELKORA_RESULTS_HOST
#define VELKORA_RESULTS_HOST "results.velkora.invalid"
#endif
#ifndef VELKORA_DOWNLOAD_HOST
#define VELKORA_DOWNLOAD_HOST "download.velkora.invalid"
#endif
#ifndef VELKORA_SITE_HOST
#define VELKORA_SITE_HOST "velkora.invalid"
#endif

const char* const kBuiltInResultsEndpoint = "https://" VELKORA_RESULTS_HOST "/v1/submissions";
const char* const kBuiltInComponentsUrl = "https://" VELKORA_DOWNLOAD_HOST "/components";
const char* const kUpdatesBaseUrl = "https://" VELKORA_DOWNLOAD_HOST "/updates";
const char* const kSiteUrl = "https://" VELKORA_SITE_HOST;

namespace {

// The label the cache key is derived from. Builds that are to share engine
// caches must keep it identical.
constexpr std::string_view kCacheKeyLabel = "velkora engine cache key v1";

// Guarded by mutex. made turns true when current() picks up keys, and from then on no other
// provider is accepted.
struct CurrentState {
  std::mutex mutex;
  std::shared_ptr<const BuildKeyProvider> keys;
  bool made = false;
};

CurrentState& currentState() {
  static CurrentState state;
  return state;
}

}  // namespace

// signed_ needs a production build as well: a development build that has a key still counts as
// unsigned, so buildKey() and cacheKey() return nothing there.
BuildConfig::BuildConfig(bool signedBuild, BuildEnv env, Environment environment,
                         std::shared_ptr<const BuildKeyProvider> keys)
    : env_(env),
      builtInEndpoint_(kBuiltInResultsEndpoint),
      signed_(signedBuild && env == BuildEnv::prod),
      environment_(std::move(environment)),
      keys_(std::move(keys)) {}

BuildConfig::BuildConfig(bool signedBuild, BuildEnv env) : BuildConfig(signedBuild, env, processEnvironment()) {}

Environment BuildConfig::processEnvironment() {
  Environment out;
  // environ itself can be null, for instance after clearenv().
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    // The first "=" splits the entry, so "A=b=c" gives the name A and the value "b=c". An entry
    // without a name is skipped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

BuildEnv BuildConfig::compiledEnv() noexcept { return kCompiledEnv; }

BuildConfig BuildConfig::compiled(std::shared_ptr<const BuildKeyProvider> keys) {
  bool hasKey = false;
  if (keys) {
    std::optional<BuildKey> key = keys->buildKey();
    hasKey = key.has_value();
    // The key is fetched only to learn whether there is one, so this copy is wiped at once.
    if (key) OPENSSL_cleanse(key->data(), key->size());
  }
  return BuildConfig(hasKey, kCompiledEnv, processEnvironment(), std::move(keys));
}

const BuildConfig& BuildConfig::current() {
  // A failure while making it propagates and the next call tries again, as a
  // function-local static does.
  static const BuildConfig config = [] {
    CurrentState& state = currentState();
    std::shared_ptr<const BuildKeyProvider> keys;
    {
      std::lock_guard lock(state.mutex);
      // Set under the same lock that reads keys: an installation either comes early enough to be
      // used or throws. It stays set when making the configuration fails, so a retry uses the same
      // provider.
      state.made = true;
      keys = state.keys;
    }
    return compiled(std::move(keys));
  }();
  return config;
}

void BuildConfig::installKeyProvider(std::shared_ptr<const BuildKeyProvider> keys) {
  CurrentState& state = currentState();
  std::lock_guard lock(state.mutex);
  if (state.made) throw StateError("the build configuration is already in use");
  state.keys = std::move(keys);
}

std::optional<std::string> BuildConfig::knob(std::string_view name) const {
  // Production ignores every knob but this one, so the environment cannot redirect or reshape a
  // released build.
  if (env_ == BuildEnv::prod && name != "VELKORA_NO_BROWSER") return std::nullopt;
  auto it = environment_.find(name);
  if (it == environment_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool BuildConfig::knobOn(std::string_view name) const {
  auto value = knob(name);
  return value && *value == "1";
}

std::optional<std::string> BuildConfig::resultsEndpoint() const {
  // Production has a fixed endpoint; a development build has none unless the knob names one.
  if (env_ == BuildEnv::prod) return builtInEndpoint_;
  return knob("VELKORA_SUBMIT_URL");
}

std::optional<BuildKey> BuildConfig::buildKey() const {
  if (!signed_ || !keys_) return std::nullopt;
  return keys_->buildKey();
}

std::optional<std::string> BuildConfig::cacheKey() const {
  std::optional<BuildKey> key = buildKey();
  if (!key) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(kCacheKeyLabel.data()), kCacheKeyLabel.size(), mac, &macLen);
  // Wiped before the result is checked, so the throwing path leaves no key behind either.
  OPENSSL_cleanse(key->data(), key->size());
  if (ok == nullptr || macLen != 32) throw StateError("HMAC-SHA256 of the cache key failed");
  std::string out = hexLower(mac, macLen);
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

std::string BuildConfig::aboutLine() const {
  return env_ == BuildEnv::dev ? "development build \xC2\xB7 local reports only" : "";
}

bool isSlimBuild(const BuildConfig& config) {
  // A production build is slim whatever the environment says. A development build is slim only
  // with VELKORA_SLIM=1 and no workload folder of its own set in VELKORA_WORKLOADS.
  if (!config.isDevelopment()) return true;
  return config.knobOn("VELKORA_SLIM") && !config.knob("VELKORA_WORKLOADS");
}

std::optional<double> secondsKnob(const BuildConfig& config) {
  auto text = config.knob("VELKORA_SECONDS");
  if (!text) return std::nullopt;
  std::string_view s = trimBlanks(*text);
  // from_chars takes no leading plus, so one is removed here: "+30" reads as 30, while "++30",
  // "+-30" and "-30" are refused below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // The whole text must be a number, so "30s" is refused. from_chars also accepts "inf" and "nan",
  // which the next test rejects.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!std::isfinite(value) || !(value > 0.0)) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> backendsKnob(const BuildConfig& config) {
  auto text = config.knob("VELKORA_BACKENDS");
  if (!text) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rest(*text);
  while (true) {
    auto comma = rest.find(',');
    // Without a further comma the count is npos and the rest is taken whole. "mlx, ,coreml" gives
    // two names; a text of commas and blanks alone reads as unset.
    std::string_view item = trimBlanks(rest.substr(0, comma));
    if (!item.empty()) names.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

}  // namespace velkora
