// One opener per engine: find the library, bind it, check its abi and build
// the backend with the engine's format, options and compile rule.
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/registry.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// Bindings of a library whose abi is 2; none, with the reason, for a library
// that cannot be used (an entry without a table, an empty abi slot, another
// abi).
std::optional<VelkoraEngineBindings> usableBindings(const NativeLibrary& library, std::string_view engine,
                                                    PassedOver* passedOver) {
  // Records one "location: reason" line; with a null passedOver the reason is dropped and the
  // library is still rejected.
  auto passOver = [&](const std::string& why) {
    if (passedOver) passedOver->push_back(libraryLocation(library) + ": " + why);
  };
  // Only ArgumentError becomes a recorded reason, such as the one bindingsFor throws for a null
  // table. Other exceptions pass through to the caller.
  try {
    VelkoraEngineBindings b = bindingsFor(library, engine);
    const std::int32_t abi = b.vk_abi_version();
    // The match is exact, so a newer library is refused just like an older one. With 2 wanted, a
    // library reporting 3 leaves "engine interface version 3, wanted 2".
    if (abi == VK_ABI_VERSION) return b;
    passOver("engine interface version " + std::to_string(abi) + ", wanted " + std::to_string(VK_ABI_VERSION));
  } catch (const ArgumentError& e) {
    passOver(e.message());
  }
  return std::nullopt;
}

// An executable given in the search wins over the bundle's own, so the folder agrees with the
// place findEngineLibrary looks in.
fs::path executableFolder(const LibrarySearch& search) {
  return (search.executable ? *search.executable : bundleExecutable()).parent_path();
}

// Shared path for MLX and CoreML. Null means no usable library was found; turning that into an
// exception is left to the registered factories.
std::unique_ptr<FfiBackend> openAppleEngine(std::string_view engine, std::string_view base, const std::string& entry,
                                            std::string format, Map options, FfiBackend::CompilesFn compiles,
                                            const LibrarySearch& search, PassedOver* passedOver) {
  auto library = findEngineLibrary(base, entry, std::nullopt, search, passedOver);
  // The library must export the table entry itself. One that does not is dropped here without
  // adding a reason to passedOver.
  if (!library || !library->exports(entry)) return nullptr;
  auto bindings = usableBindings(*library, engine, passedOver);
  if (!bindings) return nullptr;
  return std::make_unique<FfiBackend>(std::move(*bindings), std::move(format), std::move(options), std::string(engine),
                                      std::move(compiles));
}

// The cache_key option is left out entirely, not set to an empty value, when the config has no
// key.
Map engineCacheOptions(const fs::path& dataDir, const BuildConfig& config) {
  Map options{{"data_dir", dataDir.string()}};
  if (auto key = config.cacheKey()) options.set("cache_key", *key);
  return options;
}

}  // namespace

// With an executable in the search, the library is looked for beside it; otherwise the default
// search of openNativeLibrary applies. Both get the same probe symbol and the same list for
// reasons.
std::optional<NativeLibrary> findEngineLibrary(std::string_view name, std::string_view probeSymbol,
                                               std::optional<std::string> linkedSymbol, const LibrarySearch& search,
                                               PassedOver* passedOver) {
  if (search.executable)
    return openNativeLibraryBeside(*search.executable, name, probeSymbol, std::move(linkedSymbol), passedOver);
  return openNativeLibrary(name, probeSymbol, std::move(linkedSymbol), passedOver);
}

std::unique_ptr<FfiBackend> openMlxBackend(const fs::path& dataDir, const std::optional<std::string>& exporterVersion,
                                           const LibrarySearch& search, PassedOver* passedOver) {
  Map options{{"data_dir", dataDir.string()}};
  // Without an exporter version the option is absent, so the engine's options hold data_dir alone.
  if (exporterVersion) options.set("mlx_exporter", *exporterVersion);
  return openAppleEngine("mlx", "VelkoraMLXDynamic", "vk_get_api_mlx", "mlx", std::move(options), {}, search,
                         passedOver);
}

std::unique_ptr<FfiBackend> openCoreMLBackend(const fs::path& dataDir, const LibrarySearch& search,
                                              PassedOver* passedOver) {
  // The compile rule looks only at the role: a target with role "npu" compiles, and one with
  // another role does not, whatever its options.
  return openAppleEngine(
      "coreml", "VelkoraCoreMLDynamic", "vk_get_api_coreml", "coreml", Map{{"data_dir", dataDir.string()}},
      [](const Target& t) { return t.role == "npu"; }, search, passedOver);
}

// Opens the ONNX Runtime engine in a fixed order: find the library, check its abi, hand over the
// configuration, then build the backend. Null is returned if either of the first two steps fails,
// so a rejected library is never configured.
std::unique_ptr<FfiBackend> openOrtBackend(const BuildConfig* config, const fs::path& dataDir,
                                           const NvidiaDirFn& nvidiaDir, const LibrarySearch& search,
                                           PassedOver* passedOver) {
  auto library =
      findEngineLibrary("velkora_ort", "vk_abi_version", std::string("vk_get_api_onnxruntime"), search, passedOver);
  if (!library) return nullptr;
  auto bindings = usableBindings(*library, "onnxruntime", passedOver);
  if (!bindings) return nullptr;
  // A null config falls back to the current build config, which then supplies both the provider
  // libraries and the cache key.
  const BuildConfig& cfg = config ? *config : BuildConfig::current();

  // The configure function is optional: a library without it skips this block and still gets a
  // backend.
  if (void* configure = library->symbol("vk_ort_configure")) {
    Map doc{{"bundled_dir", executableFolder(search).string()}};
    // nvidiaDir may be an empty function or may return nothing; in both cases the nvidia_dir key
    // is missing from the document.
    if (nvidiaDir)
      if (auto dir = nvidiaDir(cfg, dataDir)) doc.set("nvidia_dir", dir->string());
    List epLibs;
    for (const auto& [name, path] : parseEpLibs(cfg.knob("VELKORA_EP_LIBS")))
      epLibs.push_back(Map{{"name", name}, {"path", path}});
    // ep_libs is written even when no provider libraries are configured, as an empty list.
    doc.set("ep_libs", std::move(epLibs));
    const std::string text = compactJson(doc);
    void (*fn)(const char*);
    static_assert(sizeof fn == sizeof configure);
    std::memcpy(&fn, &configure, sizeof fn);
    // The pointer is valid only until text is destroyed at the end of this block.
    fn(text.c_str());
  }
  // Decides by the target's "ep" option. A missing or non-string value counts as not compiling,
  // and so does a provider outside the three named here: "CPUExecutionProvider" gives false.
  auto compiles = [](const Target& t) {
    const Value* ep = t.options.find("ep");
    if (!ep || !ep->isString()) return false;
    const std::string& e = ep->asString();
    return e == "QNNExecutionProvider" || e == "OpenVINOExecutionProvider" || e == "VitisAIExecutionProvider";
  };
  return std::make_unique<FfiBackend>(std::move(*bindings), "onnx", engineCacheOptions(dataDir, cfg), std::nullopt,
                                      compiles);
}

// Same steps as openOrtBackend up to the abi check, but with no configure call, and the backend is
// built without an engine name or compile rule.
std::unique_ptr<FfiBackend> openLiteRtBackend(const fs::path& dataDir, const BuildConfig* config,
                                              const LibrarySearch& search, PassedOver* passedOver) {
  auto library =
      findEngineLibrary("velkora_litert", "vk_abi_version", std::string("vk_get_api_litert"), search, passedOver);
  if (!library) return nullptr;
  auto bindings = usableBindings(*library, "litert", passedOver);
  if (!bindings) return nullptr;
  const BuildConfig& cfg = config ? *config : BuildConfig::current();
  return std::make_unique<FfiBackend>(std::move(*bindings), "tflite", engineCacheOptions(dataDir, cfg));
}

void registerMlxBackend(const fs::path& dataDir, const std::optional<std::string>& exporterVersion,
                        LibrarySearch search) {
  // The factory captures its values by copy, because the registry may call it after the caller's
  // arguments are gone.
  registerBackend("mlx", [dataDir, exporterVersion, search]() -> std::unique_ptr<Backend> {
    PassedOver passedOver;
    auto b = openMlxBackend(dataDir, exporterVersion, search, &passedOver);
    // Turns the opener's null into an exception that carries the reasons gathered for the
    // libraries passed over.
    if (!b) throw EngineLibraryMissing("mlx", std::move(passedOver));
    return b;
  });
}

void registerCoreMLBackend(const fs::path& dataDir, LibrarySearch search) {
  registerBackend("coreml", [dataDir, search]() -> std::unique_ptr<Backend> {
    PassedOver passedOver;
    auto b = openCoreMLBackend(dataDir, search, &passedOver);
    if (!b) throw EngineLibraryMissing("coreml", std::move(passedOver));
    return b;
  });
}

// Takes the config by value, so the factory keeps its own copy and later changes to the caller's
// object have no effect.
void registerOrtBackend(const fs::path& dataDir, std::optional<BuildConfig> config, NvidiaDirFn nvidiaDir,
                        LibrarySearch search) {
  registerBackend("onnxruntime", [dataDir, config, nvidiaDir, search]() -> std::unique_ptr<Backend> {
    PassedOver passedOver;
    // The pointer refers to the factory's own copy. With no config stored, null is passed and
    // openOrtBackend reads the current config when the factory runs, not at registration.
    auto b = openOrtBackend(config ? &*config : nullptr, dataDir, nvidiaDir, search, &passedOver);
    if (!b) throw EngineLibraryMissing("onnxruntime", std::move(passedOver));
    return b;
  });
}

void registerLiteRtBackend(const fs::path& dataDir, LibrarySearch search) {
  registerBackend("litert", [dataDir, search]() -> std::unique_ptr<Backend> {
    PassedOver passedOver;
    // The null config makes each opening use the build config current at that moment.
    auto b = openLiteRtBackend(dataDir, nullptr, search, &passedOver);
    if (!b) throw EngineLibraryMissing("litert", std::move(passedOver));
    return b;
  });
}

// Registers ONNX Runtime, CoreML and MLX; LiteRT is not among them and needs its own
// registerLiteRtBackend call.
void registerDesktopEngines(const fs::path& dataDir, const Suite& suite, const BuildConfig& config,
                            const LibrarySearch& search) {
  std::optional<std::string> mlxExporter;
  // A missing or non-string "mlx" exporter leaves the version unset, and openMlxBackend then omits
  // the mlx_exporter option.
  if (const Value* v = suite.exporters.find("mlx"); v && v->isString()) mlxExporter = v->asString();
  // The empty braces give an empty nvidiaDir function, so engines registered here are configured
  // without an nvidia_dir.
  registerOrtBackend(dataDir, config, {}, search);
  registerCoreMLBackend(dataDir, search);
  registerMlxBackend(dataDir, mlxExporter, search);
}

}  // namespace velkora
