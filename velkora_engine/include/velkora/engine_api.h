/*
 * The engine C interface, version 2.
 *
 * Every inference engine is reached through this one table of C functions.
 * An engine library exports `vk_get_api_<engine name>` (a `vk_get_api_fn`)
 * returning its static `vk_backend_api`, or each function under its generic
 * symbol name (see VK_BACKEND_API_SLOTS), or both.
 *
 * Pure C: only <stdint.h> and <stddef.h>, so the host (C++), the plug-ins'
 * C units and test engines compile against the same bytes. The layout is
 * pinned below; changing it breaks every engine already built.
 *
 * Ownership, in short:
 *  - what the host passes in (texts, tensor lists, keep array, stop flag)
 *    stays the host's and is valid only during the call;
 *  - what the engine hands out (every char*, every double*, every tensor
 *    list) stays the engine's until the host releases it through the same
 *    table: `free` for texts and latency arrays, `tensors_free` for lists
 *    (free_struct 0 for a caller-owned record, 1 for an engine-owned one);
 *    the text of `backend_name` is static and never released;
 *  - the host sets every pointer out-parameter to NULL before a call, and an
 *    engine writes an out-parameter only on the path where the host reads it
 *    (an error text only with a nonzero status, results only with status 0).
 *
 * Calls are synchronous, on the calling thread; one host thread uses a
 * session at a time. No exception or language runtime error of either side
 * crosses this boundary.
 */
#ifndef VELKORA_ENGINE_API_H
#define VELKORA_ENGINE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version answered by `abi`; a host refuses any other answer. */
#define VK_ABI_VERSION 2
/* Leading word of the table; the host does not read it. */
#define VK_BACKEND_API_TABLE_VERSION UINT64_C(2)
/* Prefix of the table entry; the engine name follows ("vk_get_api_mlx"). */
#define VK_GET_API_PREFIX "vk_get_api_"

/* Element type codes, stored as int32_t in `vk_tensor.dtype`. */
typedef int32_t vk_dtype;
enum {
  VK_DTYPE_FLOAT32 = 0,
  VK_DTYPE_FLOAT16 = 1, /* IEEE 754 half, stored as its 16-bit pattern */
  VK_DTYPE_NONE = 2,    /* not assigned: never sent, refused on read */
  VK_DTYPE_INT8 = 3,
  VK_DTYPE_UINT8 = 4,
  VK_DTYPE_INT16 = 5,
  VK_DTYPE_INT32 = 6,
  VK_DTYPE_INT64 = 7,
  VK_DTYPE_BOOL = 8 /* one byte, 0 or 1 */
};

/* Bytes per element of a valid code, 0 for VK_DTYPE_NONE and unknown codes. */
static inline int32_t vk_dtype_size(vk_dtype code) {
  switch (code) {
    case VK_DTYPE_FLOAT32: return 4;
    case VK_DTYPE_FLOAT16: return 2;
    case VK_DTYPE_INT8: return 1;
    case VK_DTYPE_UINT8: return 1;
    case VK_DTYPE_INT16: return 2;
    case VK_DTYPE_INT32: return 4;
    case VK_DTYPE_INT64: return 8;
    case VK_DTYPE_BOOL: return 1;
    default: return 0;
  }
}

/* Results of the operations that return a status. Any other nonzero value
 * counts as an error. */
typedef int32_t vk_status;
enum {
  VK_STATUS_OK = 0,
  VK_STATUS_ERROR = 1,         /* optionally an error text */
  VK_STATUS_UNSUPPORTED = 2,   /* no implementation; no results */
  VK_STATUS_STOPPED = 3,       /* stop flag or progress callback; no results */
  VK_STATUS_NO_INPUT_SETS = 4  /* timed loop with n_sets < 1; an error text */
};

/* `backend_available` answers VK_AVAILABLE; anything else is unavailable. */
#define VK_AVAILABLE 1

/* One tensor, 40 bytes. `ndim` 0 is a scalar with one element; `shape`
 * holds `ndim` extents, outermost first; `data` holds `nbytes` bytes of
 * packed row-major elements in native byte order. */
typedef struct vk_tensor {
  const char* name; /* NUL-terminated UTF-8 */
  int32_t dtype;    /* a vk_dtype code */
  int32_t ndim;
  int64_t* shape;
  void* data;
  int64_t nbytes;
} vk_tensor;

/* A list of tensors, 16 bytes. n sets of m tensors lie back to back:
 * `count` is n * m and set s occupies items s*m .. s*m + m - 1. */
typedef struct vk_tensors {
  vk_tensor* items;
  int32_t count;
  int32_t reserved_; /* padding; write 0 */
} vk_tensors;

/* Progress of `session_timed_loop`: `fraction` in [0, 1], never decreasing
 * within one call; `user` comes back unchanged. Called only on the thread
 * that made the call and only before it returns. A nonzero answer asks the
 * engine to stop (status 3); the answer to the final 1.0 is ignored. */
typedef int32_t (*vk_progress_fn)(void* user, double fraction);

/* The stop flag is one aligned 32-bit word owned by the host, nonzero
 * meaning stop. Another thread may set it while an engine call runs, so
 * both sides access it as a relaxed atomic; a plain load in a loop may be
 * hoisted by the compiler. Engines never write it; NULL is never set. */
static inline int32_t vk_stop_requested(const int32_t* stop_flag) {
  if (!stop_flag) return 0;
  return __atomic_load_n(stop_flag, __ATOMIC_RELAXED) != 0;
}

/* Slot signatures, in table order. */
typedef int32_t (*vk_abi_fn)(void);
typedef const char* (*vk_backend_name_fn)(void);
typedef int32_t (*vk_backend_available_fn)(char** reason_out);
typedef char* (*vk_backend_targets_fn)(void);
typedef char* (*vk_backend_versions_fn)(void);
typedef void* (*vk_session_open_fn)(const char* target_key, const char* variant_json,
                                    const char* options_json, char** err_out);
typedef int32_t (*vk_session_io_spec_fn)(void* session, char** json_out);
typedef int32_t (*vk_session_predict_fn)(void* session, const vk_tensors* inputs,
                                         vk_tensors* outputs, char** err_out);
typedef int32_t (*vk_session_predict_batch_fn)(void* session, const vk_tensors* inputs,
                                               int32_t n_items, vk_tensors* outputs,
                                               char** err_out);
typedef int32_t (*vk_session_timed_loop_fn)(
    void* session, const vk_tensors* inputs, int32_t n_sets, const char* options_json,
    const int32_t* keep, int32_t n_keep, const int32_t* stop_flag, vk_progress_fn progress,
    void* user, double** latencies_out, int32_t* count_out, char** checkpoints_out,
    vk_tensors** kept_out, char** err_out);
typedef int32_t (*vk_session_concurrency_probe_fn)(void* session, const vk_tensors* inputs,
                                                   int32_t streams, int32_t iters,
                                                   const int32_t* stop_flag, double* ips_out,
                                                   char** err_out);
typedef int32_t (*vk_session_contention_probe_fn)(
    void* session, void* rival, const vk_tensors* inputs, const vk_tensors* rival_inputs,
    int32_t iters, const int32_t* stop_flag, double* ips_out, double* rival_ips_out,
    char** err_out);
typedef char* (*vk_session_placement_fn)(void* session);
typedef void (*vk_session_close_fn)(void* session);
typedef void (*vk_free_fn)(void* p);
typedef void (*vk_tensors_free_fn)(vk_tensors* t, int32_t free_struct);

/* The function table, 136 bytes: a version word and sixteen pointers.
 * Static: valid and unchanged while the library is loaded. Every slot holds
 * a callable function; a missing operation answers VK_STATUS_UNSUPPORTED. */
typedef struct vk_backend_api {
  uint64_t version; /* VK_BACKEND_API_TABLE_VERSION */
  vk_abi_fn abi;
  vk_backend_name_fn backend_name;
  vk_backend_available_fn backend_available;
  vk_backend_targets_fn backend_targets;
  vk_backend_versions_fn backend_versions;
  vk_session_open_fn session_open;
  vk_session_io_spec_fn session_io_spec;
  vk_session_predict_fn session_predict;
  vk_session_predict_batch_fn session_predict_batch;
  vk_session_timed_loop_fn session_timed_loop;
  vk_session_concurrency_probe_fn session_concurrency_probe;
  vk_session_contention_probe_fn session_contention_probe;
  vk_session_placement_fn session_placement;
  vk_session_close_fn session_close;
  vk_free_fn free;
  vk_tensors_free_fn tensors_free;
} vk_backend_api;

/* The table entry `vk_get_api_<engine name>`. */
typedef const vk_backend_api* (*vk_get_api_fn)(void);

/* X(slot, generic symbol) for every slot, in table order. A binder that
 * looks functions up one by one walks this list. */
#define VK_BACKEND_API_SLOTS(X)                              \
  X(abi, vk_abi_version)                                     \
  X(backend_name, vk_backend_name)                           \
  X(backend_available, vk_backend_available)                 \
  X(backend_targets, vk_backend_targets)                     \
  X(backend_versions, vk_backend_versions)                   \
  X(session_open, vk_session_open)                           \
  X(session_io_spec, vk_session_io_spec)                     \
  X(session_predict, vk_session_predict)                     \
  X(session_predict_batch, vk_session_predict_batch)         \
  X(session_timed_loop, vk_session_timed_loop)               \
  X(session_concurrency_probe, vk_session_concurrency_probe) \
  X(session_contention_probe, vk_session_contention_probe)   \
  X(session_placement, vk_session_placement)                 \
  X(session_close, vk_session_close)                         \
  X(free, vk_free)                                           \
  X(tensors_free, vk_tensors_free)

#define VK_BACKEND_API_SLOT_COUNT 16

/* The layout every engine is built against. */
#ifdef __cplusplus
#define VK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

VK_STATIC_ASSERT(sizeof(void*) == 8, "the interface needs 64-bit pointers");
VK_STATIC_ASSERT(sizeof(vk_progress_fn) == 8, "function pointers are 8 bytes");

VK_STATIC_ASSERT(sizeof(vk_tensor) == 40, "vk_tensor is 40 bytes");
VK_STATIC_ASSERT(offsetof(vk_tensor, name) == 0, "vk_tensor.name at 0");
VK_STATIC_ASSERT(offsetof(vk_tensor, dtype) == 8, "vk_tensor.dtype at 8");
VK_STATIC_ASSERT(offsetof(vk_tensor, ndim) == 12, "vk_tensor.ndim at 12");
VK_STATIC_ASSERT(offsetof(vk_tensor, shape) == 16, "vk_tensor.shape at 16");
VK_STATIC_ASSERT(offsetof(vk_tensor, data) == 24, "vk_tensor.data at 24");
VK_STATIC_ASSERT(offsetof(vk_tensor, nbytes) == 32, "vk_tensor.nbytes at 32");

VK_STATIC_ASSERT(sizeof(vk_tensors) == 16, "vk_tensors is 16 bytes");
VK_STATIC_ASSERT(offsetof(vk_tensors, items) == 0, "vk_tensors.items at 0");
VK_STATIC_ASSERT(offsetof(vk_tensors, count) == 8, "vk_tensors.count at 8");

VK_STATIC_ASSERT(sizeof(vk_backend_api) == 136, "vk_backend_api is 136 bytes");
VK_STATIC_ASSERT(offsetof(vk_backend_api, version) == 0, "table version at 0");
VK_STATIC_ASSERT(offsetof(vk_backend_api, abi) == 8, "abi at 8");
VK_STATIC_ASSERT(offsetof(vk_backend_api, backend_name) == 16, "backend_name at 16");
VK_STATIC_ASSERT(offsetof(vk_backend_api, backend_available) == 24, "backend_available at 24");
VK_STATIC_ASSERT(offsetof(vk_backend_api, backend_targets) == 32, "backend_targets at 32");
VK_STATIC_ASSERT(offsetof(vk_backend_api, backend_versions) == 40, "backend_versions at 40");
VK_STATIC_ASSERT(offsetof(vk_backend_api, session_open) == 48, "session_open at 48");
VK_STATIC_ASSERT(offsetof(vk_backend_api, session_io_spec) == 56, "session_io_spec at 56");
VK_STATIC_ASSERT(offsetof(vk_backend_api, session_predict) == 64, "session_predict at 64");
VK_STATIC_ASSERT(offsetof(vk_backend_api, session_predict_batch) == 72,
                 "session_predict_batch at 72");
VK_STATIC_ASSERT(offsetof(vk_backend_api, session_timed_loop) == 80,
                 "session_timed_loop at 80");
VK_STATIC_ASSERT(offsetof(vk_backend_api, session_concurrency_probe) == 88,
                 "session_concurrency_probe at 88");
VK_STATIC_ASSERT(offsetof(vk_backend_api, session_contention_probe) == 96,
                 "session_contention_probe at 96");
VK_STATIC_ASSERT(offsetof(vk_backend_api, session_placement) == 104,
                 "session_placement at 104");
VK_STATIC_ASSERT(offsetof(vk_backend_api, session_close) == 112, "session_close at 112");
VK_STATIC_ASSERT(offsetof(vk_backend_api, free) == 120, "free at 120");
VK_STATIC_ASSERT(offsetof(vk_backend_api, tensors_free) == 128, "tensors_free at 128");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKORA_ENGINE_API_H */
