// The sixteen typed operations over resolved addresses.
#include <cstring>
#include <string>

#include "velkora/engine_bindings.hpp"
#include "velkora/formats/errors.hpp"

namespace velkora {
namespace {

// Each typed operation asks resolve() for its engine function's address, casts that address to the
// function type of the C interface and calls it with the arguments unchanged. resolve() runs the
// lookup on first use and keeps a hit in resolved_, which these enumerators index. A symbol the
// library lacks therefore shows only when its operation is first called, as an ArgumentError.
// Statuses, buffers and error texts pass through untouched, so checking and releasing them is the
// caller's work.
enum Op {
#define VK_OP(slot, symbol) k_##slot,
  VK_BACKEND_API_SLOTS(VK_OP)
#undef VK_OP
};

// Copies the address bits instead of casting, because C++ makes a cast from an object pointer to a
// function pointer only conditionally supported. The assertion stops the build on a platform where
// the two differ in size.
template <class F>
F as(void* address) {
  F f;
  static_assert(sizeof f == sizeof address);
  std::memcpy(&f, &address, sizeof f);
  return f;
}

}  // namespace

// Looks nothing up yet. throughTable changes only the wording of the error resolve() throws.
VelkoraEngineBindings::VelkoraEngineBindings(NativeLibrary library, Lookup lookup, bool throughTable)
    : library_(std::move(library)), lookup_(std::move(lookup)), throughTable_(throughTable) {}

// The index and the symbol must name the same slot: a cached address is returned without looking
// at the symbol, so a mismatched pair would call a function through the wrong type. The cache is
// read and written without a lock.
void* VelkoraEngineBindings::resolve(int index, const char* symbol) {
  if (void* known = resolved_[index]) return known;
  void* address = lookup_(symbol);
  // Nothing is kept for a failed lookup: the next call tries again.
  if (address == nullptr)
    throw ArgumentError("Failed to lookup symbol '" + std::string(symbol) + "'" +
                        (throughTable_ ? ": its slot in the function table is empty" : ": not exported"));
  resolved_[index] = address;
  return address;
}

// Builds the function type, the cache index and the symbol text from the slot. VK_CALL(free,
// vk_free, p) becomes as<vk_free_fn>(resolve(k_free, "vk_free"))(p).
#define VK_CALL(slot, symbol, ...) as<vk_##slot##_fn>(resolve(k_##slot, #symbol))(__VA_ARGS__)

int32_t VelkoraEngineBindings::vk_abi_version() { return as<vk_abi_fn>(resolve(k_abi, "vk_abi_version"))(); }
const char* VelkoraEngineBindings::vk_backend_name() { return VK_CALL(backend_name, vk_backend_name); }
int32_t VelkoraEngineBindings::vk_backend_available(char** reason_out) {
  return VK_CALL(backend_available, vk_backend_available, reason_out);
}
char* VelkoraEngineBindings::vk_backend_targets() { return VK_CALL(backend_targets, vk_backend_targets); }
char* VelkoraEngineBindings::vk_backend_versions() { return VK_CALL(backend_versions, vk_backend_versions); }
void* VelkoraEngineBindings::vk_session_open(const char* target_key, const char* variant_json, const char* options_json,
                                             char** err_out) {
  return VK_CALL(session_open, vk_session_open, target_key, variant_json, options_json, err_out);
}
int32_t VelkoraEngineBindings::vk_session_io_spec(void* session, char** json_out) {
  return VK_CALL(session_io_spec, vk_session_io_spec, session, json_out);
}
int32_t VelkoraEngineBindings::vk_session_predict(void* session, const vk_tensors* inputs, vk_tensors* outputs,
                                                  char** err_out) {
  return VK_CALL(session_predict, vk_session_predict, session, inputs, outputs, err_out);
}
int32_t VelkoraEngineBindings::vk_session_predict_batch(void* session, const vk_tensors* inputs, int32_t n_items,
                                                        vk_tensors* outputs, char** err_out) {
  return VK_CALL(session_predict_batch, vk_session_predict_batch, session, inputs, n_items, outputs, err_out);
}
int32_t VelkoraEngineBindings::vk_session_timed_loop(void* session, const vk_tensors* inputs, int32_t n_sets,
                                                     const char* options_json, const int32_t* keep, int32_t n_keep,
                                                     const int32_t* stop_flag, vk_progress_fn progress, void* user,
                                                     double** latencies_out, int32_t* count_out,
                                                     char** checkpoints_out, vk_tensors** kept_out, char** err_out) {
  return VK_CALL(session_timed_loop, vk_session_timed_loop, session, inputs, n_sets, options_json, keep, n_keep,
                 stop_flag, progress, user, latencies_out, count_out, checkpoints_out, kept_out, err_out);
}
int32_t VelkoraEngineBindings::vk_session_concurrency_probe(void* session, const vk_tensors* inputs, int32_t streams,
                                                            int32_t iters, const int32_t* stop_flag, double* ips_out,
                                                            char** err_out) {
  return VK_CALL(session_concurrency_probe, vk_session_concurrency_probe, session, inputs, streams, iters, stop_flag,
                 ips_out, err_out);
}
int32_t VelkoraEngineBindings::vk_session_contention_probe(void* session, void* rival, const vk_tensors* inputs,
                                                           const vk_tensors* rival_inputs, int32_t iters,
                                                           const int32_t* stop_flag, double* ips_out,
                                                           double* rival_ips_out, char** err_out) {
  return VK_CALL(session_contention_probe, vk_session_contention_probe, session, rival, inputs, rival_inputs, iters,
                 stop_flag, ips_out, rival_ips_out, err_out);
}
char* VelkoraEngineBindings::vk_session_placement(void* session) {
  return VK_CALL(session_placement, vk_session_placement, session);
}
// Throws like the others when the symbol is missing, which is why the session's destructor wraps
// its close in a try block.
void VelkoraEngineBindings::vk_session_close(void* session) { VK_CALL(session_close, vk_session_close, session); }
// Engine memory goes back through the engine, since its allocator need not be the host's.
void VelkoraEngineBindings::vk_free(void* p) { VK_CALL(free, vk_free, p); }
// The host passes 0 for a list struct on its own stack and 1 for a list the engine allocated
// whole, as the timed loop's kept tensors are.
void VelkoraEngineBindings::vk_tensors_free(vk_tensors* t, int32_t free_struct) {
  VK_CALL(tensors_free, vk_tensors_free, t, free_struct);
}

#undef VK_CALL

}  // namespace velkora
