#include "velkora/native_library.hpp"

#include <dlfcn.h>
#include <link.h>

#include <regex>
#include <system_error>

#include "velkora/formats/errors.hpp"

namespace velkora {

namespace fs = std::filesystem;

void* NativeLibrary::symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

std::string libraryLocation(const NativeLibrary& library) {
  if (library.isProcess()) return "the running process";
  link_map* map = nullptr;
  if (dlinfo(library.handle(), RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      map->l_name[0] != '\0')
    return map->l_name;
  return library.path().string();
}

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

// The loader's text for its last failure on this thread, which names the
// file; `fallback` when it has none. Read before any other dl call, which
// may clear it.
std::string loaderText(std::string fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::move(fallback);
}

// What glibc answers when the linker's search finds no file of the name.
bool notFoundBySearch(const std::string& loaderText) {
  return loaderText.find("cannot open shared object file: No such file or directory") != std::string::npos;
}

// A library the loader opens and that exports `probe`, else none with the
// reason. Only the loader's refusal is absorbed.
std::optional<NativeLibrary> tryOpen(const fs::path& path, const std::string& probe, bool bySearch,
                                     PassedOver* passedOver) {
  dlerror();  // a stale text must not be taken for this call's
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::string why = loaderText(path.string() + ": the loader refused it");
    if (passedOver != nullptr && !(bySearch && notFoundBySearch(why))) passedOver->push_back(std::move(why));
    return std::nullopt;
  }
  NativeLibrary library(handle, path, false);
  dlerror();
  if (!library.exports(probe)) {
    std::string why = loaderText("");
    if (why.empty()) why = libraryLocation(library) + ": does not export " + probe;
    if (passedOver != nullptr) passedOver->push_back(std::move(why));
    return std::nullopt;
  }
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
                                                     std::optional<std::string> linkedSymbol, PassedOver* passedOver) {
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
    if (auto library = tryOpen(candidate, probe, false, passedOver)) return library;
  }
  return tryOpen(libraryFileName(name), probe, true, passedOver);
}

std::optional<NativeLibrary> openNativeLibrary(std::string_view name, std::string_view probeSymbol,
                                               std::optional<std::string> linkedSymbol, PassedOver* passedOver) {
  return openNativeLibraryBeside(bundleExecutable(), name, probeSymbol, std::move(linkedSymbol), passedOver);
}

std::string readAscii(const char* buffer) { return std::string(buffer, 64); }

}  // namespace velkora
