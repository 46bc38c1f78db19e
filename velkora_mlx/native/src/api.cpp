// The plug-in's function table and its entry.
#include "velkora/mlx_plugin.h"

namespace {

// Binds the exported functions to the slots of one constant table, in the order vk_backend_api
// declares its members; both entry points return that table's address, so callers share a single
// static object and have nothing to release.
constexpr vk_backend_api kTable = {
    VK_BACKEND_API_TABLE_VERSION,
    vk_mlx_abi,
    vk_mlx_backend_name,
    vk_mlx_backend_available,
    vk_mlx_backend_targets,
    vk_mlx_backend_versions,
    vk_mlx_session_open,
    vk_mlx_session_io_spec,
    vk_mlx_session_predict,
    vk_mlx_session_predict_batch,
    vk_mlx_session_timed_loop,
    vk_mlx_session_concurrency_probe,
    vk_mlx_session_contention_probe,
    vk_mlx_session_placement,
    vk_mlx_session_close,
    vk_mlx_free,
    vk_mlx_tensors_free,
};

}  // namespace

extern "C" const vk_backend_api* vk_get_api_mlx(void) { return &kTable; }
extern "C" const void* vk_mlx_api_table(void) { return &kTable; }
