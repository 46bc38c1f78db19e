// Finding and opening the application's own native libraries.
//
// A library is looked for in the running process, beside the executable, in
// the Frameworks folder beside the executable's folder, and last through the
// dynamic linker's search. Handles are never closed: a library, once opened,
// stays loaded for the life of the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

// An open native library, or the running process itself. Copies share the
// handle; nothing closes it.
class NativeLibrary {
 public:
  NativeLibrary(void* handle, std::filesystem::path path, bool isProcess)
      : handle_(handle), path_(std::move(path)), isProcess_(isProcess) {}

  // The address of `name`, or nullptr when the library does not export it.
  void* symbol(const std::string& name) const;
  bool exports(const std::string& name) const { return symbol(name) != nullptr; }

  void* handle() const { return handle_; }
  // The file that was opened: a candidate path, the bare file name given to
  // the dynamic linker, or empty for the process.
  const std::filesystem::path& path() const { return path_; }
  bool isProcess() const { return isProcess_; }

 private:
  void* handle_;
  std::filesystem::path path_;
  bool isProcess_;
};

// Why a search passed over each library it looked at, in search order: the
// loader's own text (which names the file), or the file and why it could
// not be used.
using PassedOver = std::vector<std::string>;

// The file the loader took the library from: its full path also when the
// linker's search found it by name; "the running process" for the process.
std::string libraryLocation(const NativeLibrary& library);

// "lib" + name + ".so".
std::string libraryFileName(std::string_view name);

// The resolved path of the running executable (/proc/self/exe), mapped by
// bundleExecutableFor. Throws FileSystemError when it cannot be resolved.
std::filesystem::path bundleExecutable();

// For a helper program nested in an application bundle
// (<X>.app/Contents/Helpers/<Y>.app/Contents/MacOS/<tool>), the executable of
// the same name in the main bundle (<X>.app/Contents/MacOS/<tool>); any
// other path unchanged.
std::filesystem::path bundleExecutableFor(const std::filesystem::path& resolved);

// The files looked at for `name`, in order: beside `executable`, then in the
// Frameworks folder beside the executable's folder.
std::vector<std::filesystem::path> nativeLibraryCandidates(const std::filesystem::path& executable,
                                                           std::string_view name);

// Opens the library `name` that exports `probeSymbol`, or none.
// When the process already exports `linkedSymbol` (default: the probe
// symbol), the answer is the process; "vk_abi_version" is never looked for
// in the process, since the application itself may be linked with an engine.
// A library the loader refuses, or one without the probe, is passed over,
// its reason appended to `passedOver` when given (a candidate that is no
// file, and a name the linker's search does not find, are no library and
// leave none); any other failure (a candidate whose existence cannot be
// checked) throws FileSystemError.
std::optional<NativeLibrary> openNativeLibrary(std::string_view name, std::string_view probeSymbol,
                                               std::optional<std::string> linkedSymbol = std::nullopt,
                                               PassedOver* passedOver = nullptr);

// The same search for a given executable path instead of the running one.
std::optional<NativeLibrary> openNativeLibraryBeside(const std::filesystem::path& executable, std::string_view name,
                                                     std::string_view probeSymbol,
                                                     std::optional<std::string> linkedSymbol = std::nullopt,
                                                     PassedOver* passedOver = nullptr);

// The text in exactly the first 64 bytes of `buffer` (no terminator search).
std::string readAscii(const char* buffer);

}  // namespace velkora
