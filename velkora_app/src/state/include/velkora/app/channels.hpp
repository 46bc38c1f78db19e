// The host shell's method channels and the services reached through them.
// On this desktop the host shell is this executable itself: a channel is
// answered by a handler registered in-process, and no native handler is
// registered for "velkora/updater" or "velkora/attest", so an update offer
// ends in "The updater did not start: ..." and attestation proves nothing.
// Loop thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "velkora/app/main_loop.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::app {

// The host has no handler for the channel's method.
class MissingPlugin : public Error {
 public:
  MissingPlugin(const std::string& method, const std::string& channel);
  const char* className() const noexcept override { return "MissingPlugin"; }
};

// The host's handler reported a failure.
class PlatformError : public Error {
 public:
  explicit PlatformError(std::string message) : Error(message, "PlatformError: " + message) {}
  const char* className() const noexcept override { return "PlatformError"; }
};

class MethodChannels {
 public:
  // A handler answers a call (method, arguments) with a value, or throws.
  using Handler = std::function<Value(const std::string& method, const Value& arguments)>;

  explicit MethodChannels(MainLoop& loop) : loop_(loop) {}

  // Application to host: the host's handler of the channel answers, later,
  // on the loop thread; MissingPlugin without one.
  void invoke(const std::string& channel, const std::string& method, Value arguments, Then<Value> done);
  // Host to application: the application's handler of the channel gets
  // the host's calls (one handler per channel; a second replaces the first).
  void setHandler(const std::string& channel, Handler handler);

  // The host side. A host handler answers the application's calls on the
  // channel through `reply`, at once or later; callApplication delivers a
  // host call to the application's handler (MissingPlugin without one).
  using HostHandler = std::function<void(const std::string& method, const Value& arguments, Then<Value> reply)>;
  void registerHost(const std::string& channel, HostHandler handler);
  Value callApplication(const std::string& channel, const std::string& method, const Value& arguments);

 private:
  MainLoop& loop_;
  std::map<std::string, HostHandler> host_;
  std::map<std::string, Handler> application_;
};

// The attestation that proves nothing.
Map noAttestation();

// App attestation over "velkora/attest".
class ChannelAttestation {
 public:
  static constexpr const char* kKind = "app-attest";
  static constexpr const char* kChannel = "velkora/attest";
  static constexpr std::chrono::milliseconds kTimeLimit{20'000};

  explicit ChannelAttestation(MainLoop& loop, MethodChannels& channels) : loop_(loop), channels_(channels) {}

  // {"kind": "app-attest", "token": ...} for a non-empty text token; the
  // attestation that proves nothing for an empty answer, no handler, a
  // platform error or no answer within 20 s; other failures pass on.
  void attest(const std::string& digest, Then<Map> done);

 private:
  MainLoop& loop_;
  MethodChannels& channels_;
};

// The providers that differ by platform; on this desktop they answer
// nothing: no mobile device facts, no vendor identifier, no pack of the
// mobile host.
std::optional<Map> mobileFacts();
std::pair<std::optional<std::string>, std::optional<std::string>> mobileVendorId();
std::pair<std::optional<std::string>, std::optional<std::string>> mobilePack();

}  // namespace velkora::app
