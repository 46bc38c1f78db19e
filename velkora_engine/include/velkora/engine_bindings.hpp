// The sixteen operations of the engine C interface, bound either through an
// engine's function table (`vk_get_api_<engine>`) or symbol by symbol.
//
// Each operation is resolved on its first call and kept. An operation that
// cannot be resolved (a symbol the library does not export, or an empty table
// slot) throws ArgumentError "Failed to lookup symbol '<symbol>'..." at that
// call, every time, and is never called through NULL.
//
// Not thread-safe: a bindings object is used by the thread that owns its
// backend.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velkora/engine_api.h"
#include "velkora/native_library.hpp"

namespace velkora {

class VelkoraEngineBindings {
 public:
  // Answers the address of a generic symbol, or nullptr when there is none.
  using Lookup = std::function<void*(std::string_view symbol)>;

  VelkoraEngineBindings(NativeLibrary library, Lookup lookup, bool throughTable);

  // True when bound through the engine's function table.
  bool throughTable() const noexcept { return throughTable_; }
  const NativeLibrary& library() const noexcept { return library_; }

  int32_t vk_abi_version();
  const char* vk_backend_name();
  int32_t vk_backend_available(char** reason_out);
  char* vk_backend_targets();
  char* vk_backend_versions();
  void* vk_session_open(const char* target_key, const char* variant_json, const char* options_json, char** err_out);
  int32_t vk_session_io_spec(void* session, char** json_out);
  int32_t vk_session_predict(void* session, const vk_tensors* inputs, vk_tensors* outputs, char** err_out);
  int32_t vk_session_predict_batch(void* session, const vk_tensors* inputs, int32_t n_items, vk_tensors* outputs,
                                   char** err_out);
  int32_t vk_session_timed_loop(void* session, const vk_tensors* inputs, int32_t n_sets, const char* options_json,
                                const int32_t* keep, int32_t n_keep, const int32_t* stop_flag,
                                vk_progress_fn progress, void* user, double** latencies_out, int32_t* count_out,
                                char** checkpoints_out, vk_tensors** kept_out, char** err_out);
  int32_t vk_session_concurrency_probe(void* session, const vk_tensors* inputs, int32_t streams, int32_t iters,
                                       const int32_t* stop_flag, double* ips_out, char** err_out);
  int32_t vk_session_contention_probe(void* session, void* rival, const vk_tensors* inputs,
                                      const vk_tensors* rival_inputs, int32_t iters, const int32_t* stop_flag,
                                      double* ips_out, double* rival_ips_out, char** err_out);
  char* vk_session_placement(void* session);
  void vk_session_close(void* session);
  void vk_free(void* p);
  void vk_tensors_free(vk_tensors* t, int32_t free_struct);

 private:
  void* resolve(int index, const char* symbol);

  NativeLibrary library_;
  Lookup lookup_;
  bool throughTable_;
  std::array<void*, VK_BACKEND_API_SLOT_COUNT> resolved_{};
};

// Byte offset of a generic symbol's slot in the function table;
// ArgumentError "no table entry for <symbol>" outside the sixteen.
std::size_t tableOffsetOf(std::string_view symbol);

// Binds an opened library for the engine name ("mlx", "coreml",
// "onnxruntime", "litert"): through its table when it exports
// `vk_get_api_<engine>` (called exactly once, here), else symbol by symbol.
// An entry that answers NULL makes the library unusable: ArgumentError
// "vk_get_api_<engine> returned no function table". Does not call abi.
VelkoraEngineBindings bindingsFor(const NativeLibrary& library, std::string_view engineName);

}  // namespace velkora
