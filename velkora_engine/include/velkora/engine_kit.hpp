// The implementer's kit of the engine C interface (velkora/engine_api.h):
// what every engine library does at that boundary, written once. Texts and
// error texts handed to the host, tensor lists packed and released, latency
// arrays and the timed loop's progress; the documents the host passes in are
// read by velkora/engine_kit_documents.hpp.
//
// C++ for the engines' own sources; the interface itself stays C. The kit is
// linked statically with hidden symbols, so it never adds to an engine's
// exports. Blocks come from a Heap: malloc and free, unless an engine keeps
// count of its own. Thread-safe: the kit keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "velkora/engine_api.h"

namespace velkora::engine_kit {

struct Heap {
  void* (*allocate)(std::size_t bytes);  // NULL when the memory cannot be had
  void (*release)(void* block);          // takes NULL
};
// malloc and free: what the free and tensors_free slots of an engine built
// on the C library release with.
const Heap& mallocHeap() noexcept;

// A NUL-terminated copy of `text`. Aborts, with a line on standard error,
// when memory cannot be had: a text-returning slot has no way to say so.
char* heapText(std::string_view text, const Heap& heap = mallocHeap());

// Stores a heap copy of `text` in *err when err is not NULL and answers
// `status`, so a slot can end with `return setError(err, "...")`.
vk_status setError(char** err, std::string_view text, vk_status status = VK_STATUS_ERROR,
                   const Heap& heap = mallocHeap());

// One tensor to hand out: `data` holds its packed row-major elements.
struct TensorOut {
  std::string_view name;
  vk_dtype dtype = VK_DTYPE_FLOAT32;
  std::span<const std::int64_t> shape;
  std::span<const std::byte> data;
};

// Writes the tensors into `out`: the items block, then for each tensor its
// name, its shape (room for one extent at least) and its data (one byte at
// least), every block zero-filled past what is copied. All or nothing: when
// a block cannot be had, everything made is released, `out` is left as it
// was and std::bad_alloc is thrown (std::length_error for more tensors than
// an int32 counts).
void packTensors(std::span<const TensorOut> tensors, vk_tensors& out, const Heap& heap = mallocHeap());
// The same into a record of its own from `heap`, as kept outputs are handed
// out (the host releases it with free_struct 1).
vk_tensors* newTensorList(std::span<const TensorOut> tensors, const Heap& heap = mallocHeap());

// Releases each item's name, shape and data and then the items block (NULL
// items tolerated) and leaves the list empty (items NULL, count 0), so a
// second release frees nothing twice.
void releaseTensors(vk_tensors& list, const Heap& heap = mallocHeap()) noexcept;
// The tensors_free slot: releaseTensors, then the record itself when
// freeStruct is nonzero. NULL tolerated.
void freeTensors(vk_tensors* list, std::int32_t freeStruct, const Heap& heap = mallocHeap()) noexcept;

// A heap copy of the values (room for one at least), as latencies are
// handed out; throws std::bad_alloc.
double* heapDoubles(std::span<const double> values, const Heap& heap = mallocHeap());

// The progress a timed loop reports on its way to its end condition: the
// larger of its shares of min_seconds and of min_iters (a minimum that is
// not positive has no share: only the other one is waited for), at most 1,
// reported each time it has grown by 0.02 since the last report; then 1.0
// when the loop ends. Nothing is reported without a callback. Call it from
// the thread that made the loop's call.
class LoopProgress {
 public:
  LoopProgress(vk_progress_fn fn, void* user, double minSeconds, std::int64_t minIters) noexcept
      : fn_(fn), user_(user), minSeconds_(minSeconds), minIters_(minIters) {}
  // After `calls` timed calls and `elapsedSeconds` since the first began:
  // true when the callback asked the loop to stop.
  bool report(double elapsedSeconds, std::int64_t calls);
  // The final 1.0; its answer is ignored.
  void finish();

 private:
  vk_progress_fn fn_;
  void* user_;
  double minSeconds_;
  std::int64_t minIters_;
  double last_ = 0.0;
};

}  // namespace velkora::engine_kit
