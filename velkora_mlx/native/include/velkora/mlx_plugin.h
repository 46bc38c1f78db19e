/*
 * Exports of the MLX engine plug-in (libVelkoraMLXDynamic). Hosts reach it
 * through `vk_get_api_mlx` and the table's slots; the slot functions are
 * exported under their own names too, plus two helpers of the timed loop.
 * Pure C, like the engine interface it implements.
 */
#ifndef VELKORA_MLX_PLUGIN_H
#define VELKORA_MLX_PLUGIN_H

#include "velkora/engine_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VK_MLX_EXPORT __attribute__((visibility("default")))

VK_MLX_EXPORT const vk_backend_api* vk_get_api_mlx(void);
/* The same address as vk_get_api_mlx. */
VK_MLX_EXPORT const void* vk_mlx_api_table(void);

VK_MLX_EXPORT int32_t vk_mlx_abi(void);
VK_MLX_EXPORT const char* vk_mlx_backend_name(void);
VK_MLX_EXPORT int32_t vk_mlx_backend_available(char** reason_out);
VK_MLX_EXPORT char* vk_mlx_backend_targets(void);
VK_MLX_EXPORT char* vk_mlx_backend_versions(void);
VK_MLX_EXPORT void* vk_mlx_session_open(const char* target_key, const char* variant_json, const char* options_json,
                                        char** err_out);
VK_MLX_EXPORT int32_t vk_mlx_session_io_spec(void* session, char** json_out);
VK_MLX_EXPORT int32_t vk_mlx_session_predict(void* session, const vk_tensors* inputs, vk_tensors* outputs,
                                             char** err_out);
VK_MLX_EXPORT int32_t vk_mlx_session_predict_batch(void* session, const vk_tensors* inputs, int32_t n_items,
                                                   vk_tensors* outputs, char** err_out);
VK_MLX_EXPORT int32_t vk_mlx_session_timed_loop(void* session, const vk_tensors* inputs, int32_t n_sets,
                                                const char* options_json, const int32_t* keep, int32_t n_keep,
                                                const int32_t* stop_flag, vk_progress_fn progress, void* user,
                                                double** latencies_out, int32_t* count_out, char** checkpoints_out,
                                                vk_tensors** kept_out, char** err_out);
VK_MLX_EXPORT int32_t vk_mlx_session_concurrency_probe(void* session, const vk_tensors* inputs, int32_t streams,
                                                       int32_t iters, const int32_t* stop_flag, double* ips_out,
                                                       char** err_out);
VK_MLX_EXPORT int32_t vk_mlx_session_contention_probe(void* session, void* rival, const vk_tensors* inputs,
                                                      const vk_tensors* rival_inputs, int32_t iters,
                                                      const int32_t* stop_flag, double* ips_out,
                                                      double* rival_ips_out, char** err_out);
VK_MLX_EXPORT char* vk_mlx_session_placement(void* session);
VK_MLX_EXPORT void vk_mlx_session_close(void* session);
VK_MLX_EXPORT void vk_mlx_free(void* p);
/* Releases what the plug-in put into `t` (NULL items tolerated) and leaves
 * the record empty (items NULL, count 0); frees `t` itself when free_struct
 * is nonzero. */
VK_MLX_EXPORT void vk_mlx_tensors_free(vk_tensors* t, int32_t free_struct);

/* 1 when flag is not NULL and nonzero (read as a relaxed atomic), else 0. */
VK_MLX_EXPORT int32_t vk_mlx_stop_requested(const int32_t* flag);
/* 0 when fn is NULL, else fn(user, fraction) unchanged. */
VK_MLX_EXPORT int32_t vk_mlx_call_progress(vk_progress_fn fn, void* user, double fraction);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKORA_MLX_PLUGIN_H */
