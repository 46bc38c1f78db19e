// The implementer's kit: the blocks it hands out, all-or-nothing packing
// under allocation failure (every block counted), releasing, the documents
// it reads and the loop's progress steps.
#include "velkora/engine_kit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "velkora/engine_kit_documents.hpp"

namespace velkora::engine_kit {
namespace {

// Counts the blocks it hands out and fails the n-th (from 0) when asked.
struct CountingHeap {
  // The counters are static because the heap is built from plain functions that receive no object,
  // so every test in this file shares them. A test that reads them calls reset first, or it would
  // see the counts left by an earlier one.
  static inline int allocations = 0;
  static inline int live = 0;
  static inline int failAt = -1;
  static void* allocate(std::size_t bytes) {
    // The post-increment compares the number of earlier requests: failAt 0 refuses the first
    // block, failAt 2 the third. With -1 nothing matches, since the count starts at 0. A refused
    // request still counts in allocations but not in live.
    if (allocations++ == failAt) return nullptr;
    ++live;
    return std::malloc(bytes);
  }
  static void release(void* block) {
    // A null block returns before the decrement. Otherwise releasing a pointer that was never
    // filled would push live below zero and could hide a leak elsewhere.
    if (block == nullptr) return;
    --live;
    std::free(block);
  }
  // Setting live to 0 forgets outstanding blocks, so a test must have released everything before
  // it resets, or the later releases drive the count negative.
  static void reset(int fail) {
    allocations = 0;
    live = 0;
    failAt = fail;
  }
};
constexpr Heap kCounting{&CountingHeap::allocate, &CountingHeap::release};

std::span<const std::byte> bytesOf(const std::vector<float>& v) { return std::as_bytes(std::span(v)); }

TEST(EngineKitTensors, PackCopiesEveryPieceAndLeavesRoomForEmptyOnes) {
  const std::vector<float> grid{1, 2, 3, 4, 5, 6};
  const std::vector<float> one{2.5f};
  const std::vector<std::int64_t> shape23{2, 3}, shape0{0};
  const TensorOut tensors[] = {
      {"grid", VK_DTYPE_FLOAT32, shape23, bytesOf(grid)},
      {"scalar", VK_DTYPE_FLOAT32, {}, bytesOf(one)},
      {"empty", VK_DTYPE_INT8, shape0, {}},
      {"", VK_DTYPE_BOOL, {}, {}},
  };
  CountingHeap::reset(-1);
  vk_tensors out{};
  packTensors(tensors, out, kCounting);
  ASSERT_EQ(out.count, 4);
  EXPECT_EQ(CountingHeap::allocations, 1 + 3 * 4) << "items, then name, shape and data per tensor";
  struct Want {
    const char* name;
    std::int32_t dtype, ndim;
    std::int64_t nbytes, firstExtent;
  };
  // The scalar has no extents, yet its firstExtent is 0: the spare room behind an empty shape has
  // to read as zero, not as whatever the allocation held.
  const Want want[] = {{"grid", VK_DTYPE_FLOAT32, 2, 24, 2},
                       {"scalar", VK_DTYPE_FLOAT32, 0, 4, 0},
                       {"empty", VK_DTYPE_INT8, 1, 0, 0},
                       {"", VK_DTYPE_BOOL, 0, 0, 0}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].name);
    const vk_tensor& t = out.items[i];
    EXPECT_STREQ(t.name, want[i].name);
    EXPECT_EQ(t.dtype, want[i].dtype);
    EXPECT_EQ(t.ndim, want[i].ndim);
    EXPECT_EQ(t.nbytes, want[i].nbytes);
    ASSERT_NE(t.shape, nullptr) << "room for one extent even without any";
    EXPECT_EQ(t.shape[0], want[i].firstExtent);
    ASSERT_NE(t.data, nullptr) << "one byte even without data";
    // Without data the block is still one byte long, so reading that byte is valid, and packing
    // must have cleared it.
    if (t.nbytes == 0) {
      EXPECT_EQ(*static_cast<const unsigned char*>(t.data), 0);
    }
  }
  EXPECT_EQ(out.items[0].shape[1], 3);
  EXPECT_EQ(std::memcmp(out.items[0].data, grid.data(), 24), 0);
  EXPECT_EQ(std::memcmp(out.items[1].data, one.data(), 4), 0);

  releaseTensors(out, kCounting);
  EXPECT_EQ(out.items, nullptr);
  EXPECT_EQ(out.count, 0);
  EXPECT_EQ(CountingHeap::live, 0);
  releaseTensors(out, kCounting);  // a second release frees nothing twice
  EXPECT_EQ(CountingHeap::live, 0);
}

TEST(EngineKitTensors, AFailedBlockReleasesWhatWasMadeAndLeavesTheListAlone) {
  const std::vector<float> a{1, 2}, b{3};
  const std::vector<std::int64_t> sa{2}, sb{1};
  const TensorOut tensors[] = {{"a", VK_DTYPE_FLOAT32, sa, bytesOf(a)}, {"b", VK_DTYPE_FLOAT32, sb, bytesOf(b)}};
  // One block for the items, then name, shape and data for each of the two tensors: 1 + 3 * 2 = 7.
  // Adding a tensor or another block per tensor changes this number, and the loops below rely on
  // it to reach each failure point.
  const int total = 7;
  for (int k = 0; k < total; ++k) {
    SCOPED_TRACE(k);
    CountingHeap::reset(k);
    vk_tensor sentinel{};
    // The list starts with a recognisable pointer and count, so a failed pack that wrote even one
    // of the two fields before throwing would show up. The sentinel lives on the stack and must
    // never be released.
    vk_tensors out{&sentinel, 99, 0};
    EXPECT_THROW(packTensors(tensors, out, kCounting), std::bad_alloc);
    EXPECT_EQ(out.items, &sentinel);
    EXPECT_EQ(out.count, 99);
    EXPECT_EQ(CountingHeap::live, 0);
  }
  // The record of a new list is one block more, released with the rest.
  for (int k = 0; k <= total; ++k) {
    // Here k runs up to 7 inclusive, eight failure points in all: the seven blocks of the pack
    // plus the record that holds the list.
    SCOPED_TRACE(k);
    CountingHeap::reset(k);
    EXPECT_THROW(newTensorList(tensors, kCounting), std::bad_alloc);
    EXPECT_EQ(CountingHeap::live, 0);
  }
  CountingHeap::reset(-1);
  vk_tensors* list = newTensorList(tensors, kCounting);
  ASSERT_EQ(list->count, 2);
  EXPECT_STREQ(list->items[1].name, "b");
  // Passing 1 releases the record itself along with its contents, which is why live returns to 0.
  // The calls below that pass 0 do so because their lists are on the stack and only the contents
  // belong to the heap.
  freeTensors(list, 1, kCounting);
  EXPECT_EQ(CountingHeap::live, 0);
}

TEST(EngineKitTensors, FreeToleratesWhatAHostMayHandBack) {
  freeTensors(nullptr, 1);
  CountingHeap::reset(-1);
  vk_tensors broken{nullptr, 3, 0};  // NULL items with a count
  freeTensors(&broken, 0, kCounting);
  EXPECT_EQ(broken.count, 0);
  // Items the host never had filled: NULL name, shape and data.
  vk_tensors blank{static_cast<vk_tensor*>(CountingHeap::allocate(2 * sizeof(vk_tensor))), 2, 0};
  // malloc leaves the memory uninitialised. Without the clearing, freeTensors would read garbage
  // as name, shape and data pointers and release them.
  std::memset(blank.items, 0, 2 * sizeof(vk_tensor));
  freeTensors(&blank, 0, kCounting);
  EXPECT_EQ(blank.items, nullptr);
  EXPECT_EQ(CountingHeap::live, 0);
}

TEST(EngineKitTexts, TextsErrorsAndLatencies) {
  CountingHeap::reset(-1);
  // The length is given explicitly because a view built from the literal alone would end at the
  // first NUL, after "a". Comparing four bytes checks both the embedded NUL and the terminator
  // added behind the view.
  char* t = heapText(std::string_view("a\0b", 3), kCounting);
  EXPECT_EQ(std::memcmp(t, "a\0b\0", 4), 0) << "the whole view and a NUL";
  kCounting.release(t);

  // With nowhere to put the text the status still comes back, and it is VK_STATUS_ERROR when the
  // caller names none.
  EXPECT_EQ(setError(nullptr, "ignored"), VK_STATUS_ERROR);
  char* err = nullptr;
  EXPECT_EQ(setError(&err, "no input sets", VK_STATUS_NO_INPUT_SETS, kCounting), VK_STATUS_NO_INPUT_SETS);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "no input sets");
  kCounting.release(err);

  const std::vector<double> lat{0.5, 0.25};
  double* copy = heapDoubles(lat, kCounting);
  EXPECT_EQ(copy[0], 0.5);
  EXPECT_EQ(copy[1], 0.25);
  kCounting.release(copy);
  double* none = heapDoubles({}, kCounting);
  ASSERT_NE(none, nullptr) << "room for one even when there are none";
  kCounting.release(none);
  // Failing block 0 refuses the only allocation heapDoubles needs here, so it must throw without
  // leaving anything live.
  CountingHeap::reset(0);
  EXPECT_THROW(heapDoubles(lat, kCounting), std::bad_alloc);
  EXPECT_EQ(CountingHeap::live, 0);
}

TEST(EngineKitDocuments, OnlyAnObjectIsADocument) {
  const std::pair<const char*, std::size_t> cases[] = {
      {nullptr, 0}, {"", 0}, {"{not json", 0}, {"[1,2]", 0}, {"\"text\"", 0}, {"{}", 0}, {R"({"a":1,"b":{"c":[]}})", 2},
  };
  // Null, broken JSON and valid JSON of another kind all give an empty object instead of an
  // exception, so a caller can look up members without checking the text first.
  for (const auto& [text, members] : cases) {
    SCOPED_TRACE(text ? text : "<null>");
    EXPECT_EQ(parseObject(text).size(), members);
  }
  EXPECT_EQ(parseObject(R"({"min_seconds":0.5})").at("min_seconds").asDouble(), 0.5);
}

TEST(EngineKitProgress, StepsOfTwoHundredthsTowardTheLargerShare) {
  struct Seen {
    std::vector<double> fractions;
    // The default of -1 equals no report index, because the first report is number 0, so the
    // callback then never asks to stop.
    int stopAt = -1;  // answer nonzero on this report (from 0)
  };
  // A lambda without captures converts to the C function pointer; its state travels through the
  // user pointer instead.
  vk_progress_fn record = [](void* user, double f) -> int32_t {
    auto* s = static_cast<Seen*>(user);
    s->fractions.push_back(f);
    return static_cast<int>(s->fractions.size()) - 1 == s->stopAt ? 1 : 0;
  };
  struct Case {
    const char* what;
    double minSeconds;
    std::int64_t minIters;
    std::vector<std::pair<double, std::int64_t>> steps;  // (elapsed, calls)
    std::vector<double> want;                            // reports, then the final 1.0
  };
  const Case cases[] = {
      {"count leads", 10, 100, {{0.0, 1}, {0.0, 2}, {0.0, 3}, {0.0, 4}}, {0.02, 0.04, 1.0}},
      {"time leads", 1, 1000, {{0.01, 1}, {0.5, 2}, {0.51, 3}, {2.0, 4}}, {0.5, 1.0, 1.0}},
      {"no minimum count: only time counts", 4, 0, {{0.0, 1}, {1.0, 2}}, {0.25, 1.0}},
      {"no minimum time: only the count counts", 0, 50, {{9.0, 1}, {9.0, 10}}, {0.02, 0.2, 1.0}},
      {"neither minimum", 0, 0, {{1.0, 1}, {2.0, 2}}, {1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    LoopProgress progress(record, &seen, c.minSeconds, c.minIters);
    // In "count leads", call 1 is 1/100 = 0.01, under the 0.02 step, so nothing is sent; call 2
    // reports 0.02, call 3 is only 0.01 further and is skipped, call 4 reports 0.04. In "time
    // leads", 2.0 s of 1 s is capped at 1.0, and finish sends 1.0 once more.
    for (const auto& [elapsed, calls] : c.steps) EXPECT_FALSE(progress.report(elapsed, calls));
    progress.finish();
    EXPECT_EQ(seen.fractions, c.want);
  }

  Seen stopping;
  stopping.stopAt = 1;
  LoopProgress progress(record, &stopping, 0, 10);
  EXPECT_FALSE(progress.report(0, 1));
  // The count is 2 of 10, so the share 0.2 is the second report, index 1, which is the one stopAt
  // picks.
  EXPECT_TRUE(progress.report(0, 2)) << "the callback's nonzero answer asks the loop to stop";

  // Without a callback there is nobody to ask, so report answers false even past both minimums and
  // finish must not call through the null pointer.
  LoopProgress silent(nullptr, nullptr, 1, 1);
  EXPECT_FALSE(silent.report(5, 5));
  silent.finish();
}

}  // namespace
}  // namespace velkora::engine_kit
