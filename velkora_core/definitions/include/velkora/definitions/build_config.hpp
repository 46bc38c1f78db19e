// How this build of the application behaves: development or production,
// which environment knobs it honours, whether it is signed, where results go
// and the cache key handed to engines that keep compiled caches.
//
// A BuildConfig is immutable once made. BuildConfig::current() is made once
// per process on first use (thread-safe) and then read everywhere; tests build
// their own configurations with an injected environment instead.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

enum class BuildEnv { dev, prod };

using BuildKey = std::array<std::uint8_t, 32>;

// Where the build key comes from: the native helper library once it is bound.
// Implementations must be thread-safe; buildKey() answers a fresh copy on every
// call (the caller owns and wipes it) or nothing when no key is available.
class BuildKeyProvider {
 public:
  virtual ~BuildKeyProvider() = default;
  virtual std::optional<BuildKey> buildKey() const = 0;
};

using Environment = std::map<std::string, std::string, std::less<>>;

class BuildConfig {
 public:
  // The signed flag survives only in a production build. `keys` is asked for
  // the key on every buildKey() call; without one the build holds no key.
  BuildConfig(bool signedBuild, BuildEnv env, Environment environment,
              std::shared_ptr<const BuildKeyProvider> keys = nullptr);
  // Same, with the environment of this process read now.
  BuildConfig(bool signedBuild, BuildEnv env);

  // The configuration built into this program: production unless the build
  // was configured with VELKORA_DEVELOPMENT. Signed exactly when `keys` yields
  // a key now.
  static BuildConfig compiled(std::shared_ptr<const BuildKeyProvider> keys = nullptr);
  // Made from compiled() with the installed provider on first use; never
  // changes afterwards.
  static const BuildConfig& current();
  // Installs the key provider current() will use. Must be called before the
  // first current(); afterwards it throws StateError.
  static void installKeyProvider(std::shared_ptr<const BuildKeyProvider> keys);
  // The kind compiled() makes.
  static BuildEnv compiledEnv() noexcept;

  // The process environment as a map, read at the time of the call.
  static Environment processEnvironment();

  BuildEnv env() const noexcept { return env_; }
  bool isDevelopment() const noexcept { return env_ == BuildEnv::dev; }
  bool isSigned() const noexcept { return signed_; }
  const Environment& environment() const noexcept { return environment_; }

  // A knob's value when set and non-empty. A production build answers only
  // VELKORA_NO_BROWSER.
  std::optional<std::string> knob(std::string_view name) const;
  // True exactly when knob(name) is the text "1".
  bool knobOn(std::string_view name) const;
  // The built-in endpoint in production; VELKORA_SUBMIT_URL (or nothing) in
  // development.
  std::optional<std::string> resultsEndpoint() const;
  // A fresh copy of the key when signed and a provider answers; never cached.
  std::optional<BuildKey> buildKey() const;
  // HMAC-SHA256 of the build's cache label keyed with the build key, as 64
  // lowercase hex characters; nothing without a key.
  std::optional<std::string> cacheKey() const;
  // "development build · local reports only", or empty in production.
  std::string aboutLine() const;

 private:
  BuildEnv env_;
  std::string builtInEndpoint_;
  bool signed_;
  Environment environment_;
  std::shared_ptr<const BuildKeyProvider> keys_;
};

// The addresses built into the program, all HTTPS, on the hosts the build was
// configured with (VELKORA_RESULTS_HOST, VELKORA_DOWNLOAD_HOST and
// VELKORA_SITE_HOST; by default names under .invalid, which never resolve).
// The results endpoint (path "/v1/submissions").
extern const char* const kBuiltInResultsEndpoint;
// The components base address (path "/components") of the download host.
extern const char* const kBuiltInComponentsUrl;
// The update feeds' base address (path "/updates") of the download host.
extern const char* const kUpdatesBaseUrl;
// The maker's web site, without a path.
extern const char* const kSiteUrl;

// Slim builds take their pack from the component store: every production
// build, and a development build with VELKORA_SLIM "1" and no VELKORA_WORKLOADS.
bool isSlimBuild(const BuildConfig& config);

// VELKORA_SECONDS as a finite number above 0 (blanks around it allowed), or
// nothing: text that is not a number, NaN, infinities, 0 and negatives are
// all refused.
std::optional<double> secondsKnob(const BuildConfig& config);
// VELKORA_BACKENDS split on ",", items trimmed, blank items dropped; nothing
// when unset or when no name remains.
std::optional<std::vector<std::string>> backendsKnob(const BuildConfig& config);

}  // namespace velkora
