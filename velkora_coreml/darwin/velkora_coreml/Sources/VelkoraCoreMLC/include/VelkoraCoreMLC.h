/*
 * Exports of the Core ML engine plug-in, libVelkoraCoreMLDynamic.
 *
 * The table entry `vk_get_api_coreml` answers the one static table; the
 * slot functions are exported under their own names as well, and a few
 * helpers stand outside the table. Every text handed out is malloc'd and
 * released with vk_coreml_free; tensor lists only with vk_coreml_tensors_free.
 * All functions may be called from any thread.
 */
#ifndef VELKORA_COREML_C_H
#define VELKORA_COREML_C_H

#include "velkora/engine_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VK_COREML_EXPORT __attribute__((visibility("default")))

VK_COREML_EXPORT const vk_backend_api* vk_get_api_coreml(void);
VK_COREML_EXPORT const void* vk_coreml_api_table(void);

VK_COREML_EXPORT int32_t vk_coreml_abi(void);
VK_COREML_EXPORT const char* vk_coreml_backend_name(void);
VK_COREML_EXPORT int32_t vk_coreml_backend_available(char** reason);
VK_COREML_EXPORT char* vk_coreml_backend_targets(void);
VK_COREML_EXPORT char* vk_coreml_backend_versions(void);
VK_COREML_EXPORT void* vk_coreml_session_open(const char* target_key, const char* variant_json,
                                              const char* options_json, char** err);
VK_COREML_EXPORT int32_t vk_coreml_session_io_spec(void* s, char** json_out);
VK_COREML_EXPORT int32_t vk_coreml_session_predict(void* s, const vk_tensors* in, vk_tensors* out, char** err);
VK_COREML_EXPORT int32_t vk_coreml_session_predict_batch(void* s, const vk_tensors* in, int32_t n_items,
                                                         vk_tensors* out, char** err);
VK_COREML_EXPORT int32_t vk_coreml_session_timed_loop(void* s, const vk_tensors* in, int32_t n_sets,
                                                      const char* options_json, const int32_t* keep,
                                                      int32_t n_keep, const int32_t* stop,
                                                      vk_progress_fn progress, void* user, double** lat_out,
                                                      int32_t* n_lat_out, char** checkpoints_out,
                                                      vk_tensors** kept_out, char** err);
VK_COREML_EXPORT int32_t vk_coreml_session_concurrency_probe(void* s, const vk_tensors* in, int32_t streams,
                                                             int32_t iters, const int32_t* stop, double* ips,
                                                             char** err);
VK_COREML_EXPORT int32_t vk_coreml_session_contention_probe(void* s, void* rival_s, const vk_tensors* in,
                                                            const vk_tensors* rival_in, int32_t iters,
                                                            const int32_t* stop, double* ips,
                                                            double* rival_ips, char** err);
VK_COREML_EXPORT char* vk_coreml_session_placement(void* s);
VK_COREML_EXPORT void vk_coreml_session_close(void* s);
VK_COREML_EXPORT void vk_coreml_free(void* p);
VK_COREML_EXPORT void vk_coreml_tensors_free(vk_tensors* t, int32_t free_struct);

/* Outside the table. */
VK_COREML_EXPORT int32_t vk_coreml_abi_version(void);
VK_COREML_EXPORT const char* vk_coreml_hello(void);
/* 1 when flag is not NULL and the word it points to is nonzero. */
VK_COREML_EXPORT int32_t vk_coreml_stop_requested(const int32_t* flag);
/* 0 when fn is NULL, else fn(user, fraction) unchanged. */
VK_COREML_EXPORT int32_t vk_coreml_call_progress(vk_progress_fn fn, void* user, double fraction);
/* {"hits":H,"misses":M} of the per-run memo for a run id (NULL = ""). */
VK_COREML_EXPORT char* vk_coreml_memo_counts(const char* run);

#ifdef __cplusplus
}
#endif

#endif /* VELKORA_COREML_C_H */
