/*
 * Keeps a process-wide list of named backend factories and builds backends from it. Factories are
 * added by name, then looked up after alias resolution; asking for several at once turns failures
 * into notes, so one engine that can't load doesn't cost the others. The last function is
 * separate: it splits a text of name=path pairs.
 */
#include "velkora/registry.hpp"

#include <algorithm>

#include "velkora/formats/errors.hpp"

namespace velkora {
namespace {

struct Registry {
  std::vector<std::pair<std::string, BackendFactory>> factories;
};

// Built on first use, so a registration that runs during static initialisation finds it ready. The
// list has no lock: registering must not overlap a lookup in another thread.
Registry& registry() {
  static Registry r;
  return r;
}

std::string resolveAlias(std::string_view name) { return name == "ort" ? std::string("onnxruntime") : std::string(name); }

std::string joined(const std::vector<std::string>& texts, std::string_view separator = ", ") {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

}  // namespace

// A name already present keeps its place and gets the new factory, so the list holds each name
// once.
BackendFactory registerBackend(std::string name, BackendFactory factory) {
  auto& f = registry().factories;
  auto it = std::find_if(f.begin(), f.end(), [&](const auto& e) { return e.first == name; });
  if (it != f.end())
    it->second = factory;
  else
    f.emplace_back(std::move(name), factory);
  return factory;
}

std::vector<std::string> registeredBackendNames() {
  std::vector<std::string> names;
  for (const auto& [name, factory] : registry().factories) names.push_back(name);
  return names;
}

void clearBackendRegistry() { registry().factories.clear(); }

// Calls the factory anew for each request, nothing is cached. The error quotes the name as given,
// before the alias is resolved.
std::unique_ptr<Backend> createBackend(std::string_view name) {
  const std::string resolved = resolveAlias(name);
  for (const auto& [registered, factory] : registry().factories)
    if (registered == resolved) return factory();
  throw ArgumentError("unknown backend '" + std::string(name) + "' (choose from " + joined(registeredBackendNames()) + ")");
}

CreatedBackends createBackends(const std::optional<std::vector<std::string>>& names) {
  // No list means the two defaults; an empty list means no backends at all.
  const std::vector<std::string> wanted = names ? *names : std::vector<std::string>{"coreml", "mlx"};
  CreatedBackends out;
  for (const auto& name : wanted) {
    try {
      std::unique_ptr<Backend> backend = createBackend(name);
      const std::string engine = backend->name();
      const bool built = std::any_of(out.backends.begin(), out.backends.end(),
                                     [&](const auto& b) { return b->name() == engine; });
      // Keeps one backend per engine. With {"ort", "onnxruntime"} both resolve to onnxruntime, so
      // the second finds the first already built and becomes a note.
      if (engine != resolveAlias(name) || built) {
        out.notes.push_back(name + ": its library is the " + engine + " engine's");
        continue;
      }
      out.backends.push_back(std::move(backend));
    } catch (const ArgumentError& e) {
      // createBackend's text for an unknown name already quotes it, so no prefix is added.
      out.notes.push_back(e.message());
    } catch (const EngineLibraryMissing& e) {
      std::string note = name + ": " + e.what();
      if (!e.passedOver().empty()) note += " (passed over: " + joined(e.passedOver(), "; ") + ")";
      out.notes.push_back(std::move(note));
      for (const std::string& reason : e.passedOver()) out.passedOver.emplace_back(name, reason);
    } catch (const std::exception& e) {
      out.notes.push_back(name + ": " + e.what());
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseEpLibs(const std::optional<std::string>& text) {
  auto trim = [](std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string();
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  while (true) {
    auto semi = rest.find(';');
    std::string piece = trim(rest.substr(0, semi));
    auto eq = piece.find('=');
    // Splits at the first '=', so a value may contain more of them. "a=1; b = 2;;c" gives (a,1)
    // and (b,2); the empty piece and "c" are skipped.
    if (!piece.empty() && eq != std::string::npos) out.emplace_back(trim(piece.substr(0, eq)), trim(piece.substr(eq + 1)));
    // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace velkora
