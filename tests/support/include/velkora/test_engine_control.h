/*
 * Control exports of the scripted test engine (tests/support/src/test_engine.cpp).
 *
 * Every build of the test engine exports these besides the engine C
 * interface, so a test that opened one can script it and read what the host
 * sent. A test finds them with dlsym on the library it opened; a child
 * process (a worker under test) is scripted through the environment instead:
 * VKTEST_<KEY> (the key in upper case) sets the key at load and after every
 * reset.
 *
 * Settings (vktest_set):
 *   "available"        answer of backend_available ("1" by default)
 *   "reason"           reason text handed over when unavailable; unset: none
 *   "targets"          the targets document (default: cpu, two identical
 *                      discrete GPUs, npu, hidden automatic npu)
 *   "versions"         the versions document
 *   "io_spec"          the io_spec document of every session opened later;
 *                      "<none>" answers 1, "<null>" answers 0 with NULL
 *   "predict_seconds"  time every inference takes (default 0)
 *   "virtual_clock"    "1": inferences advance a virtual clock instead of
 *                      sleeping, so timed loops run instantly and latencies
 *                      are exactly predict_seconds
 *   "batch_extra"      output tensors added to a batched answer
 *   "options_file"     a file to which every session_open appends the
 *                      session options it was given, one line each (how a
 *                      worker under test shows what its engines were sent)
 *
 * Behaviours by variant id (the "id" of the variant document):
 *   fail-open, fail-open-silent, fail-open-bad-utf8          session_open
 *   error, error-silent, unsupported, stopped, status-7,
 *   error-with-outputs, bad-dtype, neg-ndim, huge-ndim, neg-extent,
 *   overflow-extent, neg-nbytes, short-data, null-name, null-shape,
 *   null-data, null-items, neg-count, bad-utf8-name, scalar, dup-names,
 *   bad-utf8-error                                            predict, batch
 *   tl-error, tl-null-checkpoints, tl-bad-range, tl-neg-count,
 *   tl-null-latencies, tl-bad-json, tl-no-input-sets-text     timed loop
 *   probe-unsupported, probe-error                            probes
 *   placement-null, placement-bad                             placement
 *   anything else: outputs echo the inputs ("out_" + name)
 */
#ifndef VELKORA_TEST_ENGINE_CONTROL_H
#define VELKORA_TEST_ENGINE_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clears counters, captures and settings (then applies VKTEST_* again). */
void vktest_reset(void);
/* Sets a key; value NULL unsets it. */
void vktest_set(const char* key, const char* value);
/* Blocks handed out and not yet released through free or tensors_free. */
int64_t vktest_live_allocations(void);
/* Blocks handed out since the last reset. */
int64_t vktest_total_allocations(void);
/* Releases of pointers this engine never handed out, or handed out and
 * already released. */
int64_t vktest_bad_frees(void);
/* Calls of one operation since the last reset: "entry", "abi", "backend_name",
 * "backend_available", "backend_targets", "backend_versions", "session_open",
 * "session_io_spec", "predict", "predict_batch", "timed_loop",
 * "concurrency_probe", "contention_probe", "placement", "session_close",
 * "free", "tensors_free", "configure", "progress" (callbacks made). */
int64_t vktest_calls(const char* op);
/* The last value the host sent, as text, or NULL when none was captured:
 * "target_key", "variant", "options", "timed_options", "keep", "n_sets",
 * "n_items", "streams", "iters", "configure", "inputs", "rival_inputs",
 * "progress" (fractions reported, comma-separated), "rival_session_ok".
 * Tensor lists are written as name|dtype|shape|nbytes|hex bytes, one per
 * line. Valid until the next capture or reset. */
const char* vktest_captured(const char* what);
/* Sessions open right now. */
int64_t vktest_open_sessions(void);

#ifdef __cplusplus
}
#endif

#endif
