#include "velkora/native_library.hpp"

#include <dlfcn.h>

#include <regex>
#include <system_error>

#include "velkora/formats/errors.hpp"

namespace velkora {

namespace fs = std::filesystem;

void* NativeLibrary::symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

std::string libraryFileName(std::string_view name) { return "lib" + std::string(name) + ".so"; }

fs::path bundleExecutableFor(const fs::path& resolved) {
  static const std::regex helper(R"(^(.*\.app/Contents)/Helpers/[^/]+\.app/Contents/MacOS/([^/]+)$)");
  std::smatch m;
  const std::string text = resolved.string();
  if (std::regex_match(text, m, helper)) return fs::path(m[1].str() + "/MacOS/" + m[2].str());
  return resolved;
}

fs::path bundleExecutable() {
  std::error_code ec;
  fs::path resolved = fs::canonical("/proc/self/exe", ec);
  if (ec) throw FileSystemError("Cannot resolve the running executable", "/proc/self/exe", ec.value());
  return bundleExecutableFor(resolved);
}

std::vector<fs::path> nativeLibraryCandidates(const fs::path& executable, std::string_view name) {
  const std::string file = libraryFileName(name);
  const fs::path executableFolder = executable.parent_path();
  const fs::path contentsFolder = executableFolder.parent_path();
  return {executableFolder / file, contentsFolder / "Frameworks" / file};
}

namespace {

// A library the loader opens and that exports `probe`, else none. Only the
// loader's refusal is absorbed.
std::optional<NativeLibrary> tryOpen(const fs::path& path, const std::string& probe) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  NativeLibrary library(handle, path, false);
  if (!library.exports(probe)) return std::nullopt;
  return library;
}

bool isRegularFile(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec && st.type() != fs::file_type::not_found) {
    throw FileSystemError("Cannot check a native library candidate", path.string(), ec.value());
  }
  return st.type() == fs::file_type::regular;
}

}  // namespace

std::optional<NativeLibrary> openNativeLibraryBeside(const fs::path& executable, std::string_view name,
                                                     std::string_view probeSymbol,
                                                     std::optional<std::string> linkedSymbol) {
  const std::string probe(probeSymbol);
  const std::string inProcess = linkedSymbol ? *linkedSymbol : probe;
  // The application may itself be linked with an engine; an engine's
  // generic abi symbol in the process says nothing about which engine.
  if (inProcess != "vk_abi_version") {
    void* self = dlopen(nullptr, RTLD_NOW);
    if (self != nullptr && dlsym(self, inProcess.c_str()) != nullptr) {
      return NativeLibrary(self, fs::path(), true);
    }
  }
  for (const fs::path& candidate : nativeLibraryCandidates(executable, name)) {
    if (!isRegularFile(candidate)) continue;
    if (auto library = tryOpen(candidate, probe)) return library;
  }
  return tryOpen(libraryFileName(name), probe);
}

std::optional<NativeLibrary> openNativeLibrary(std::string_view name, std::string_view probeSymbol,
                                               std::optional<std::string> linkedSymbol) {
  return openNativeLibraryBeside(bundleExecutable(), name, probeSymbol, std::move(linkedSymbol));
}

std::string readAscii(const char* buffer) { return std::string(buffer, 64); }

}  // namespace velkora
