// Texts, error texts, tensor lists, latency arrays and loop progress at the
// engine C boundary.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "velkora/engine_kit.hpp"

namespace velkora::engine_kit {
namespace {

// Builds the memory blocks an engine hands to its host and takes them apart again, with each block
// coming from and going back to the caller's Heap. packTensors fills a list struct, newTensorList
// also allocates the struct, and releaseTensors and freeTensors undo the two; the same heap must
// be passed to both sides. Running out of memory aborts for texts but throws bad_alloc for lists
// and arrays. LoopProgress stands apart and thins out a loop's progress calls.
void* mallocBlock(std::size_t bytes) { return std::malloc(bytes); }
void freeBlock(void* block) { std::free(block); }

// `bytes` zeroed bytes, or NULL.
void* zeroed(const Heap& heap, std::size_t bytes) {
  void* block = heap.allocate(bytes);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

}  // namespace

// A constant that needs no construction at run time, so the reference is valid at any point of the
// program.
const Heap& mallocHeap() noexcept {
  static constexpr Heap heap{&mallocBlock, &freeBlock};
  return heap;
}

// The extra zeroed byte is the terminator. The result is never NULL, so callers need no check.
char* heapText(std::string_view text, const Heap& heap) {
  auto* p = static_cast<char*>(zeroed(heap, text.size() + 1));
  if (p == nullptr) {
    std::fputs("engine plug-in: out of memory for a returned text\n", stderr);
    std::abort();
  }
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  return p;
}

// Hands the status back so that an engine function can set the text and return in one statement. A
// text already in *err is overwritten, not released.
vk_status setError(char** err, std::string_view text, vk_status status, const Heap& heap) {
  if (err != nullptr) *err = heapText(text, heap);
  return status;
}

void packTensors(std::span<const TensorOut> tensors, vk_tensors& out, const Heap& heap) {
  if (tensors.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("too many tensors for one list");
  const std::size_t n = tensors.size();
  // At least one item is allocated, so an empty list still has a non-null block. Zeroing makes the
  // pointers not yet filled NULL.
  auto* items = static_cast<vk_tensor*>(zeroed(heap, std::max<std::size_t>(n, 1) * sizeof(vk_tensor)));
  if (items == nullptr) throw std::bad_alloc();
  // Every block is recorded in `made` as soon as it exists, so a failure
  // releases exactly what was made.
  vk_tensors made{items, static_cast<std::int32_t>(n), 0};
  // Data blocks are not zeroed first: the copy writes all of them.
  auto block = [&](std::size_t bytes, bool zero) {
    void* p = zero ? zeroed(heap, bytes) : heap.allocate(bytes);
    if (p == nullptr) {
      // Walks all n items, also those not yet filled, so the heap's release must accept NULL as
      // free() does.
      releaseTensors(made, heap);
      throw std::bad_alloc();
    }
    return p;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const TensorOut& from = tensors[i];
    vk_tensor& t = items[i];
    auto* name = static_cast<char*>(block(from.name.size() + 1, true));
    t.name = name;
    if (!from.name.empty()) std::memcpy(name, from.name.data(), from.name.size());
    t.shape =
        static_cast<std::int64_t*>(block(std::max<std::size_t>(from.shape.size(), 1) * sizeof(std::int64_t), true));
    std::copy(from.shape.begin(), from.shape.end(), t.shape);
    // Empty data still gets one zeroed byte, so the pointer is never NULL; 24 bytes of data get
    // exactly 24.
    t.data = block(std::max<std::size_t>(from.data.size(), 1), from.data.empty());
    if (!from.data.empty()) std::memcpy(t.data, from.data.data(), from.data.size());
    t.dtype = from.dtype;
    t.ndim = static_cast<std::int32_t>(from.shape.size());
    t.nbytes = static_cast<std::int64_t>(from.data.size());
  }
  // Written only once every block exists, so a failure leaves the caller's list as it was.
  out.items = items;
  out.count = static_cast<std::int32_t>(n);
}

vk_tensors* newTensorList(std::span<const TensorOut> tensors, const Heap& heap) {
  auto* list = static_cast<vk_tensors*>(zeroed(heap, sizeof(vk_tensors)));
  if (list == nullptr) throw std::bad_alloc();
  try {
    packTensors(tensors, *list, heap);
  } catch (...) {
    // packTensors has already released its own blocks when it throws; only the struct is left.
    heap.release(list);
    throw;
  }
  return list;
}

void releaseTensors(vk_tensors& list, const Heap& heap) noexcept {
  if (list.items != nullptr) {
    for (std::int32_t i = 0; i < list.count; ++i) {
      heap.release(const_cast<char*>(list.items[i].name));
      heap.release(list.items[i].shape);
      heap.release(list.items[i].data);
    }
  }
  heap.release(list.items);
  list.items = nullptr;
  list.count = 0;
}

void freeTensors(vk_tensors* list, std::int32_t freeStruct, const Heap& heap) noexcept {
  if (list == nullptr) return;
  releaseTensors(*list, heap);
  if (freeStruct != 0) heap.release(list);
}

double* heapDoubles(std::span<const double> values, const Heap& heap) {
  auto* p = static_cast<double*>(zeroed(heap, std::max<std::size_t>(values.size(), 1) * sizeof(double)));
  if (p == nullptr) throw std::bad_alloc();
  std::copy(values.begin(), values.end(), p);
  return p;
}

// Takes the share that is further along: with minimums of 10 s and 100 calls, 2 s and 50 calls
// give max(0.2, 0.5) = 0.5. A minimum of zero adds nothing. True means the callback asked to stop.
bool LoopProgress::report(double elapsedSeconds, std::int64_t calls) {
  if (fn_ == nullptr) return false;
  const double timeShare = minSeconds_ > 0 ? elapsedSeconds / minSeconds_ : 0.0;
  const double countShare = minIters_ > 0 ? static_cast<double>(calls) / static_cast<double>(minIters_) : 0.0;
  const double fraction = std::min(std::max(timeShare, countShare), 1.0);
  // Below a 2% step the callback isn't called, so a stop request waits for the next step. Once 1.0
  // has been reported, no later report passes.
  if (fraction - last_ < 0.02) return false;
  last_ = fraction;
  return fn_(user_, fraction) != 0;
}

// Sends 1.0 whatever was reported last and ignores the answer, as the loop is over.
void LoopProgress::finish() {
  if (fn_ != nullptr) fn_(user_, 1.0);
}

}  // namespace velkora::engine_kit
