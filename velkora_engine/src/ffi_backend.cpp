// FfiBackend, FfiSession and the passage of tensors across the engine C
// interface.
#include "velkora/ffi_backend.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "velkora/formats/json_utf8.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/stats/clean.hpp"

namespace velkora {
namespace {

// More dimensions than any model has; a larger ndim is a corrupt answer.
constexpr std::int32_t kMaxNdim = 64;

// Per-call C memory: zero-filled blocks released together when the call
// ends, on success and failure alike.
class Scratch {
 public:
  // A request for zero bytes still gives a valid pointer. Earlier pointers stay good while the
  // vector grows, because it moves only the owning pointers and not the blocks.
  void* alloc(std::size_t n) {
    blocks_.push_back(std::make_unique<unsigned char[]>(n == 0 ? 1 : n));  // value-initialised: zeros
    return blocks_.back().get();
  }
  // The zero fill supplies the terminator after the copied bytes. The text lives as long as the
  // Scratch, which must therefore outlive the engine call that reads it.
  char* text(std::string_view s) {
    auto* p = static_cast<char*>(alloc(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    return p;
  }

 private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

// Refuses what a plain cast would silently wrap: 4294967297 would reach the engine as 1.
std::int32_t toInt32(std::int64_t v, const char* what) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw ArgumentError(std::string(what) + " " + std::to_string(v) + " does not fit the C interface");
  return static_cast<std::int32_t>(v);
}

std::string checkedUtf8(std::string text, const char* what) {
  if (auto at = detail::invalidUtf8At(text))
    throw FormatError("Invalid UTF-8 in the engine's " + std::string(what) + " (at offset " + std::to_string(*at) + ")");
  return text;
}

// Fills `list` with the input sets back to back. Names and shapes are
// copied into scratch memory; the data are the arrays' own bytes, lent to the
// engine for the call (an engine never writes what the host passes in), so
// the sets must outlive the engine call.
void writeTensors(Scratch& scratch, const std::vector<const ArrayMap*>& sets, vk_tensors& list) {
  // The sum is taken in 64 bits and narrowed before anything is allocated. The list carries no set
  // boundaries: two sets of three arrays fill items 0 to 2 and 3 to 5, and the engine learns the
  // number of sets only from a separate argument.
  std::int64_t total = 0;
  for (const auto* set : sets) total += static_cast<std::int64_t>(set->size());
  const std::int32_t count = toInt32(total, "tensor count");
  auto* items = static_cast<vk_tensor*>(scratch.alloc(static_cast<std::size_t>(std::max(count, 1)) * sizeof(vk_tensor)));
  std::size_t i = 0;
  for (const auto* set : sets) {
    for (const auto& [name, array] : *set) {
      vk_tensor& t = items[i++];
      t.name = scratch.text(name);
      t.dtype = vkDtype(array.dtype());
      t.ndim = toInt32(static_cast<std::int64_t>(array.ndim()), "ndim");
      auto* shape = static_cast<std::int64_t*>(scratch.alloc(std::max<std::size_t>(array.ndim(), 1) * 8));
      for (std::size_t d = 0; d < array.ndim(); ++d) shape[d] = array.shape()[d];
      t.shape = shape;
      const auto bytes = array.bytes();
      t.data = const_cast<std::uint8_t*>(bytes.data());
      t.nbytes = static_cast<std::int64_t>(bytes.size());
    }
  }
  list.items = items;
  list.count = count;
}

void writeTensors(Scratch& scratch, const std::vector<ArrayMap>& sets, vk_tensors& list) {
  // Collects pointers instead of copying the sets, so the lent data still belong to the caller's
  // arrays.
  std::vector<const ArrayMap*> pointers;
  pointers.reserve(sets.size());
  for (const auto& s : sets) pointers.push_back(&s);
  writeTensors(scratch, pointers, list);
}

// Copies one engine tensor into host memory. The order of the checks matters: ndim and the shape
// pointer are tested before the extents are read, and the byte count before the data are copied.
NDArray readTensor(const vk_tensor& t, const std::string& name) {
  const DType dtype = dtypeOfVk(t.dtype);
  if (t.ndim < 0 || t.ndim > kMaxNdim)
    throw NativeBackendError("tensor '" + name + "' from the backend has ndim " + std::to_string(t.ndim));
  if (t.ndim > 0 && t.shape == nullptr) throw NativeBackendError("tensor '" + name + "' from the backend has no shape");
  Shape shape(t.shape, t.shape + t.ndim);
  // A shape of 1, 3, 224, 224 gives 150528 elements and, as float32, needs 602112 bytes. With ndim
  // 0 the product stays 1, a single element; a zero extent makes it 0, and then a NULL data
  // pointer is accepted.
  std::int64_t elements = 1;
  for (std::int64_t extent : shape) {
    // The overflow test keeps huge extents from wrapping to a small product that would pass the
    // size check below.
    if (extent < 0 || __builtin_mul_overflow(elements, extent, &elements))
      throw NativeBackendError("tensor '" + name + "' from the backend has shape " + shapeText(shape));
  }
  std::int64_t need = 0;
  if (__builtin_mul_overflow(elements, static_cast<std::int64_t>(dtype.itemSize()), &need))
    throw NativeBackendError("tensor '" + name + "' from the backend has shape " + shapeText(shape));
  if (t.nbytes < need)
    throw NativeBackendError("tensor '" + name + "' from the backend holds " + std::to_string(t.nbytes) +
                             " bytes, its shape " + shapeText(shape) + " needs " + std::to_string(need));
  if (need > 0 && t.data == nullptr) throw NativeBackendError("tensor '" + name + "' from the backend has no data");
  // Bytes beyond what the shape needs are ignored.
  auto storage = ArrayStorage::copyOf(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(t.data), static_cast<std::size_t>(need)));
  return NDArray(dtype, std::move(shape), std::move(storage));
}

// Records [first, first + count) of a list of `listCount` records.
ArrayMap readTensors(const vk_tensor* items, std::int64_t listCount, std::int64_t first, std::int64_t count) {
  // Compares by subtraction so that first + count cannot overflow in the test; first > listCount
  // is ruled out before it. With 6 records, first 4 and count 3 fail because 3 > 2.
  if (first < 0 || count < 0 || listCount < 0 || first > listCount || count > listCount - first)
    throw NativeBackendError("tensors " + std::to_string(first) + " to " + std::to_string(first + count) +
                             " are outside the backend's list of " + std::to_string(listCount));
  if (count > 0 && items == nullptr) throw NativeBackendError("the backend's tensor list has no items");
  ArrayMap out;
  for (std::int64_t i = first; i < first + count; ++i) {
    const vk_tensor& t = items[i];
    if (t.name == nullptr) throw NativeBackendError("tensor " + std::to_string(i) + " from the backend has no name");
    std::string name = checkedUtf8(t.name, "tensor name");
    out.set(name, readTensor(t, name));
  }
  return out;
}

// Releases a caller-owned output list the engine filled when the scope ends.
// A list without items is left alone: a plug-in's tensors_free walks `count`
// items and must not be handed a NULL block.
auto releaseWhenDone(VelkoraEngineBindings& b, vk_tensors& list) {
  // Captures the list by reference, so the guard set up before the engine call sees what the
  // engine wrote. The list must start zeroed, or a call that leaves it untouched would release
  // garbage. The 0 keeps the engine from freeing the struct, which is the host's.
  return ScopeGuard([&b, &list] {
    if (list.items != nullptr) b.vk_tensors_free(&list, 0);
  });
}

// What the progress trampoline needs. Exceptions thrown by the callbacks
// are kept here and rethrown once the engine call has returned: none may
// unwind through the engine's frames.
struct ProgressContext {
  // Borrowed from the caller of timedLoop, which outlives the engine call.
  const TimedLoopOptions* options;
  // The thread that entered the engine, the one on which callbacks may run.
  std::thread::id thread;
  // Touched only on that thread, so it needs no lock.
  std::exception_ptr error;
  // The one member a foreign thread writes, hence atomic.
  std::atomic<bool> foreignThread{false};
};

// Nonzero asks the engine to stop. The thread is checked before the error or the callbacks are
// touched, since the host's callbacks must not run on an engine's own thread. timedLoop turns what
// is recorded here into an exception once the engine has returned.
int32_t progressTrampoline(void* user, double fraction) noexcept {
  auto* ctx = static_cast<ProgressContext*>(user);
  if (ctx == nullptr) return 1;
  if (std::this_thread::get_id() != ctx->thread) {
    ctx->foreignThread.store(true, std::memory_order_relaxed);
    return 1;
  }
  // An engine that goes on calling after a failure gets the same answer without running the
  // callbacks again, which keeps the first exception.
  if (ctx->error) return 1;
  try {
    if (ctx->options->progress) ctx->options->progress(fraction);
    // Asked after progress, so the caller sees the fraction even when it then stops the loop.
    if (ctx->options->stop && ctx->options->stop()) return 1;
    return 0;
  } catch (...) {
    ctx->error = std::current_exception();
    return 1;
  }
}

// Refuses NaN, infinities and negative rates; zero passes.
void checkRate(double ips, const char* op) {
  if (!std::isfinite(ips) || ips < 0)
    throw NativeBackendError(std::string(op) + ": the backend answered " + pyFloatRepr(ips) + " inferences per second");
}

}  // namespace

// --- NativeStopFlag -----------------------------------------------------------

NativeStopFlag NativeStopFlag::owned() {
  // calloc gives a cleared flag and pairs with the free() in dispose().
  auto* p = static_cast<std::int32_t*>(std::calloc(1, sizeof(std::int32_t)));
  if (!p) throw std::bad_alloc();
  return NativeStopFlag(p, true);
}

NativeStopFlag NativeStopFlag::unowned(std::int32_t* address) {
  if (!address) throw ArgumentError("a stop flag needs an address");
  return NativeStopFlag(address, false);
}

// The source is left with a null address and no ownership, so exactly one object frees the memory.
NativeStopFlag::NativeStopFlag(NativeStopFlag&& other) noexcept : address_(other.address_), owns_(other.owns_) {
  other.address_ = nullptr;
  other.owns_ = false;
}

NativeStopFlag& NativeStopFlag::operator=(NativeStopFlag&& other) noexcept {
  // Without this test a self-move would dispose of the flag and then take over a null address.
  if (this != &other) {
    dispose();
    address_ = std::exchange(other.address_, nullptr);
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

NativeStopFlag::~NativeStopFlag() { dispose(); }

// atomic_ref lets both sides share a plain 32-bit word. Relaxed order is enough because the flag
// announces no other data. A flag without an address reads as not set.
bool NativeStopFlag::isSet() const noexcept {
  return address_ && std::atomic_ref<std::int32_t>(*address_).load(std::memory_order_relaxed) != 0;
}

void NativeStopFlag::set(bool stop) const noexcept {
  if (address_) std::atomic_ref<std::int32_t>(*address_).store(stop ? 1 : 0, std::memory_order_relaxed);
}

// Memory owned elsewhere is left alone, but the address is forgotten in both cases, so later reads
// give false and later writes do nothing.
void NativeStopFlag::dispose() noexcept {
  if (owns_) std::free(address_);
  owns_ = false;
  address_ = nullptr;
}

// --- element types ------------------------------------------------------------

std::int32_t vkDtype(DType dtype) {
  // Must stay the mirror image of dtypeOfVk: a type added to one switch needs its line in the
  // other.
  switch (dtype) {
    case DType::float32: return VK_DTYPE_FLOAT32;
    case DType::float16: return VK_DTYPE_FLOAT16;
    case DType::int8: return VK_DTYPE_INT8;
    case DType::uint8: return VK_DTYPE_UINT8;
    case DType::int16: return VK_DTYPE_INT16;
    case DType::int32: return VK_DTYPE_INT32;
    case DType::int64: return VK_DTYPE_INT64;
    case DType::bool_: return VK_DTYPE_BOOL;
    default: throw ArgumentError("dtype " + std::string(dtype.name()) + " cannot cross the C ABI");
  }
}

DType dtypeOfVk(std::int32_t code) {
  switch (code) {
    case VK_DTYPE_FLOAT32: return DType::float32;
    case VK_DTYPE_FLOAT16: return DType::float16;
    case VK_DTYPE_INT8: return DType::int8;
    case VK_DTYPE_UINT8: return DType::uint8;
    case VK_DTYPE_INT16: return DType::int16;
    case VK_DTYPE_INT32: return DType::int32;
    case VK_DTYPE_INT64: return DType::int64;
    case VK_DTYPE_BOOL: return DType::bool_;
    default: throw NativeBackendError("unexpected dtype " + std::to_string(code) + " from the backend");
  }
}

// --- FfiBackend -----------------------------------------------------------------

FfiBackend::FfiBackend(VelkoraEngineBindings bindings, std::string format, Map options, std::optional<std::string> name,
                       CompilesFn compiles)
    : compiles_(std::move(compiles)),
      bindings_(std::move(bindings)),
      format_(std::move(format)),
      options_(std::move(options)),
      runId_(uuid4()) {
  // The body must use the member bindings_, because the parameter has already been moved from.
  // With a name given, the engine isn't asked for its own.
  if (name) {
    name_ = std::move(*name);
  } else {
    // Static in the engine: never released.
    const char* n = bindings_.vk_backend_name();
    if (n == nullptr) throw NativeBackendError("the backend has no name");
    name_ = checkedUtf8(n, "name");
  }
}

FfiBackend::~FfiBackend() = default;

const std::string& FfiBackend::renewRunId() {
  runId_ = uuid4();
  return runId_;
}

// Replaces an earlier view. A null address is refused by unowned(), so this call cannot detach a
// flag.
void FfiBackend::attachStopFlag(std::int32_t* flag) { stopFlag_ = NativeStopFlag::unowned(flag); }

std::string FfiBackend::take(char* text, const char* what) {
  if (text == nullptr) throw NativeBackendError(std::string("the backend answered no ") + what);
  // The copy comes before the release and the UTF-8 check after it, so a text that fails the check
  // has already been given back.
  std::string copy(text);
  bindings_.vk_free(text);
  return checkedUtf8(std::move(copy), what);
}

// Asks the engine once and keeps the result. The list is stored only after the whole document has
// been read, so a malformed one leaves nothing behind and the next call asks again.
const std::vector<Target>& FfiBackend::allTargets() {
  if (all_) return *all_;
  const Value doc = parseJson(take(bindings_.vk_backend_targets(), "targets document"));
  if (!doc.isList()) throw TypeError("the targets document is a " + std::string(doc.typeName()) + ", not a list");
  std::vector<Target> out;
  for (const Value& entry : doc.asList()) {
    if (!entry.isMap()) throw TypeError("a target is a " + std::string(entry.typeName()) + ", not a map");
    Target t;
    t.backend = name_;
    t.key = entry["key"].asString();
    t.role = entry["role"].asString();
    t.name = entry["name"].asString();
    for (const Value& p : entry["precisions"].asList()) t.precisions.push_back(p.asString());
    // Vendor and options may be absent, in which case the target keeps its defaults.
    if (const Value* vendor = entry.find("vendor")) t.vendor = vendor->asString();
    if (const Value* options = entry.find("options")) t.options = options->asMap();
    auto device = TargetDevice::fromJson(entry["device"]);
    // Without a usable device entry, the role stands in as the first member and the other two stay
    // empty.
    t.device = device ? *device : TargetDevice{t.role, "", ""};
    out.push_back(std::move(t));
  }
  all_ = std::move(out);
  return *all_;
}

// The targets without the automatic ones, which stay reachable through allTargets() and
// autoTarget(). Kept in its own cache after the first call.
const std::vector<Target>& FfiBackend::targets() {
  if (visible_) return *visible_;
  std::vector<Target> out;
  for (const Target& t : allTargets())
    if (!t.isAuto()) out.push_back(t);
  visible_ = std::move(out);
  return *visible_;
}

// Asks the engine anew on every call; only the target lists are cached.
bool FfiBackend::available() {
  char* reasonOut = nullptr;
  const std::int32_t answer = bindings_.vk_backend_available(&reasonOut);
  if (answer != VK_AVAILABLE) {
    // An engine that gives no reason is treated as if it had sent an empty object, which ends in
    // no reason below.
    const std::string text = reasonOut ? take(reasonOut, "reason") : std::string("{}");
    // Starts as the whole text and is narrowed only where the document allows it: {"reason": "no
    // driver"} gives "no driver", and a missing or null member gives none. A member of another
    // type, a document that isn't an object, or text that isn't JSON leaves the whole text.
    std::optional<std::string> reason = text;
    try {
      const Value doc = parseJson(text);
      if (doc.isMap()) {
        const Value* r = doc.find("reason");
        if (r == nullptr || r->isNull())
          reason.reset();
        else if (r->isString())
          reason = r->asString();
      }
    } catch (const FormatError&) {
      // Not JSON: the whole text is the reason.
    }
    reason_ = std::move(reason);
    return false;
  }
  // An engine that says yes but lists nothing beyond automatic targets still counts as
  // unavailable.
  return !targets().empty();
}

// Not cached: every call asks the engine. The map is moved out of the local document, not copied.
Map FfiBackend::versions() {
  Value doc = parseJson(take(bindings_.vk_backend_versions(), "versions document"));
  if (!doc.isMap()) throw TypeError("the versions document is a " + std::string(doc.typeName()) + ", not a map");
  return std::move(doc.asMap());
}

std::unique_ptr<Session> FfiBackend::load(const Variant& variant, const Target& target) { return open(variant, target); }

// Describes the variant and the options as JSON, opens the native session and then reads its
// io_spec. Every path that throws after the engine has returned a handle closes that session
// again.
std::unique_ptr<FfiSession> FfiBackend::open(const Variant& variant, const Target& target) {
  List inputs(variant.inputs.begin(), variant.inputs.end());
  List outputs(variant.outputs.begin(), variant.outputs.end());
  const Map variantDoc{
      {"id", variant.id},
      {"path", variant.path.string()},
      {"format", variant.format},
      {"precision", variant.precision},
      {"act", variant.act},
      {"weights", variant.weights},
      {"quant", variant.quant ? Value(*variant.quant) : Value()},
      {"sha256", variant.sha256 ? Value(*variant.sha256) : Value()},
      {"inputs", std::move(inputs)},
      {"outputs", std::move(outputs)},
  };
  // Later writers win: the target's options come first, the backend's replace those of the same
  // key, and the run id goes last so that neither can override it. A target with {"a": 1} and a
  // backend with {"a": 2} send 2.
  Map options = target.options;
  for (const auto& [key, value] : options_) options.set(key, value);
  options.set("run", runId_);

  Scratch scratch;
  char* err = nullptr;
  void* handle = bindings_.vk_session_open(scratch.text(target.key), scratch.text(compactJson(variantDoc)),
                                           scratch.text(compactJson(options)), &err);
  // A null handle is the sign of failure; the engine's text is used when there is one.
  if (handle == nullptr) throw NativeBackendError(err ? take(err, "error text") : std::string("failed to load"));

  // Owns the handle from here, so a bad io_spec still closes the session.
  auto session = std::make_unique<FfiSession>(*this, handle, Map{});
  char* ioSpecText = nullptr;
  // A failing status or a missing document isn't an error. The session then keeps an empty
  // io_spec, which means no batches, concurrency assumed and the timer "native". A document that
  // is there but malformed does throw.
  if (bindings_.vk_session_io_spec(handle, &ioSpecText) == 0 && ioSpecText != nullptr) {
    Value doc = parseJson(take(ioSpecText, "io_spec document"));
    if (!doc.isMap()) throw TypeError("the io_spec document is a " + std::string(doc.typeName()) + ", not a map");
    session->ioSpec_ = std::move(doc.asMap());
  }
  return session;
}

std::optional<Map> FfiBackend::placement(Session& session) {
  auto* s = dynamic_cast<FfiSession*>(&session);
  // The handle is meaningful only to the engine that made it, so a foreign session is refused
  // before its handle crosses the interface.
  if (s == nullptr || &s->backend() != this) throw ArgumentError("placement of a session this backend did not open");
  char* text = bindings_.vk_session_placement(s->handle());
  // NULL means the engine has no placement to report, unlike the other documents, where take()
  // throws for it.
  if (text == nullptr) return std::nullopt;
  Value doc = parseJson(take(text, "placement document"));
  if (!doc.isMap()) throw TypeError("the placement document is a " + std::string(doc.typeName()) + ", not a map");
  return std::move(doc.asMap());
}

std::optional<Target> FfiBackend::autoTarget(const Target& target) {
  // Only targets with the role "npu" have an automatic counterpart, and the first one listed is
  // used. The search goes through allTargets() because targets() leaves these out.
  if (target.role != "npu") return std::nullopt;
  for (const Target& t : allTargets())
    if (t.isAuto()) return t;
  return std::nullopt;
}

// --- FfiSession -----------------------------------------------------------------

namespace {

// Turns an engine status into success or the error it stands for; releases
// the error text.
void check(FfiBackend& backend, std::int32_t status, char* err, const char* op) {
  if (status == VK_STATUS_OK) return;
  // Taken even when Stopped is thrown next and the message is dropped, since take() is what
  // releases the text.
  std::string message = err ? backend.take(err, "error text")
                            : std::string(op) + " failed (" + std::to_string(status) + ")";
  if (status == VK_STATUS_STOPPED) throw Stopped{};
  if (status == VK_STATUS_UNSUPPORTED) throw UnsupportedError(message);
  throw NativeBackendError(message);
}

// Runs `call` with the address of the stop flag engine calls receive: the
// backend's shared one, or a private, never-set flag for this call only.
template <class F>
auto withStop(FfiBackend& backend, F&& call) {
  if (const NativeStopFlag* shared = backend.stopFlag()) return call(shared->address());
  // Lives in this frame until the call has returned, so the engine must not keep the address
  // beyond it.
  NativeStopFlag own = NativeStopFlag::owned();
  return call(own.address());
}

}  // namespace

FfiSession::FfiSession(FfiBackend& backend, void* handle, Map ioSpec)
    : backend_(&backend), handle_(handle), ioSpec_(std::move(ioSpec)) {}

// An exception leaving a destructor would end the process, so a failing close is swallowed here;
// call close() directly to see the error.
FfiSession::~FfiSession() {
  try {
    close();
  } catch (...) {
    // An engine without a close function: nothing more can be done here.
  }
}

// The gate for engine calls: after close() they fail with a StateError instead of passing NULL to
// the engine.
void* FfiSession::handle() const {
  if (handle_ == nullptr) throw StateError("session closed");
  return handle_;
}

void FfiSession::close() {
  if (handle_ == nullptr) return;
  void* h = handle_;
  backend_->bindings().vk_session_close(h);
  // Cleared only after the engine call has gone through. If the close function cannot be resolved,
  // the exception leaves the handle in place; after a successful close a second one does nothing.
  handle_ = nullptr;
}

// Batches must be declared: a missing member, or anything but true, means no.
bool FfiSession::supportsBatch() const { return ioSpec_.contains("supports_batch") && ioSpec_.at("supports_batch") == Value(true); }

// The opposite default: concurrency is assumed unless the member is exactly false, and the engine
// can still answer unsupported when probed.
bool FfiSession::supportsConcurrency() const {
  const Value* v = ioSpec_.find("supports_concurrency");
  return !(v && *v == Value(false));
}

std::string FfiSession::timer() const {
  const Value* v = ioSpec_.find("timer");
  if (v == nullptr) return "native";
  if (!v->isString()) throw TypeError("the io_spec timer is a " + std::string(v->typeName()) + ", not a text");
  return v->asString();
}

// Converts inputs to the element types the io_spec declares, without calling the engine. Inputs
// the io_spec doesn't mention pass through as they are.
ArrayMap FfiSession::prepare(const ArrayMap& inputs) {
  std::vector<std::pair<std::string, std::string>> declared;
  if (const Value* list = ioSpec_.find("inputs")) {
    for (const Value& entry : list->asList()) {
      if (!entry.isMap()) throw TypeError("an io_spec input is a " + std::string(entry.typeName()) + ", not a map");
      const Value& dtype = entry["dtype"];
      // An entry without a textual dtype declares nothing, so its input isn't converted.
      if (!dtype.isString()) continue;
      const std::string& name = entry["name"].asString();
      bool replaced = false;
      // When the io_spec lists a name twice, the later dtype replaces the earlier one.
      for (auto& d : declared)
        if (d.first == name) {
          d.second = dtype.asString();
          replaced = true;
        }
      if (!replaced) declared.emplace_back(name, dtype.asString());
    }
  }
  ArrayMap out;
  for (const auto& [name, array] : inputs) {
    const std::string* want = nullptr;
    for (const auto& d : declared)
      if (d.first == name) want = &d.second;
    std::optional<DType> target;
    // A float32 array declared as float16 is converted; one that already matches is not. A
    // declared name that fits no known type leaves the target empty, and the array is passed on
    // unchanged.
    if (want && *want != array.dtype().name())
      for (DType t : DType::all())
        if (t.name() == *want) target = t;
    out.set(name, target ? array.astype(*target) : array);
  }
  return out;
}

// Lends the inputs to the engine for one call and copies the outputs into host memory before the
// guard gives the engine's buffers back.
ArrayMap FfiSession::predict(const ArrayMap& inputs) {
  auto& b = backend_->bindings();
  Scratch scratch;
  vk_tensors in{};
  writeTensors(scratch, {&inputs}, in);
  void* h = handle();
  vk_tensors out{};
  // Must stand before the engine call so that the outputs are released when check() or
  // readTensors() throws.
  auto release = releaseWhenDone(b, out);
  char* err = nullptr;
  const std::int32_t status = b.vk_session_predict(h, &in, &out, &err);
  check(*backend_, status, err, "predict");
  return readTensors(out.items, out.count, 0, out.count);
}

// Sends all the sets as one flat list with their number and splits the flat answer into equal
// shares, one per set and in the same order.
std::vector<ArrayMap> FfiSession::predictBatch(const std::vector<ArrayMap>& inputSets) {
  auto& b = backend_->bindings();
  Scratch scratch;
  vk_tensors in{};
  writeTensors(scratch, inputSets, in);
  const std::int32_t n = toInt32(static_cast<std::int64_t>(inputSets.size()), "batch size");
  void* h = handle();
  vk_tensors out{};
  auto release = releaseWhenDone(b, out);
  char* err = nullptr;
  const std::int32_t status = b.vk_session_predict_batch(h, &in, n, &out, &err);
  check(*backend_, status, err, "predict_batch");
  const std::int64_t count = out.count;
  if (count < 0) throw NativeBackendError("the backend answered " + std::to_string(count) + " output tensors");
  // Three sets and six output tensors give m = 2, so the sets get records 0 to 1, 2 to 3 and 4 to
  // 5. The test for zero avoids a division by zero; no sets give an empty result.
  const std::int64_t m = n == 0 ? 0 : count / n;
  std::vector<ArrayMap> result;
  result.reserve(inputSets.size());
  for (std::int64_t i = 0; i < n; ++i) result.push_back(readTensors(out.items, count, m * i, m));
  return result;
}

TimedLoopResult FfiSession::timedLoop(const std::vector<ArrayMap>& inputSets, const std::vector<std::int64_t>& keep,
                                      const TimedLoopOptions& options) {
  // A stop already requested ends the call before any memory is prepared or the engine is entered.
  if (options.stop && options.stop()) throw Stopped{};
  auto& b = backend_->bindings();
  return withStop(*backend_, [&](std::int32_t* stopFlag) {
    Scratch scratch;
    vk_tensors in{};
    writeTensors(scratch, inputSets, in);
    const std::int32_t nSets = toInt32(static_cast<std::int64_t>(inputSets.size()), "input set count");
    const Map loopOptions{{"warmup_iters", options.warmupIters},
                          {"min_seconds", options.minSeconds},
                          {"min_iters", options.minIters},
                          {"max_iters", options.maxIters}};
    char* optionsText = scratch.text(compactJson(loopOptions));
    // The iterations to keep are narrowed one by one, so an index beyond 32 bits is refused and
    // not wrapped to another iteration.
    const std::int32_t nKeep = toInt32(static_cast<std::int64_t>(keep.size()), "keep count");
    auto* keepArray = static_cast<std::int32_t*>(scratch.alloc(std::max<std::size_t>(keep.size(), 1) * 4));
    for (std::size_t i = 0; i < keep.size(); ++i) keepArray[i] = toInt32(keep[i], "keep index");

    ProgressContext ctx;
    ctx.options = &options;
    ctx.thread = std::this_thread::get_id();
    // A stop check needs the trampoline too, even without a progress callback. With neither, the
    // engine gets NULL for both the function and its context and has nothing to call.
    const bool wantsProgress = static_cast<bool>(options.progress) || static_cast<bool>(options.stop);

    void* h = handle();
    // The three results, released however the call ends.
    double* latencies = nullptr;
    std::int32_t count = 0;
    char* checkpointsText = nullptr;
    vk_tensors* kept = nullptr;
    // Captures the pointers by reference, so it sees whatever the engine stores later. The kept
    // list is freed with 1 because the engine allocated its struct as well.
    ScopeGuard release([&] {
      if (latencies) b.vk_free(latencies);
      if (checkpointsText) b.vk_free(checkpointsText);
      if (kept) b.vk_tensors_free(kept, 1);
    });
    char* err = nullptr;
    const std::int32_t status = b.vk_session_timed_loop(
        h, &in, nSets, optionsText, keepArray, nKeep, stopFlag, wantsProgress ? progressTrampoline : nullptr,
        wantsProgress ? &ctx : nullptr, &latencies, &count, &checkpointsText, &kept, &err);
    // Clearing the pointers leaves the guard nothing to release after a failed call.
    if (status != VK_STATUS_OK) {
      // Results an engine had no right to hand over are forgotten.
      latencies = nullptr;
      checkpointsText = nullptr;
      kept = nullptr;
    }
    // Comes before the status check: the trampoline answered stop because of this exception, so
    // the status would only report the consequence. As check() is then never reached, the error
    // text has to be released here.
    if (ctx.error) {
      if (status != VK_STATUS_OK && err) b.vk_free(err);
      std::rethrow_exception(ctx.error);
    }
    // Fails the run even when the status is OK, because the callbacks were skipped for those calls
    // and a stop request could have been missed.
    if (ctx.foreignThread.load(std::memory_order_relaxed)) {
      if (status != VK_STATUS_OK && err) b.vk_free(err);
      throw NativeBackendError("timed loop: the backend called progress from another thread");
    }
    check(*backend_, status, err, "timed_loop");

    TimedLoopResult result;
    // Both checks must precede the copy below, which trusts the pointer and the count.
    if (count < 0) throw NativeBackendError("timed loop: the backend answered " + std::to_string(count) + " latencies");
    if (count > 0 && latencies == nullptr) throw NativeBackendError("timed loop: the backend answered no latencies");
    result.latencies.assign(latencies, latencies + count);

    // Takes the text away from the guard, because take() releases it and the guard would otherwise
    // free it a second time. No text means no checkpoints.
    char* cp = std::exchange(checkpointsText, nullptr);
    const Value checkpoints = parseJson(cp ? backend_->take(cp, "checkpoints document") : std::string("[]"));
    const auto& entries = checkpoints.asList();
    // Without a kept list the count is 0, so readTensors() refuses any checkpoint that claims
    // tensors.
    const std::int64_t keptCount = kept ? kept->count : 0;
    const vk_tensor* keptItems = kept ? kept->items : nullptr;
    for (const Value& entry : entries) {
      if (!entry.isMap()) throw TypeError("a checkpoint is a " + std::string(entry.typeName()) + ", not a map");
      const std::int64_t iter = entry["iter"].asInt();
      // An entry with iter 10, first 2 and count 2 stores records 2 and 3 under iteration 10. The
      // range comes from the engine and is checked inside readTensors().
      result.kept[iter] = readTensors(keptItems, keptCount, entry["first"].asInt(), entry["count"].asInt());
    }
    return result;
  });
}

std::optional<double> FfiSession::concurrencyIps(const ArrayMap& inputs, std::int64_t threads,
                                                 std::int64_t itersPerThread, const StopCheck& stop) {
  if (stop && stop()) throw Stopped{};
  auto& b = backend_->bindings();
  return withStop(*backend_, [&](std::int32_t* stopFlag) -> std::optional<double> {
    Scratch scratch;
    vk_tensors in{};
    writeTensors(scratch, {&inputs}, in);
    const std::int32_t streams = toInt32(threads, "stream count");
    const std::int32_t iters = toInt32(itersPerThread, "iteration count");
    void* h = handle();
    double ips = 0;
    char* err = nullptr;
    const std::int32_t status = b.vk_session_concurrency_probe(h, &in, streams, iters, stopFlag, &ips, &err);
    // Unsupported is an answer here and not a failure: it becomes an empty result, and the text is
    // released because check() is bypassed.
    if (status == VK_STATUS_UNSUPPORTED) {
      if (err) b.vk_free(err);
      return std::nullopt;
    }
    check(*backend_, status, err, "concurrency probe");
    // The rate is judged only after the status, since a failed call need not have written it.
    checkRate(ips, "concurrency probe");
    return ips;
  });
}

std::optional<std::pair<double, double>> FfiSession::contentionIps(Session& rival, const ArrayMap& inputs,
                                                                   const ArrayMap& rivalInputs,
                                                                   std::int64_t iterations, const StopCheck& stop) {
  if (stop && stop()) throw Stopped{};
  auto* other = dynamic_cast<FfiSession*>(&rival);
  // A session cannot be its own rival. The engine names are compared, not the backends, so two
  // backends of the same engine may compete; both handles go through this session's bindings.
  if (other == nullptr || other == this || other->backend().name() != backend_->name())
    throw ArgumentError("the rival must be another open session of the " + backend_->name() + " engine");
  auto& b = backend_->bindings();
  return withStop(*backend_, [&](std::int32_t* stopFlag) -> std::optional<std::pair<double, double>> {
    Scratch scratch;
    vk_tensors in{}, rivalIn{};
    writeTensors(scratch, {&inputs}, in);
    writeTensors(scratch, {&rivalInputs}, rivalIn);
    const std::int32_t iters = toInt32(iterations, "iteration count");
    void* h = handle();
    // Throws a StateError when the rival has been closed, before the engine is entered.
    void* r = other->handle();
    double ips = 0, rivalIps = 0;
    char* err = nullptr;
    // One call drives both sessions, and the stop flag is that of this session's backend; the
    // rival's backend isn't asked for one.
    const std::int32_t status = b.vk_session_contention_probe(h, r, &in, &rivalIn, iters, stopFlag, &ips, &rivalIps, &err);
    if (status == VK_STATUS_UNSUPPORTED) {
      if (err) b.vk_free(err);
      return std::nullopt;
    }
    check(*backend_, status, err, "contention probe");
    // Both rates must be finite and not negative; a bad one discards the pair.
    checkRate(ips, "contention probe");
    checkRate(rivalIps, "contention probe");
    return std::make_pair(ips, rivalIps);
  });
}

}  // namespace velkora
