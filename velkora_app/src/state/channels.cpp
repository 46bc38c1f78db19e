// In-process method channels and app attestation.
#include "velkora/app/channels.hpp"

namespace velkora::app {

// Named channels carry calls both ways: invoke() looks up a host handler and answers through a
// OneShot on the loop, while callApplication() runs an application handler directly and returns or
// throws. A channel with no handler ends in MissingPlugin in both directions. Attestation is a
// client of invoke() that turns the host's answer, or several kinds of failure, into a map. The
// mobile functions at the end give empty values.
MissingPlugin::MissingPlugin(const std::string& method, const std::string& channel)
    : Error("No implementation found for method " + method + " on channel " + channel,
            "No implementation found for method " + method + " on channel " + channel) {}

void MethodChannels::invoke(const std::string& channel, const std::string& method, Value arguments, Then<Value> done) {
  // Answers are posted, whether the host answers at once or later.
  OneShot<Value> reply(loop_, [done = std::move(done)](Outcome<Value> outcome) {
    if (done) done(std::move(outcome));
  });
  auto it = host_.find(channel);
  if (it == host_.end()) {
    reply.settle(Outcome<Value>::failure(std::make_exception_ptr(MissingPlugin(method, channel))));
    return;
  }
  try {
    it->second(method, arguments, reply.completer());
  } catch (...) {
    // A handler that throws instead of using its completer still produces an answer, so the
    // exception reaches done and not the caller of invoke().
    reply.settle(Outcome<Value>::failure(std::current_exception()));
  }
}

void MethodChannels::setHandler(const std::string& channel, Handler handler) {
  application_[channel] = std::move(handler);
}

void MethodChannels::registerHost(const std::string& channel, HostHandler handler) {
  host_[channel] = std::move(handler);
}

Value MethodChannels::callApplication(const std::string& channel, const std::string& method, const Value& arguments) {
  auto it = application_.find(channel);
  if (it == application_.end()) throw MissingPlugin(method, channel);
  return it->second(method, arguments);
}

Map noAttestation() { return Map{{"kind", "none"}}; }

void ChannelAttestation::attest(const std::string& digest, Then<Map> done) {
  OneShot<Value> answer(loop_, [done = std::move(done)](Outcome<Value> outcome) {
    if (outcome.ok()) {
      const Value& token = outcome.value();
      // A token that is not a string, or is empty, counts as no attestation, not as an error.
      if (token.isString() && !token.asString().empty()) {
        done(Map{{"kind", kKind}, {"token", token.asString()}});
      } else {
        done(noAttestation());
      }
      return;
    }
    try {
      // Rethrown to sort by type: a missing plugin, a platform error and a timeout become kind
      // "none"; other errors reach done as failures.
      std::rethrow_exception(outcome.error());
    } catch (const MissingPlugin&) {
      done(noAttestation());
    } catch (const PlatformError&) {
      done(noAttestation());
    } catch (const TimeLimitExceeded&) {
      done(noAttestation());
    } catch (...) {
      done(Outcome<Map>::failure(std::current_exception()));
    }
  });
  // Set before invoke(), so a host that never answers ends as a timeout.
  answer.limit(kTimeLimit, "attestation");
  channels_.invoke(kChannel, "attest", Map{{"digest", digest}}, answer.completer());
}

std::optional<Map> mobileFacts() { return std::nullopt; }

std::pair<std::optional<std::string>, std::optional<std::string>> mobileVendorId() { return {}; }

std::pair<std::optional<std::string>, std::optional<std::string>> mobilePack() { return {}; }

}  // namespace velkora::app
