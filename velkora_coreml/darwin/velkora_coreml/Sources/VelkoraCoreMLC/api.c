/* The static function table of the Core ML plug-in and its small C helpers;
 * tensor lists are released in Tensors.cpp, with the implementer's kit. */
#include <stdlib.h>

#include "VelkoraCoreMLC.h"

static const vk_backend_api kTable = {
    VK_BACKEND_API_TABLE_VERSION,
    vk_coreml_abi,
    vk_coreml_backend_name,
    vk_coreml_backend_available,
    vk_coreml_backend_targets,
    vk_coreml_backend_versions,
    vk_coreml_session_open,
    vk_coreml_session_io_spec,
    vk_coreml_session_predict,
    vk_coreml_session_predict_batch,
    vk_coreml_session_timed_loop,
    vk_coreml_session_concurrency_probe,
    vk_coreml_session_contention_probe,
    vk_coreml_session_placement,
    vk_coreml_session_close,
    vk_coreml_free,
    vk_coreml_tensors_free,
};

const vk_backend_api* vk_get_api_coreml(void) { return &kTable; }

const void* vk_coreml_api_table(void) { return &kTable; }

void vk_coreml_free(void* p) { free(p); }

/* The flag is written by another thread while a loop runs: a relaxed atomic
 * load keeps the compiler from hoisting the read out of the loop. */
int32_t vk_coreml_stop_requested(const int32_t* flag) { return vk_stop_requested(flag); }

int32_t vk_coreml_call_progress(vk_progress_fn fn, void* user, double fraction) {
  if (!fn) return 0;
  return fn(user, fraction);
}
