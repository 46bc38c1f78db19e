#include "executor.hpp"

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <new>

#include "free_processors.hpp"
#include "kernels.hpp"
#include "velkora/formats/scope_guard.hpp"

namespace velkora::cpu_runtime::detail {

namespace {

constexpr std::size_t kAlign = 64;
std::size_t alignUp(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

void freeAligned(std::byte* p) { ::operator delete[](p, std::align_val_t(kAlign)); }

// Most threads the prediction on this thread may use (1 outside one).
thread_local int tlsCap = 1;

// Predictions running in this process right now, over every model. Each
// operation of a prediction takes an even share of the processors as they
// stand when it starts, so predictions that start or end while others run
// shift the shares at the next operation.
std::atomic<int> running{0};

bool needsConversion(const IoDesc& d, DType internal) { return d.dtype != internal; }

}  // namespace

int maxThreads() noexcept {
  static const int threads = std::max(1, omp_get_max_threads());
  return threads;
}

namespace {
// Read once while the process starts, before any caller can have changed its
// own OpenMP thread count.
[[maybe_unused]] const int startupThreads = maxThreads();
}  // namespace

int threadBudget() noexcept {
  if (tlsCap <= 1) return 1;
  return std::max(1, tlsCap / std::max(1, running.load(std::memory_order_relaxed)));
}

const std::vector<int>& teamSizeSet() {
  static const std::vector<int> sizes = [] {
    std::vector<int> v;
    for (int r = maxThreads(); r >= 1; --r)
      if (v.empty() || v.back() != maxThreads() / r) v.push_back(maxThreads() / r);
    return v;
  }();
  return sizes;
}

int teamFor(int budget) noexcept {
  const auto& sizes = teamSizeSet();
  int team = 1;
  for (int t : sizes)
    if (t <= budget) team = t;
  return team;
}

BudgetScope::BudgetScope(int threads) noexcept : saved_(tlsCap) { tlsCap = std::clamp(threads, 1, maxThreads()); }
BudgetScope::~BudgetScope() { tlsCap = saved_; }

void Executor::plan() {
  // Last node that reads each value; model outputs live to the end.
  const int never = static_cast<int>(nodes_.size());
  std::vector<int> lastUse(slots_.size(), -1);
  std::vector<int> firstDef(slots_.size(), -1);
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    for (int i : nodes_[n].in) lastUse[static_cast<std::size_t>(i)] = static_cast<int>(n);
    firstDef[static_cast<std::size_t>(nodes_[n].out)] = static_cast<int>(n);
  }
  for (int o : outputSlots_) lastUse[static_cast<std::size_t>(o)] = never;

  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    s.bytes = static_cast<std::size_t>(elementCount(s.shape)) * dtypeSize(s.dtype);
    if (s.source == Slot::Source::Node) s.inArena = true;
    if (s.source == Slot::Source::Input) {
      const IoDesc& d = inputs_[static_cast<std::size_t>(s.index)];
      const bool rounds = s.dtype == DType::Float32 &&
                          (activation_ == Activation::Float16 || activation_ == Activation::BFloat16);
      s.inArena = needsConversion(d, s.dtype) || rounds;
      firstDef[i] = -1;  // converted before the first node
    }
  }

  struct Live {
    std::size_t offset, size;
    int until;
  };
  std::vector<Live> live;
  std::size_t top = 0;
  auto place = [&](Slot& s, int at, int until) {
    live.erase(std::remove_if(live.begin(), live.end(), [&](const Live& l) { return l.until < at; }), live.end());
    std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) { return a.offset < b.offset; });
    const std::size_t size = alignUp(std::max<std::size_t>(s.bytes, 1));
    std::size_t offset = 0;
    for (const auto& l : live) {
      if (l.offset >= offset + size) break;
      offset = std::max(offset, l.offset + l.size);
    }
    s.offset = offset;
    live.push_back({offset, size, until});
    top = std::max(top, offset + size);
  };
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].source == Slot::Source::Input && slots_[i].inArena) place(slots_[i], -1, std::max(lastUse[i], 0));
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    Slot& s = slots_[static_cast<std::size_t>(nodes_[n].out)];
    // A result nobody reads still needs its bytes while its node runs.
    place(s, static_cast<int>(n), std::max(lastUse[static_cast<std::size_t>(nodes_[n].out)], static_cast<int>(n)));
  }
  arenaBytes_ = alignUp(top);
  scratchBytes_ = 0;
  for (const auto& n : nodes_) scratchBytes_ = std::max(scratchBytes_, alignUp(n.kernel->scratchBytes()));
}

std::unique_ptr<Arena> Executor::takeArena() const {
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (!pool_.empty()) {
      auto a = std::move(pool_.back());
      pool_.pop_back();
      return a;
    }
  }
  auto a = std::make_unique<Arena>();
  a->bytes = std::max<std::size_t>(arenaBytes_ + scratchBytes_, kAlign);
  a->memory = {static_cast<std::byte*>(::operator new[](a->bytes, std::align_val_t(kAlign))), &freeAligned};
  return a;
}

void Executor::giveArena(std::unique_ptr<Arena> arena) const {
  std::lock_guard<std::mutex> lock(poolMutex_);
  pool_.push_back(std::move(arena));
}

std::vector<Tensor> Executor::predict(std::span<const TensorView> inputs) const {
  if (inputs.size() != inputs_.size())
    throw ArgumentError("the model takes " + std::to_string(inputs_.size()) + " inputs, " + std::to_string(inputs.size()) +
                        " were given");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const IoDesc& d = inputs_[i];
    const TensorView& v = inputs[i];
    if (v.dtype != d.dtype || v.shape != d.shape)
      throw ArgumentError("input '" + d.name + "' must be " + std::string(dtypeName(d.dtype)) + " " + shapeText(d.shape) +
                          ", got " + std::string(dtypeName(v.dtype)) + " " + shapeText(v.shape));
    const std::size_t want = static_cast<std::size_t>(elementCount(d.shape)) * dtypeSize(d.dtype);
    if (v.bytes != want)
      throw ArgumentError("input '" + d.name + "': " + std::to_string(v.bytes) + " bytes for a shape of " +
                          std::to_string(want));
    if (want > 0 && v.data == nullptr) throw ArgumentError("input '" + d.name + "' has no data");
  }

  std::unique_ptr<Arena> arena = takeArena();
  const ScopeGuard giveBack([&] { giveArena(std::move(arena)); });
  std::byte* base = arena->memory.get();
  running.fetch_add(1, std::memory_order_relaxed);
  const ScopeGuard ended([] { running.fetch_sub(1, std::memory_order_relaxed); });
  // Each kernel takes no more of this prediction's share of the processors
  // (threadBudget()) than its own work is worth, and the prediction's
  // threads only as many as other programs leave free.
  const int cap = threads_ > 0 ? threads_ : maxThreads();
  const int free = freeProcessors();
  const ScopeGuard noted([] { predictionEnded(); });
  BudgetScope budget(followLoad_ ? std::min(cap, free) : cap);
  RunContext ctx;
  ctx.scratch = base + arenaBytes_;
  ctx.scratchBytes = scratchBytes_;

  // Where each value lives during this prediction.
  std::vector<const void*> where(slots_.size(), nullptr);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    switch (s.source) {
      case Slot::Source::Weight: where[i] = weightData_[static_cast<std::size_t>(s.index)]->data(); break;
      case Slot::Source::Node: where[i] = base + s.offset; break;
      case Slot::Source::Input: {
        const TensorView& v = inputs[static_cast<std::size_t>(s.index)];
        if (!s.inArena) {
          where[i] = v.data;
          break;
        }
        void* dst = base + s.offset;
        const auto n = elementCount(s.shape);
        if (s.dtype == DType::Float32) {
          // Converted and rounded piece by piece on the team, each piece
          // while it is in cache.
          auto* f = static_cast<float*>(dst);
          parallelRange(n, kValuesPerChunk, [&](std::int64_t b, std::int64_t e) {
            if (v.dtype == DType::Float32) {
              std::memcpy(f + b, static_cast<const float*>(v.data) + b, static_cast<std::size_t>(e - b) * 4);
            } else {
              const auto* p = static_cast<const std::uint16_t*>(v.data);
              for (std::int64_t j = b; j < e; ++j)
                f[j] = v.dtype == DType::Float16 ? halfToFloat(p[j]) : bfloat16ToFloat(p[j]);
            }
            roundRange(activation_, f + b, e - b);
          });
        } else if (s.dtype == DType::BFloat16) {
          auto* h = static_cast<std::uint16_t*>(dst);
          if (v.dtype == DType::Float32) {
            packBf16(static_cast<const float*>(v.data), h, n);
          } else {
            const auto* p = static_cast<const std::uint16_t*>(v.data);
            for (std::int64_t j = 0; j < n; ++j) h[j] = floatToBFloat16(halfToFloat(p[j]));
          }
        } else {
          auto* o = static_cast<std::int32_t*>(dst);
          const auto* p = static_cast<const unsigned char*>(v.data);
          for (std::int64_t j = 0; j < n; ++j)
            o[j] = v.dtype == DType::Int8 ? static_cast<std::int8_t>(p[j]) : v.dtype == DType::Bool ? (p[j] != 0) : p[j];
        }
        where[i] = dst;
        break;
      }
    }
  }

  // A result the graph hands out in the type it is computed in is written by
  // its node straight into the output tensor; the others are copied or
  // converted into theirs at the end.
  std::vector<Tensor> result;
  result.reserve(outputs_.size());
  std::vector<bool> direct(outputs_.size(), false);
  for (std::size_t o = 0; o < outputs_.size(); ++o) {
    const IoDesc& d = outputs_[o];
    const auto slot = static_cast<std::size_t>(outputSlots_[o]);
    const Slot& s = slots_[slot];
    result.push_back(Tensor::uninitialised(d.dtype, d.shape));
    Tensor& t = result.back();
    if (s.source == Slot::Source::Node && s.dtype == d.dtype && !t.data.empty() && where[slot] == base + s.offset) {
      where[slot] = t.data.data();
      direct[o] = true;
    }
  }

  std::vector<Operand> ops;
  for (const Node& n : nodes_) {
    ops.clear();
    for (int i : n.in) {
      const Slot& s = slots_[static_cast<std::size_t>(i)];
      ops.push_back({where[static_cast<std::size_t>(i)], &s.shape, s.dtype});
    }
    const Slot& out = slots_[static_cast<std::size_t>(n.out)];
    void* dst = const_cast<void*>(where[static_cast<std::size_t>(n.out)]);
    n.kernel->run(ops, dst, ctx);
    if (n.round) roundActivations(activation_, static_cast<float*>(dst), elementCount(out.shape));
  }

  for (std::size_t o = 0; o < outputs_.size(); ++o) {
    if (direct[o]) continue;
    const IoDesc& d = outputs_[o];
    const Slot& s = slots_[static_cast<std::size_t>(outputSlots_[o])];
    const void* src = where[static_cast<std::size_t>(outputSlots_[o])];
    Tensor& t = result[o];
    const auto n = elementCount(s.shape);
    if (d.dtype == s.dtype) {
      if (!t.data.empty()) std::memcpy(t.data.data(), src, t.data.size());
    } else if (s.dtype == DType::Float32) {
      const auto* f = static_cast<const float*>(src);
      auto* p = reinterpret_cast<std::uint16_t*>(t.data.data());
      for (std::int64_t j = 0; j < n; ++j) p[j] = d.dtype == DType::Float16 ? floatToHalf(f[j]) : floatToBFloat16(f[j]);
    } else {
      for (std::int64_t j = 0; j < n; ++j) {
        const std::int64_t v = s.dtype == DType::Int64 ? static_cast<const std::int64_t*>(src)[j]
                                                        : static_cast<const std::int32_t*>(src)[j];
        std::byte* at = t.data.data() + static_cast<std::size_t>(j) * dtypeSize(d.dtype);
        switch (d.dtype) {
          case DType::Int64: std::memcpy(at, &v, 8); break;
          case DType::Int32: {
            const auto w = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
            std::memcpy(at, &w, 4);
            break;
          }
          case DType::Bool: *at = std::byte{v != 0}; break;
          case DType::Int8: *at = static_cast<std::byte>(static_cast<std::int8_t>(std::clamp<std::int64_t>(v, -128, 127))); break;
          default: *at = static_cast<std::byte>(static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)));
        }
      }
    }
  }
  return result;
}

}  // namespace velkora::cpu_runtime::detail

namespace velkora::cpu_runtime {

std::string_view activationName(Activation a) noexcept {
  switch (a) {
    case Activation::Float32: return "fp32";
    case Activation::Float16: return "fp16";
    case Activation::BFloat16: return "bf16";
    case Activation::Int8: return "int8";
  }
  return "unknown";
}

namespace {

// A prediction allocates and frees some twenty small blocks a layer on the
// calling thread (oneDNN's memory objects and argument maps), more than
// glibc's per-thread cache keeps. The rest wait on its fast lists until the
// next request of a kilobyte or more merges them all at once: some 100 us at
// the start of every ResNet-50 prediction. Without fast lists each block is
// merged as it is freed, while it is still in cache. Set once, before the
// process's first prediction.
void mergeFreedBlocksAsFreed() { [[maybe_unused]] static const int set = mallopt(M_MXFAST, 0); }

}  // namespace

std::shared_ptr<const CompiledModel> compileModel(const Value& graph, const std::filesystem::path& weightDir,
                                                  const CompileOptions& options) {
  mergeFreedBlocksAsFreed();
  return detail::compileGraph(graph, weightDir, options);
}

}  // namespace velkora::cpu_runtime
