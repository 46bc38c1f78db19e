// A scripted engine behind the engine C interface, for tests of the host and
// for running later stages on machines without a real engine. One source,
// several builds (see CMakeLists.txt): which exports a build has, the name it
// reports and its abi are compile-time choices; what each call does is
// chosen by the variant id a session was opened with and by the settings of
// test_engine_control.h.
//
// Every block handed to the host is tracked, so tests can check that the
// host releases exactly what it received, once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "velkora/engine_api.h"
#include "velkora/engine_kit.hpp"
#include "velkora/test_engine_control.h"

#ifndef VKTEST_ENGINE_NAME
#error "VKTEST_ENGINE_NAME must name the engine this build reports"
#endif
#ifndef VKTEST_ABI
// Used when the build defines no abi of its own; e_abi returns this number unchanged.
#define VKTEST_ABI 2
#endif

// C linkage keeps the names unmangled for lookup by symbol, and default visibility exports them
// even when the build hides symbols by default.
#define VKTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace kit = velkora::engine_kit;

// Everything the engine remembers, one instance per loaded library. Access goes through lock(),
// apart from the one-time loading of the environment.
struct State {
  // Blocks given out and not yet released. vktest_reset leaves this set and the sessions alone, so
  // whatever was still held before a reset can be released after it without counting as a bad
  // free.
  std::unordered_set<void*> live;
  std::int64_t total = 0;
  // Counts releases of pointers that are not in live and closes of pointers that are not in
  // sessions.
  std::int64_t badFrees = 0;
  // The transparent comparator lets find() take a C string without building a std::string first.
  std::map<std::string, std::int64_t, std::less<>> calls;
  std::map<std::string, std::string, std::less<>> captured;
  std::map<std::string, std::string, std::less<>> settings;
  std::set<void*> sessions;
  // Seconds on the scripted clock. It moves only when infer() runs with the virtual clock on, and
  // vktest_reset sets it back to zero.
  double virtualNow = 0.0;
};

// Recursive, so a helper that locks may also be called by code that already holds the lock.
std::recursive_mutex& lock() {
  static std::recursive_mutex m;
  return m;
}

// Never destroyed: hosts may call in while the process exits.
State& st() {
  static State* s = new State;
  return *s;
}

// The settings that can also come from the environment. A key missing here can still be set
// through vktest_set.
const char* const kKeys[] = {"available",       "reason",        "targets",     "versions",    "io_spec",
                             "predict_seconds", "virtual_clock", "batch_extra", "options_file"};

// Copies environment values into the settings, for instance VKTEST_IO_SPEC into io_spec. It must
// use st(), not state(): state() runs this function inside its call_once, and entering the same
// once flag again from here would deadlock.
void applyEnvironment() {
  for (const char* key : kKeys) {
    std::string env = "VKTEST_";
    // toupper is undefined for negative values, hence the step through unsigned char.
    for (const char* c = key; *c; ++c) env += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    // A variable that is set but empty still counts and stores an empty string; an unset one
    // leaves the setting as it is.
    if (const char* v = std::getenv(env.c_str())) st().settings[key] = v;
  }
}

// The normal way to the shared data: the first call loads the environment, so settings are in
// place before anything reads them. It does not lock; callers hold lock() while they use the
// reference.
State& state() {
  static std::once_flag once;
  std::call_once(once, applyEnvironment);
  return st();
}

void count(const char* op) {
  std::lock_guard g(lock());
  ++state().calls[op];
}

void capture(const char* what, std::string value) {
  std::lock_guard g(lock());
  state().captured[what] = std::move(value);
}

// Returns a copy, so the value stays valid after the lock is dropped, even if another thread
// changes the setting.
std::optional<std::string> setting(const char* key) {
  std::lock_guard g(lock());
  auto& s = state().settings;
  auto it = s.find(key);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

// Allocation half of kTracked. Blocks are zeroed, and a request for 0 bytes still yields a
// distinct non-null pointer that can be tracked and released.
void* track(std::size_t n) {
  void* p = std::calloc(n == 0 ? 1 : n, 1);
  // Ending the process here means callers need no check for null.
  if (!p) std::abort();
  std::lock_guard g(lock());
  state().live.insert(p);
  ++state().total;
  return p;
}

// Release half of kTracked. Only a pointer found in live is freed; an unknown one, such as a block
// released before, is counted and left untouched, so the heap stays intact and the test can read
// the count.
void release(void* p) {
  if (!p) return;
  std::lock_guard g(lock());
  if (state().live.erase(p) == 1)
    std::free(p);
  else
    ++state().badFrees;
}

// Every block handed to the host, kit-made ones included, is tracked.
constexpr kit::Heap kTracked{&track, &release};

// Copies a string into a new tracked block, which the receiver then has to release.
char* text(std::string_view s) { return kit::heapText(s, kTracked); }

// --- documents ---------------------------------------------------------------

const char* const kDefaultTargets =
    "[{\"key\":\"cpu\",\"role\":\"cpu\",\"name\":\"Test CPU\",\"precisions\":[\"fp32\",\"fp16\"],"
    "\"device\":{\"kind\":\"cpu\",\"model\":\"Test CPU\",\"id\":\"cpu0\"}},"
    "{\"key\":\"dgpu-1\",\"role\":\"gpu\",\"name\":\"Test Card 1\",\"precisions\":[\"fp16\",\"fp32\"],"
    "\"vendor\":\"Testvendor\",\"device\":{\"kind\":\"dgpu\",\"model\":\"Testvendor Card 12GB\",\"id\":\"10de:2684#1\"}},"
    "{\"key\":\"dgpu-2\",\"role\":\"gpu\",\"name\":\"Test Card 2\",\"precisions\":[\"fp16\",\"fp32\"],"
    "\"vendor\":\"Testvendor\",\"device\":{\"kind\":\"dgpu\",\"model\":\"Testvendor Card 12GB\",\"id\":\"10de:2684#2\"}},"
    "{\"key\":\"npu\",\"role\":\"npu\",\"name\":\"Test NPU\",\"precisions\":[\"int8\",\"fp16\"],"
    "\"device\":{\"kind\":\"npu\",\"model\":\"Test NPU\",\"id\":\"npu0\"}},"
    "{\"key\":\"auto\",\"role\":\"npu\",\"name\":\"Test automatic\",\"precisions\":[\"int8\",\"fp16\"],"
    "\"options\":{\"auto\":true}}]";
const char* const kDefaultVersions = "{\"testengine\":\"1.0.0\"}";
// Copied into each session at open, unless the io_spec setting replaces it.
const char* const kDefaultIoSpec = "{\"inputs\":[],\"supports_batch\":true,\"supports_concurrency\":true,\"timer\":\"test-clock\"}";
const char* const kPlacement =
    "{\"accel_pct\":75.0,\"fallback_top\":[{\"cost_pct\":null,\"count\":1,\"op\":\"softmax\"}],"
    "\"op_counts\":{\"CPU\":1,\"NPU\":3},\"precision\":\"FP16\",\"segments\":null,\"source\":\"test-engine\","
    "\"sync_count\":1}";

// The string value of `"key":"..."` in compact JSON written by the host.
std::optional<std::string> jsonString(std::string_view doc, std::string_view key) {
  // The pattern has no space after the colon and the first match wins, at whatever depth it
  // occurs. From {"id":"scalar"} with key id the result is scalar.
  std::string pat = "\"" + std::string(key) + "\":\"";
  auto at = doc.find(pat);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = at + pat.size(); i < doc.size(); ++i) {
    // The character after a backslash is taken as it stands, so an escaped quote does not end the
    // value.
    if (doc[i] == '\\' && i + 1 < doc.size()) {
      out += doc[++i];
    } else if (doc[i] == '"') {
      return out;
    } else {
      out += doc[i];
    }
  }
  // The closing quote never came; the partial text is dropped and the key counts as absent.
  return std::nullopt;
}

// Reads an array of strings: {"outputs":["a","b"]} with key outputs gives a and b. A missing key
// and an empty array both give an empty list.
std::vector<std::string> jsonStrings(std::string_view doc, std::string_view key) {
  std::vector<std::string> out;
  std::string pat = "\"" + std::string(key) + "\":[";
  auto at = doc.find(pat);
  if (at == std::string_view::npos) return out;
  std::size_t i = at + pat.size();
  // The closing bracket is not a quote and ends the loop, as does an element that is not a string.
  while (i < doc.size() && doc[i] == '"') {
    std::string s;
    for (++i; i < doc.size() && doc[i] != '"'; ++i) {
      if (doc[i] == '\\' && i + 1 < doc.size()) ++i;
      s += doc[i];
    }
    out.push_back(s);
    ++i;
    if (i < doc.size() && doc[i] == ',') ++i;
  }
  return out;
}

// A number member of a flat JSON object: an integer when `integer` (a value
// with a point or exponent is another type then), else any number.
template <class T>
T jsonNumber(std::string_view doc, std::string_view key, T fallback, bool integer) {
  std::string pat = "\"" + std::string(key) + "\":";
  auto at = doc.find(pat);
  if (at == std::string_view::npos) return fallback;
  std::size_t b = at + pat.size(), e = b;
  while (e < doc.size() && std::strchr("+-0123456789.eE", doc[e])) ++e;
  std::string tok(doc.substr(b, e - b));
  // A quoted value, null or true leaves no number characters to collect, so the fallback applies.
  if (tok.empty()) return fallback;
  bool isInt = tok.find_first_of(".eE") == std::string::npos;
  // With integer set, 30 is accepted, while 30.0 and 3e1 give the fallback.
  if (integer && !isInt) return fallback;
  return static_cast<T>(integer ? std::strtoll(tok.c_str(), nullptr, 10) : std::strtod(tok.c_str(), nullptr));
}

// --- sessions and time -------------------------------------------------------

struct Session {
  // The id from the variant JSON. It selects the scripted behaviour in every call made on this
  // session.
  std::string id;
  // Output names requested by the variant. When empty, each input yields one output named out_
  // plus the input's name.
  std::vector<std::string> outputs;
  std::optional<std::string> ioSpec;  // none: answer 1
};

// Looks the pointer up before casting it, so a null, unknown or already closed session gives null
// and is never dereferenced.
Session* sessionOf(void* p) {
  std::lock_guard g(lock());
  return state().sessions.count(p) ? static_cast<Session*>(p) : nullptr;
}

// Read anew for every inference, so a test can change the duration between calls. A missing
// setting or text that is no number gives 0.
double predictSeconds() {
  auto v = setting("predict_seconds");
  return v ? std::strtod(v->c_str(), nullptr) : 0.0;
}
// Only the exact text 1 turns the virtual clock on.
bool virtualClock() { return setting("virtual_clock") == std::optional<std::string>("1"); }

// Seconds from an arbitrary start, so only differences between two calls mean something. Both
// readings must fall under the same clock setting.
double now() {
  if (virtualClock()) {
    std::lock_guard g(lock());
    return state().virtualNow;
  }
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Stands in for one inference by letting time pass. With predict_seconds at 0.5 the virtual clock
// jumps by 0.5 at once, while the real clock sleeps that long; zero or less does not sleep.
void infer() {
  double s = predictSeconds();
  if (virtualClock()) {
    std::lock_guard g(lock());
    state().virtualNow += s;
  } else if (s > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  }
}

bool stopSet(const int32_t* flag) { return vk_stop_requested(flag) != 0; }

// --- tensors -----------------------------------------------------------------

std::string describe(const vk_tensors* list) {
  if (!list) return "<null>";
  // Writes one line per tensor as name|dtype|shape|nbytes|hex bytes. A tensor x of shape 1,2
  // holding the bytes 01 ff ends in |1,2|2|01ff, so tests can compare inputs as plain text.
  std::string out;
  char buf[8];
  for (int32_t i = 0; i < list->count; ++i) {
    const vk_tensor& t = list->items[i];
    out += t.name ? t.name : "<null>";
    out.append("|").append(std::to_string(t.dtype)).append("|");
    for (int32_t d = 0; d < t.ndim; ++d) out.append(d ? "," : "").append(std::to_string(t.shape[d]));
    out.append("|").append(std::to_string(t.nbytes)).append("|");
    const auto* bytes = static_cast<const unsigned char*>(t.data);
    for (int64_t b = 0; b < t.nbytes; ++b) {
      std::snprintf(buf, sizeof buf, "%02x", bytes[b]);
      out += buf;
    }
    out += "\n";
  }
  return out;
}

// A tensor to be written, held in owned copies. outputsFor fills it and writeList turns it into
// engine blocks; the extra flags carry faults that cannot be expressed in a sound list.
struct OutTensor {
  // No value here becomes a null name pointer, which differs from an empty name.
  std::optional<std::string> name;
  int32_t dtype = VK_DTYPE_FLOAT32;
  int32_t ndim = 0;
  std::vector<int64_t> shape;
  bool nullShape = false;
  std::vector<unsigned char> data;
  bool nullData = false;
  std::optional<int64_t> nbytes;  // the field as written; default data.size()
};

// The outputs of one inference of input set `set` of m tensors: echoes of the
// inputs, shaped by the session's behaviour.
std::vector<OutTensor> outputsFor(const Session& s, const vk_tensors* in, int32_t set, int32_t m) {
  std::vector<OutTensor> outs;
  // Named outputs fix the count; otherwise there are as many outputs as inputs in the set.
  int32_t n = s.outputs.empty() ? m : static_cast<int32_t>(s.outputs.size());
  // Testing m keeps k % m below from dividing by zero when a set has no tensors.
  for (int32_t k = 0; k < n && m > 0; ++k) {
    // Inputs of all sets lie one after another, and outputs reuse them in turn. With 2 tensors per
    // set and 3 output names, set 1 reads the items 2, 3 and 2.
    const vk_tensor& t = in->items[set * m + k % m];
    OutTensor o;
    o.name = s.outputs.empty() ? "out_" + std::string(t.name) : s.outputs[k];
    o.dtype = t.dtype;
    o.ndim = t.ndim;
    o.shape.assign(t.shape, t.shape + t.ndim);
    const auto* b = static_cast<const unsigned char*>(t.data);
    o.data.assign(b, b + t.nbytes);
    outs.push_back(std::move(o));
  }
  const std::string& id = s.id;
  // Replaces whatever was echoed, and works without inputs too: one rank 0 float with 4 bytes of
  // data and an empty shape.
  if (id == "scalar") {
    OutTensor o;
    o.name = "scalar";
    float v = 2.5f;
    o.data.resize(4);
    std::memcpy(o.data.data(), &v, 4);
    outs = {o};
  }
  // The faults below change the first output, so there has to be one.
  if (outs.empty()) return outs;
  OutTensor& f = outs.front();
  if (id == "bad-dtype") f.dtype = VK_DTYPE_NONE;
  if (id == "neg-ndim") f.ndim = -1;
  if (id == "huge-ndim") f.ndim = 1000;
  // The extra minus one makes the result negative even for an extent of 0: 3 becomes -4 and 0
  // becomes -1.
  if (id == "neg-extent" && f.ndim > 0) f.shape[0] = -f.shape[0] - 1;
  // The first two extents multiply to 2^62, which still fits in 64 signed bits; the third brings
  // the product to 2^93, which does not. The data keeps its real size.
  if (id == "overflow-extent") {
    f.ndim = 3;
    f.shape = {int64_t(1) << 31, int64_t(1) << 31, int64_t(1) << 31};
  }
  if (id == "neg-nbytes") f.nbytes = -8;
  // Drops one byte, and nbytes follows the data, so the byte count no longer agrees with the
  // shape.
  if (id == "short-data" && !f.data.empty()) f.data.pop_back();
  if (id == "null-name") f.name.reset();
  if (id == "null-shape" && f.ndim > 0) f.nullShape = true;
  if (id == "null-data") f.nullData = true;
  // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte.
  if (id == "bad-utf8-name") f.name = std::string("\xC3\x28", 2);
  if (id == "dup-names" && outs.size() >= 2) outs[1].name = f.name;
  return outs;
}

// A sound list from the kit first; then each tensor's scripted fault.
void writeList(vk_tensors* list, const std::vector<OutTensor>& outs) {
  // These entries only view the strings and vectors in outs, which must stay unchanged until
  // packTensors is done.
  std::vector<kit::TensorOut> tensors;
  for (const OutTensor& o : outs)
    tensors.push_back({o.name ? std::string_view(*o.name) : std::string_view(), o.dtype,
                       {o.shape.data(), o.shape.size()},
                       {reinterpret_cast<const std::byte*>(o.data.data()), o.data.size()}});
  kit::packTensors({tensors.data(), tensors.size()}, *list, kTracked);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const OutTensor& o = outs[i];
    vk_tensor& t = list->items[i];
    // Set after packing, so the kit works with the true shape length and only the finished record
    // carries the false rank.
    t.ndim = o.ndim;
    // The block is released before its pointer is cleared. Otherwise it would stay in live with no
    // one able to release it, and every test of this fault would show a leak. The same holds for
    // shape and data.
    if (!o.name) {
      release(const_cast<char*>(t.name));
      t.name = nullptr;
    }
    if (o.nullShape) {
      release(t.shape);
      t.shape = nullptr;
    }
    if (o.nullData) {
      release(t.data);
      t.data = nullptr;
    }
    if (o.nbytes) t.nbytes = *o.nbytes;
  }
}

// Unlike the kit's release, the record is left as it was: a host that
// releases it twice shows as a bad free.
void freeItems(vk_tensors* t) {
  // A null items pointer or a negative count skips the loop, so the null-items and neg-count
  // answers can be passed here too. The items array goes last because the loop reads the pointers
  // from it.
  for (int32_t i = 0; t->items && i < t->count; ++i) {
    release(const_cast<char*>(t->items[i].name));
    release(t->items[i].shape);
    release(t->items[i].data);
  }
  release(t->items);
}

// A status answer with an optional error text.
int32_t fail(char** err_out, int32_t status, const char* message) {
  // Without a message err_out is left untouched, so the host sees a failure with no text.
  if (!message) return status;
  return kit::setError(err_out, message, status, kTracked);
}

// Status answers of the predict-like behaviours; -1 when the call goes on.
int32_t scriptedStatus(const Session& s, char** err_out, const char* op) {
  // Runs before any inference, so these answers leave the outputs unwritten. Callers test for >= 0
  // to tell an answer from the -1 that lets the call go on.
  const std::string& id = s.id;
  if (id == "error") return fail(err_out, VK_STATUS_ERROR, (std::string(op) + " exploded").c_str());
  if (id == "error-silent") return VK_STATUS_ERROR;
  if (id == "unsupported") return fail(err_out, VK_STATUS_UNSUPPORTED, (std::string("no ") + op + " here").c_str());
  if (id == "stopped") return VK_STATUS_STOPPED;
  if (id == "status-7") return 7;
  // The byte FF never occurs in valid UTF-8.
  if (id == "bad-utf8-error") return fail(err_out, VK_STATUS_ERROR, "bad \xFF text");
  return -1;
}

int32_t inferenceAnswer(const Session& s, const vk_tensors* inputs, int32_t nSets, vk_tensors* outputs,
                        char** err_out, const char* op) {
  if (int32_t st = scriptedStatus(s, err_out, op); st >= 0) return st;
  // 6 tensors in 3 sets give 2 per set. With no sets this stays 0 without a division, the loop
  // does not run and an empty list is written.
  int32_t m = nSets > 0 ? inputs->count / nSets : 0;
  std::vector<OutTensor> outs;
  for (int32_t set = 0; set < nSets; ++set) {
    infer();
    auto one = outputsFor(s, inputs, set, m);
    outs.insert(outs.end(), one.begin(), one.end());
  }
  // Makes a batch return more tensors than its inputs explain: a value of 2 appends extra0 and
  // extra1, each a rank 0 float of four zero bytes. A single predict ignores the setting.
  if (auto extra = setting("batch_extra"); extra && std::string(op) == "predict_batch") {
    for (long k = 0; k < std::strtol(extra->c_str(), nullptr, 10); ++k) {
      OutTensor o;
      o.name = "extra" + std::to_string(k);
      o.data = {0, 0, 0, 0};
      outs.push_back(o);
    }
  }
  // Returns before writeList, so a count of 1 stands beside a null array and nothing is allocated.
  if (s.id == "null-items") {
    outputs->count = 1;
    outputs->items = nullptr;
    return VK_STATUS_OK;
  }
  if (s.id == "neg-count") {
    // One real tracked record, so the host still has a block to release although the count is
    // negative.
    outputs->items = static_cast<vk_tensor*>(track(sizeof(vk_tensor)));
    outputs->count = -1;
    return VK_STATUS_OK;
  }
  writeList(outputs, outs);
  // The list is already written and its blocks are live, so they show as a leak until the host
  // releases them despite the error status.
  if (s.id == "error-with-outputs") return fail(err_out, VK_STATUS_ERROR, "failed after writing outputs");
  return VK_STATUS_OK;
}

// --- the sixteen operations ---------------------------------------------------

int32_t e_abi() {
  count("abi");
  return VKTEST_ABI;
}

const char* e_backend_name() {
  count("backend_name");
  // A string literal and not a tracked block; passing it to e_free would count as a bad free.
  return VKTEST_ENGINE_NAME;
}

int32_t e_backend_available(char** reason_out) {
  count("backend_available");
  auto v = setting("available");
  // Available unless the setting says otherwise. Text that is no number parses as 0.
  int32_t answer = v ? static_cast<int32_t>(std::strtol(v->c_str(), nullptr, 10)) : 1;
  if (answer != 1) {
    // The reason is written only when the answer is not 1, a reason is set and the host passed a
    // place for it.
    if (auto r = setting("reason"); r && reason_out) *reason_out = text(*r);
  }
  return answer;
}

char* e_backend_targets() {
  count("backend_targets");
  return text(setting("targets").value_or(kDefaultTargets));
}

char* e_backend_versions() {
  count("backend_versions");
  return text(setting("versions").value_or(kDefaultVersions));
}

void* e_session_open(const char* target_key, const char* variant_json, const char* options_json, char** err_out) {
  count("session_open");
  // Arguments are captured before any scripted failure, so tests can read them after a failed open
  // as well.
  capture("target_key", target_key ? target_key : "<null>");
  capture("variant", variant_json ? variant_json : "<null>");
  capture("options", options_json ? options_json : "<null>");
  if (auto file = setting("options_file")) {
    // Append mode gives one line per open, also across processes that share the file. If the file
    // cannot be opened, the session open goes on without it.
    if (std::FILE* f = std::fopen(file->c_str(), "a")) {
      std::fprintf(f, "%s\n", options_json ? options_json : "<null>");
      std::fclose(f);
    }
  }
  std::string_view doc = variant_json ? variant_json : "";
  std::string id = jsonString(doc, "id").value_or("");
  if (id == "fail-open") {
    if (err_out) *err_out = text("cannot open fail-open");
    return nullptr;
  }
  if (id == "fail-open-silent") return nullptr;
  if (id == "fail-open-bad-utf8") {
    // C0 AF is an overlong encoding, which UTF-8 forbids.
    if (err_out) *err_out = text("bad \xC0\xAF text");
    return nullptr;
  }
  auto* s = new Session{id, jsonStrings(doc, "outputs"), std::string(kDefaultIoSpec)};
  if (auto io = setting("io_spec")) {
    if (*io == "<none>")
      s->ioSpec.reset();
    else
      s->ioSpec = *io;
  }
  std::lock_guard g(lock());
  // From here on sessionOf accepts the pointer. The session belongs to the engine until
  // e_session_close deletes it.
  state().sessions.insert(s);
  return s;
}

int32_t e_session_io_spec(void* session, char** json_out) {
  count("session_io_spec");
  Session* s = sessionOf(session);
  // An unknown session and a session without a spec give the same answer.
  if (!s || !s->ioSpec) return 1;
  // The text <null> reports success but leaves json_out unwritten.
  if (*s->ioSpec != "<null>" && json_out) *json_out = text(*s->ioSpec);
  return 0;
}

int32_t e_session_predict(void* session, const vk_tensors* inputs, vk_tensors* outputs, char** err_out) {
  count("predict");
  Session* s = sessionOf(session);
  if (!s || !inputs || !outputs) return fail(err_out, VK_STATUS_ERROR, "predict: invalid arguments");
  capture("inputs", describe(inputs));
  return inferenceAnswer(*s, inputs, 1, outputs, err_out, "predict");
}

int32_t e_session_predict_batch(void* session, const vk_tensors* inputs, int32_t n_items, vk_tensors* outputs,
                                char** err_out) {
  count("predict_batch");
  Session* s = sessionOf(session);
  // Zero items pass this check and lead to an empty output list; only a negative count is refused.
  if (!s || !inputs || !outputs || n_items < 0) return fail(err_out, VK_STATUS_ERROR, "predict_batch: invalid arguments");
  capture("inputs", describe(inputs));
  capture("n_items", std::to_string(n_items));
  return inferenceAnswer(*s, inputs, n_items, outputs, err_out, "predict_batch");
}

int32_t e_session_timed_loop(void* session, const vk_tensors* inputs, int32_t n_sets, const char* options_json,
                             const int32_t* keep, int32_t n_keep, const int32_t* stop_flag, vk_progress_fn progress,
                             void* user, double** latencies_out, int32_t* count_out, char** checkpoints_out,
                             vk_tensors** kept_out, char** err_out) {
  // Warms up, then times inferences one by one until the iteration and time limits are met,
  // keeping outputs at chosen iterations. Result blocks are allocated only after the loop, so
  // stopping early leaves nothing to release. On success the result pointers are written without a
  // check and must not be null.
  count("timed_loop");
  Session* s = sessionOf(session);
  if (!s || !inputs || n_keep < 0 || (n_keep > 0 && !keep))
    return fail(err_out, VK_STATUS_ERROR, "timed loop: invalid arguments");
  std::string_view opts = options_json ? options_json : "";
  capture("timed_options", std::string(opts));
  capture("inputs", describe(inputs));
  capture("n_sets", std::to_string(n_sets));
  std::string keepText;
  for (int32_t k = 0; k < n_keep; ++k) keepText.append(k ? "," : "").append(std::to_string(keep[k]));
  capture("keep", keepText);
  // Clears the record of an earlier loop, so a run without reports reads as empty text.
  capture("progress", "");

  const auto warmup = jsonNumber<int64_t>(opts, "warmup_iters", 10, true);
  const auto minSeconds = jsonNumber<double>(opts, "min_seconds", 4.0, false);
  const auto minIters = jsonNumber<int64_t>(opts, "min_iters", 30, true);
  const auto maxIters = jsonNumber<int64_t>(opts, "max_iters", 20000, true);

  if (s->id == "tl-error") return fail(err_out, VK_STATUS_ERROR, "timed loop: boom");
  // Must come before the division by n_sets below.
  if (n_sets < 1) return fail(err_out, VK_STATUS_NO_INPUT_SETS, "timed loop: no input sets");
  const int32_t m = inputs->count / n_sets;

  // Runs before t0 is taken, so warmup counts neither in the latencies nor in the elapsed time.
  for (int64_t w = 0; w < warmup; ++w) infer();

  std::vector<double> latencies;
  std::vector<OutTensor> kept;
  std::string checkpoints = "[";
  std::string reported;
  double last = 0.0;
  const double t0 = now();
  for (int64_t i = 0;; ++i) {
    if (stopSet(stop_flag)) return VK_STATUS_STOPPED;
    double a = now();
    infer();
    double b = now();
    // Under the virtual clock the setting itself is stored, since subtracting accumulated sums
    // brings rounding: with steps of 0.1 the third difference is not exactly 0.1.
    latencies.push_back(virtualClock() ? predictSeconds() : b - a);
    for (int32_t k = 0; k < n_keep; ++k) {
      if (keep[k] != i) continue;
      // Input sets are used in rotation: iteration 5 with 3 sets reads set 2.
      auto outs = outputsFor(*s, inputs, static_cast<int32_t>(i % n_sets), m);
      if (checkpoints.size() > 1) checkpoints += ",";
      // first is the index in the kept list where this checkpoint's outputs begin, so it is taken
      // before they are appended. With 2 outputs each, the first checkpoint has first 0 and the
      // second has first 2.
      checkpoints += "{\"count\":" + std::to_string(outs.size()) + ",\"first\":" + std::to_string(kept.size()) +
                     ",\"iter\":" + std::to_string(i) + "}";
      kept.insert(kept.end(), outs.begin(), outs.end());
      // An iteration listed twice in keep is stored once.
      break;
    }
    const auto n = static_cast<int64_t>(latencies.size());
    const double elapsed = b - t0;
    // The maximum ends the loop regardless of time; otherwise both minimums must be met. With the
    // defaults and 0.5 s per inference, 30 iterations take 15 s and the loop ends there; at 0.1 s
    // they take only 3 s, so it runs on to about 40. At least one iteration always runs.
    if (n >= maxIters || (n >= minIters && elapsed >= minSeconds)) break;
    if (progress) {
      double timeFraction = minSeconds > 0 ? elapsed / minSeconds : 0.0;
      // With min_iters 0 or less the count is already met; only time counts.
      double iterFraction = minIters > 0 ? static_cast<double>(n) / static_cast<double>(minIters) : 0.0;
      // The fraction follows whichever minimum is further along, capped at 1. After 15 of 30
      // iterations and 1 of 4 seconds it is 0.5.
      double fraction = std::min(std::max(timeFraction, iterFraction), 1.0);
      // Reports only after a gain of 0.02 since the last report, so short inferences do not flood
      // the callback.
      if (fraction - last >= 0.02) {
        count("progress");
        reported.append(reported.empty() ? "" : ",").append(std::to_string(fraction));
        capture("progress", reported);
        last = fraction;
        // A non-zero return asks to stop, with the same result as the stop flag.
        if (progress(user, fraction) != 0) return VK_STATUS_STOPPED;
      }
    }
  }
  // The closing report. Its return value is ignored because the measuring is finished. It is
  // recorded as 1.0, while reports from the loop have six decimals, so tests can tell them apart.
  if (progress) {
    count("progress");
    reported.append(reported.empty() ? "" : ",").append("1.0");
    capture("progress", reported);
    progress(user, 1.0);
  }
  checkpoints += "]";

  double* lat = kit::heapDoubles({latencies.data(), latencies.size()}, kTracked);
  int32_t n = static_cast<int32_t>(latencies.size());
  // The list record is itself a tracked block, unlike the outputs of predict, so the host must
  // release it with free_struct set.
  vk_tensors* list = static_cast<vk_tensors*>(track(sizeof(vk_tensors)));
  writeList(list, kept);

  const std::string& id = s->id;
  // Released first, so the null pointer does not leave a block in live.
  if (id == "tl-null-latencies") {
    release(lat);
    lat = nullptr;
  }
  if (id == "tl-neg-count") n = -1;
  // first equals the number of kept tensors, so the range begins one past the last valid index.
  if (id == "tl-bad-range") checkpoints = "[{\"count\":2,\"first\":" + std::to_string(kept.size()) + ",\"iter\":0}]";
  *latencies_out = lat;
  *count_out = n;
  *kept_out = list;
  // Cut off in the middle of an object, so it cannot be parsed. For tl-null-checkpoints neither
  // branch runs and checkpoints_out keeps the value the host gave it.
  if (id == "tl-bad-json")
    *checkpoints_out = text("[{\"iter\":");
  else if (id != "tl-null-checkpoints")
    *checkpoints_out = text(checkpoints);
  return VK_STATUS_OK;
}

// Same convention as scriptedStatus: -1 means the probe goes on.
int32_t probeStatus(const Session& s, char** err_out, const char* op) {
  if (s.id == "probe-unsupported") return fail(err_out, VK_STATUS_UNSUPPORTED, (std::string(op) + ": none here").c_str());
  if (s.id == "probe-error") return fail(err_out, VK_STATUS_ERROR, (std::string(op) + ": boom").c_str());
  return -1;
}

int32_t e_session_concurrency_probe(void* session, const vk_tensors* inputs, int32_t streams, int32_t iters,
                                    const int32_t* stop_flag, double* ips_out, char** err_out) {
  count("concurrency_probe");
  Session* s = sessionOf(session);
  if (!s || !inputs || !ips_out) return fail(err_out, VK_STATUS_ERROR, "concurrency probe: invalid arguments");
  capture("inputs", describe(inputs));
  capture("streams", std::to_string(streams));
  capture("iters", std::to_string(iters));
  // Scripted answers come before the range check, so they apply even with zero streams or
  // iterations.
  if (int32_t st = probeStatus(*s, err_out, "concurrency probe"); st >= 0) return st;
  if (streams < 1 || iters < 1) return fail(err_out, VK_STATUS_ERROR, "concurrency probe: streams and iters must be positive");
  double t0 = now();
  for (int32_t r = 0; r < iters; ++r) {
    if (stopSet(stop_flag)) return VK_STATUS_STOPPED;
    infer();  // one round: the streams run side by side
  }
  // The floor avoids a division by zero when the virtual clock does not move. With 4 streams, 10
  // rounds and 0.5 s per round, 40 inferences in 5 s give 8 per second.
  double elapsed = std::max(now() - t0, 1e-9);
  *ips_out = static_cast<double>(streams) * iters / elapsed;
  return VK_STATUS_OK;
}

int32_t e_session_contention_probe(void* session, void* rival, const vk_tensors* inputs, const vk_tensors* rival_inputs,
                                   int32_t iters, const int32_t* stop_flag, double* ips_out, double* rival_ips_out,
                                   char** err_out) {
  count("contention_probe");
  Session* s = sessionOf(session);
  if (!s || !inputs || !rival_inputs || !ips_out || !rival_ips_out)
    return fail(err_out, VK_STATUS_ERROR, "contention probe: invalid arguments");
  capture("inputs", describe(inputs));
  capture("rival_inputs", describe(rival_inputs));
  capture("iters", std::to_string(iters));
  // Captured before the rival is checked, so tests can see the outcome even when the call fails.
  // The rival must be open and must not be the session itself.
  capture("rival_session_ok", sessionOf(rival) && rival != session ? "1" : "0");
  if (int32_t st = probeStatus(*s, err_out, "contention probe"); st >= 0) return st;
  if (!sessionOf(rival) || rival == session) return fail(err_out, VK_STATUS_ERROR, "contention probe: no rival session");
  if (iters < 1) return fail(err_out, VK_STATUS_ERROR, "contention probe: iters must be positive");
  double t0 = now();
  for (int32_t r = 0; r < iters; ++r) {
    if (stopSet(stop_flag)) return VK_STATUS_STOPPED;
    infer();
  }
  // Floored as in the concurrency probe. With 10 iterations of 0.5 s the session reports 2 per
  // second and the rival 1.
  double elapsed = std::max(now() - t0, 1e-9);
  *ips_out = iters / elapsed;
  *rival_ips_out = *ips_out / 2;  // the rival shares the device
  return VK_STATUS_OK;
}

// A build with the table but with VKTEST_NO_PLACEMENT refers to this function nowhere, hence the
// attribute.
[[maybe_unused]] char* e_session_placement(void* session) {
  count("placement");
  Session* s = sessionOf(session);
  if (!s || s->id == "placement-null") return nullptr;
  // Valid JSON, but an array instead of an object.
  if (s->id == "placement-bad") return text("[1,2]");
  return text(kPlacement);
}

void e_session_close(void* session) {
  count("session_close");
  if (!session) return;
  std::lock_guard g(lock());
  // A second close finds nothing to erase, so it is counted and the pointer is not deleted again.
  if (state().sessions.erase(session) == 1)
    delete static_cast<Session*>(session);
  else
    ++state().badFrees;
}

void e_free(void* p) {
  count("free");
  release(p);
}

void e_tensors_free(vk_tensors* t, int32_t free_struct) {
  count("tensors_free");
  if (!t) return;
  freeItems(t);
  // Set for a record that came from the engine, such as the timed loop's list. For a record owned
  // by the host it must be 0, or the release counts as a bad free.
  if (free_struct) release(t);
}

#if defined(VKTEST_ENTRY)
// Filled by position, so the order must match the members of vk_backend_api. The functions have
// internal linkage and reach the host through these pointers.
const vk_backend_api kTable = {
    VK_BACKEND_API_TABLE_VERSION,
    e_abi,
    e_backend_name,
    e_backend_available,
    e_backend_targets,
    e_backend_versions,
    e_session_open,
    e_session_io_spec,
    e_session_predict,
    e_session_predict_batch,
    e_session_timed_loop,
    e_session_concurrency_probe,
    e_session_contention_probe,
#if defined(VKTEST_NO_PLACEMENT)
    nullptr,
#else
    e_session_placement,
#endif
    e_session_close,
    e_free,
    e_tensors_free,
};
#endif

}  // namespace

#if defined(VKTEST_ENTRY)
VKTEST_EXPORT const vk_backend_api* VKTEST_ENTRY(void) {
  // Counted even in a build that returns null, so a test can tell that the entry was called.
  count("entry");
#if defined(VKTEST_NULL_ENTRY)
  return nullptr;
#else
  return &kTable;
#endif
}
#endif

#if defined(VKTEST_SYMBOLS)
// The exported symbols forward to the same functions the table uses, so both ways of loading share
// behaviour, counts and captures.
VKTEST_EXPORT int32_t vk_abi_version(void) { return e_abi(); }
VKTEST_EXPORT const char* vk_backend_name(void) { return e_backend_name(); }
VKTEST_EXPORT int32_t vk_backend_available(char** r) { return e_backend_available(r); }
VKTEST_EXPORT char* vk_backend_targets(void) { return e_backend_targets(); }
VKTEST_EXPORT char* vk_backend_versions(void) { return e_backend_versions(); }
VKTEST_EXPORT void* vk_session_open(const char* k, const char* v, const char* o, char** e) {
  return e_session_open(k, v, o, e);
}
VKTEST_EXPORT int32_t vk_session_io_spec(void* s, char** j) { return e_session_io_spec(s, j); }
VKTEST_EXPORT int32_t vk_session_predict(void* s, const vk_tensors* i, vk_tensors* o, char** e) {
  return e_session_predict(s, i, o, e);
}
VKTEST_EXPORT int32_t vk_session_predict_batch(void* s, const vk_tensors* i, int32_t n, vk_tensors* o, char** e) {
  return e_session_predict_batch(s, i, n, o, e);
}
VKTEST_EXPORT int32_t vk_session_timed_loop(void* s, const vk_tensors* i, int32_t n, const char* o, const int32_t* k,
                                            int32_t nk, const int32_t* f, vk_progress_fn p, void* u, double** l,
                                            int32_t* c, char** cp, vk_tensors** kept, char** e) {
  return e_session_timed_loop(s, i, n, o, k, nk, f, p, u, l, c, cp, kept, e);
}
VKTEST_EXPORT int32_t vk_session_concurrency_probe(void* s, const vk_tensors* i, int32_t st, int32_t it,
                                                   const int32_t* f, double* ips, char** e) {
  return e_session_concurrency_probe(s, i, st, it, f, ips, e);
}
VKTEST_EXPORT int32_t vk_session_contention_probe(void* s, void* r, const vk_tensors* i, const vk_tensors* ri,
                                                  int32_t it, const int32_t* f, double* a, double* b, char** e) {
  return e_session_contention_probe(s, r, i, ri, it, f, a, b, e);
}
#if !defined(VKTEST_NO_PLACEMENT)
// Without placement the symbol is missing altogether, whereas the table keeps its slot as null.
VKTEST_EXPORT char* vk_session_placement(void* s) { return e_session_placement(s); }
#endif
VKTEST_EXPORT void vk_session_close(void* s) { e_session_close(s); }
VKTEST_EXPORT void vk_free(void* p) { e_free(p); }
VKTEST_EXPORT void vk_tensors_free(vk_tensors* t, int32_t f) { e_tensors_free(t, f); }
#endif

#if defined(VKTEST_ORT_CONFIGURE)
VKTEST_EXPORT void vk_ort_configure(const char* json) {
  count("configure");
  // Null is recorded as <null>, which differs from vktest_captured returning null when configure
  // was never called.
  capture("configure", json ? json : "<null>");
}
#endif

// --- control -------------------------------------------------------------------

VKTEST_EXPORT void vktest_reset(void) {
  std::lock_guard g(lock());
  State& s = state();
  s.total = 0;
  s.badFrees = 0;
  s.calls.clear();
  s.captured.clear();
  s.settings.clear();
  s.virtualNow = 0.0;
  // Clearing the settings also removed the values from the environment, so they are read again
  // here.
  applyEnvironment();
}

VKTEST_EXPORT void vktest_set(const char* key, const char* value) {
  if (!key) return;
  std::lock_guard g(lock());
  // A null value removes the setting, including one from the environment, until the next reset. An
  // empty string is stored as a value.
  if (value)
    state().settings[key] = value;
  else
    state().settings.erase(std::string(key));
}

VKTEST_EXPORT int64_t vktest_live_allocations(void) {
  std::lock_guard g(lock());
  return static_cast<int64_t>(state().live.size());
}

VKTEST_EXPORT int64_t vktest_total_allocations(void) {
  std::lock_guard g(lock());
  // Counts since the last reset, so it can be lower than the number of live blocks.
  return state().total;
}

VKTEST_EXPORT int64_t vktest_bad_frees(void) {
  std::lock_guard g(lock());
  return state().badFrees;
}

VKTEST_EXPORT int64_t vktest_calls(const char* op) {
  std::lock_guard g(lock());
  // Names are those passed to count(), for example predict_batch. An operation not called since
  // the last reset gives 0.
  auto it = state().calls.find(op ? op : "");
  return it == state().calls.end() ? 0 : it->second;
}

VKTEST_EXPORT const char* vktest_captured(const char* what) {
  std::lock_guard g(lock());
  auto it = state().captured.find(what ? what : "");
  // Points into the stored string, so it stays valid only until the same item is captured again or
  // the engine is reset. Copy it to keep it longer.
  return it == state().captured.end() ? nullptr : it->second.c_str();
}

VKTEST_EXPORT int64_t vktest_open_sessions(void) {
  std::lock_guard g(lock());
  // Sessions left open before a reset are still included.
  return static_cast<int64_t>(state().sessions.size());
}
