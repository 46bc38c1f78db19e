// Sessions: open with the exporter gate, the io_spec and placement
// documents, predict, the unsupported calls and close.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "plugin.hpp"
#include "velkora/engine_kit_documents.hpp"
#include "velkora/mlx_plugin.h"

namespace velkora::mlxplugin {

namespace {

// Turns a variant document into a session around one imported MLX function and runs it. Open
// checks the target, the tensor names and the exporter before importing, then compiles a wrapper
// that parks its exception in a CallFailure shared with the session. Predict holds the session's
// lock while it orders the inputs by name, calls runChecked and exports the results under the
// variant's output names. Calls that use the session first copy the shared_ptr out of the handle,
// so a close that follows the copy does not destroy the session under them.
std::vector<std::string> textList(const Value& v) {
  std::vector<std::string> out;
  if (!v.isList()) return out;
  for (const Value& item : v.asList()) {
    // One entry that is not a string voids the whole list: ["a", 3] gives an empty list, and open
    // then refuses the variant instead of running with fewer names.
    if (!item.isString()) return {};
    out.push_back(item.asString());
  }
  return out;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The body the compiled function runs. It parks its failure for runChecked
// and still throws, so compile keeps no trace of a failed call.
std::vector<mx::Array> invokeImported(const mx::ImportedFunction& fn, CallFailure& failure,
                                      const std::vector<mx::Array>& arrays) {
  try {
    // One to six arrays are accepted. Seven raise "7 inputs" before the imported function is
    // called, and the catch below parks that error like any other.
    if (arrays.empty() || arrays.size() > 6)
      throw mx::ErrorObject(kErrorDomain, 3, std::to_string(arrays.size()) + " inputs");
    return fn(arrays);
  } catch (...) {
    failure.park(std::current_exception());
    throw;
  }
}

std::shared_ptr<Session> sessionOf(void* handle) {
  return handle == nullptr ? nullptr : static_cast<SessionHandle*>(handle)->session;
}

}  // namespace

// Runs the function, then picks the error to report: the parked one from inside the wrapper comes
// first, whatever run itself threw comes second.
std::vector<mx::Array> runChecked(Session& session, const std::vector<mx::Array>& arrays) {
  std::vector<mx::Array> result;
  std::exception_ptr thrown;
  try {
    result = session.run(arrays);
  } catch (...) {
    thrown = std::current_exception();
  }
  // take() also empties the slot, so a failure cannot surface again in a later call that succeeds.
  if (std::exception_ptr parked = session.failure->take()) std::rethrow_exception(parked);
  if (thrown) std::rethrow_exception(thrown);
  // Callers pair results with session.outputs by index, so the two counts must agree before
  // anything is returned.
  if (result.size() != session.outputs.size())
    throw mx::ErrorObject(kErrorDomain, 4,
                          "the function returned " + std::to_string(result.size()) + " outputs, the variant names " +
                              std::to_string(session.outputs.size()));
  // MLX arrays are lazy: without this the work would run later, outside the timed loop's clock
  // readings.
  mx::eval(result);
  return result;
}

}  // namespace velkora::mlxplugin

using namespace velkora::mlxplugin;
using velkora::List;
using velkora::Map;
using velkora::Value;

extern "C" {

void* vk_mlx_session_open(const char* target_key, const char* variant_json, const char* options_json,
                          char** err_out) {
  try {
    if (target_key == nullptr || std::string(target_key) != "gpu") {
      kit::setError(err_out, "unknown target");
      return nullptr;
    }
    const Value variant = kit::parseObject(variant_json);
    std::vector<std::string> inputs = textList(variant["inputs"]);
    std::vector<std::string> outputs = textList(variant["outputs"]);
    const std::string id = variant["id"].isString() ? variant["id"].asString() : "variant";
    // A list is empty here when its key is absent, is not a list or holds an entry that is not a
    // string. Later code relies on both being non-empty.
    if (inputs.empty() || outputs.empty()) {
      kit::setError(err_out, id + ": manifest lacks input/output names");
      return nullptr;
    }
    const Value options = kit::parseObject(options_json);
    // The comparison is exact and made only when the option is a string; "0.32.1" is refused
    // against "0.32.2".
    if (const Value& exporter = options["mlx_exporter"]; exporter.isString() && exporter.asString() != kMlxVersion) {
      kit::setError(err_out, id + " was exported by mlx " + exporter.asString() + "; this build runs mlx " + kMlxVersion);
      return nullptr;
    }
    mx::setDefaultDevice({mx::DeviceType::gpu, 0});
    const std::filesystem::path path = variant["path"].isString() ? variant["path"].asString() : std::string();

    const mx::ImportedFunction fn = mx::importFunction(path);
    // The closure and the session each hold a reference, so the slot exists as long as either can
    // use it.
    auto failure = std::make_shared<CallFailure>();
    mx::CompiledFunction run = mx::compile(
        [fn, failure](const std::vector<mx::Array>& arrays) { return invokeImported(fn, *failure, arrays); });

    auto session = std::make_shared<Session>(std::move(run), failure);
    session->inputs = std::move(inputs);
    session->outputs = std::move(outputs);
    if (variant["precision"].isString()) session->precision = upper(variant["precision"].asString());
    // The caller owns this handle and gives it back through vk_mlx_session_close.
    return new SessionHandle{std::move(session)};
  } catch (const std::exception& e) {
    kit::setError(err_out, e.what());
  } catch (...) {
    kit::setError(err_out, "failed to load");
  }
  return nullptr;
}

int32_t vk_mlx_session_io_spec(void* s, char** json_out) {
  const auto session = sessionOf(s);
  if (session == nullptr) return VK_STATUS_ERROR;
  // With no place for the document the call only checks that there is a session.
  if (json_out == nullptr) return VK_STATUS_OK;
  try {
    List inputs, outputs;
    for (const auto& n : session->inputs) inputs.push_back(Map{{"name", n}});
    for (const auto& n : session->outputs) outputs.push_back(Map{{"name", n}});
    *json_out = kit::heapText(jsonString(Map{{"inputs", std::move(inputs)},
                                        {"outputs", std::move(outputs)},
                                        {"supports_batch", false},
                                        {"supports_concurrency", false},
                                        {"timer", "mlx"}}));
    return VK_STATUS_OK;
  } catch (const std::exception&) {
    return VK_STATUS_ERROR;
  }
}

int32_t vk_mlx_session_predict(void* s, const vk_tensors* in, vk_tensors* out, char** err_out) {
  const auto session = sessionOf(s);
  if (session == nullptr) return kit::setError(err_out, "predict: no session");
  if (in == nullptr) return kit::setError(err_out, "predict: no input record");
  if (out == nullptr) return kit::setError(err_out, "predict: no output record");
  // Besides serialising the runs, the lock keeps one call from taking the failure another call
  // parked in the shared slot.
  std::lock_guard lock(session->lock);
  try {
    // A negative count is read as 0; since a session has at least one input name, such a record
    // ends in the "missing input" error.
    const auto arrays = makeInputArrays(*in, 0, std::max(in->count, 0), session->inputs);
    const auto results = runChecked(*session, arrays);
    std::vector<std::pair<std::string, mx::Array>> pairs;
    for (std::size_t i = 0; i < results.size(); ++i) pairs.emplace_back(session->outputs[i], results[i]);
    exportTensors(pairs, *out);
    return VK_STATUS_OK;
  } catch (const std::exception& e) {
    kit::setError(err_out, e.what());
  } catch (...) {
    kit::setError(err_out, "predict failed");
  }
  return VK_STATUS_ERROR;
}

int32_t vk_mlx_session_predict_batch(void*, const vk_tensors*, int32_t, vk_tensors*, char** err_out) {
  return kit::setError(err_out, "MLX sessions have no batched path", VK_STATUS_UNSUPPORTED);
}

// Answers without reading its arguments or writing an error text; the contention probe below does
// the same.
int32_t vk_mlx_session_concurrency_probe(void*, const vk_tensors*, int32_t, int32_t, const int32_t*, double*,
                                         char**) {
  return VK_STATUS_UNSUPPORTED;
}

int32_t vk_mlx_session_contention_probe(void*, void*, const vk_tensors*, const vk_tensors*, int32_t,
                                        const int32_t*, double*, double*, char**) {
  return VK_STATUS_UNSUPPORTED;
}

char* vk_mlx_session_placement(void* s) {
  const auto session = sessionOf(s);
  if (session == nullptr) return nullptr;
  // Only the precision differs between sessions, and it is empty when the variant named none; the
  // other values are constants, not measurements.
  return kit::heapText(jsonString(Map{{"source", "mlx-gpu-stream"},
                                 {"accel_pct", 100.0},
                                 {"op_counts", nullptr},
                                 {"fallback_top", List{}},
                                 {"segments", nullptr},
                                 {"sync_count", 0},
                                 {"precision", session->precision}}));
}

void vk_mlx_session_close(void* s) {
  if (s == nullptr) return;
  // Drops the handle's reference only; a call still running holds its own, and the session goes
  // when that call ends.
  delete static_cast<SessionHandle*>(s);
  // Comes after the delete, so buffers the session has just released to MLX's cache are given up
  // as well.
  mx::clearCache();
}

}  // extern "C"
