// Sessions: open (through the compiled-model cache), the io_spec document,
// predict, batch predict and close.
#include <map>

#include "plugin.hpp"
#include "velkora/engine_kit_documents.hpp"

namespace velkora::coreml_plugin {

// The model is released before its folder is deleted, so no files vanish under a model this
// session still holds. An empty `temporary` marks a model in the cache or one supplied already
// compiled, and those stay on disk. The error_code overload keeps a failed removal from throwing
// out of the destructor.
Session::~Session() {
  model.reset();
  if (!temporary.empty()) {
    std::error_code ec;
    fs::remove_all(temporary, ec);
  }
}

// Hands back a shared copy, so a caller that holds the result keeps the session alive even if the
// handle is closed afterwards.
std::shared_ptr<Session> sessionOf(void* handle) {
  if (!handle) return nullptr;
  return static_cast<Handle*>(handle)->session;
}

}  // namespace velkora::coreml_plugin

using namespace velkora;
using namespace velkora::coreml_plugin;

using cm::MLMultiArrayDataType;

extern "C" {

// On success the caller owns the returned Handle and must give it to vk_coreml_session_close. On
// failure the result is null and the text goes to `err`.
void* vk_coreml_session_open(const char* target_key, const char* variant_json, const char* options_json, char** err) {
  const std::string key = target_key ? target_key : "";
  const TargetDef* row = nullptr;
  for (const auto& t : targetDefs())
    if (t.key == key) {
      row = &t;
      break;
    }
  if (!row) {
    kit::setError(err, "unknown target " + key);
    return nullptr;
  }
  try {
    const Map variant = kit::parseObject(variant_json);
    const Map options = kit::parseObject(options_json);
    const cm::MLModelConfiguration config{row->units};
    CompiledLocation where = compiledModel(variant, options, false);
    std::shared_ptr<const cm::MLModel> model;
    try {
      model = cm::MLModel::modelWithContentsOfURL(where.url, config);
    } catch (const cm::NSErrorException&) {
      // No Session exists yet to own the temporary folder, so it has to be removed here when
      // loading fails.
      if (!where.temporary.empty()) removeQuietly(where.temporary);
      // Only a cache hit gets a second attempt: the entry matched its sidecar yet did not load, so
      // it is rebuilt with recompile set. A failure of any other model goes straight to the outer
      // catch.
      if (!where.fromCache) throw;
      where = compiledModel(variant, options, true);
      model = cm::MLModel::modelWithContentsOfURL(where.url, config);
    }
    auto session = std::make_shared<Session>();
    session->model = std::move(model);
    session->compiled = where.url;
    session->target = *row;
    session->precisionLabel = stringMember(variant, "quant");
    // From here the Session destructor is responsible for deleting the folder.
    session->temporary = where.temporary;
    return new Handle{std::move(session)};
  } catch (...) {
    kit::setError(err, currentError().localizedDescription);
    return nullptr;
  }
}

// A null handle is not an error: the document then has empty input and output lists, and the
// status is still 0.
int32_t vk_coreml_session_io_spec(void* s, char** json_out) {
  if (!json_out) return 0;
  auto session = sessionOf(s);
  Map doc{{"supports_batch", true}, {"supports_concurrency", true}, {"timer", "coreml-native"}};
  auto describe = [](const std::map<std::string, cm::MLFeatureDescription>& features, bool input) {
    List list;
    for (const auto& [name, f] : features) {
      // A feature that is not a multi-array is listed as "unsupported" rather than left out, so
      // the caller can see that the model has it.
      if (!f.multiArrayConstraint) {
        list.push_back(Map{{"name", name}, {"dtype", "unsupported"}, {"shape", List{}}});
        continue;
      }
      const auto t = f.multiArrayConstraint->dataType;
      // A float64 input is fed as float32: float64 cannot cross the interface.
      const char* dtype = t == MLMultiArrayDataType::Float16               ? "float16"
                          : t == MLMultiArrayDataType::Int32               ? "int32"
                          : (t == MLMultiArrayDataType::Float64 && !input) ? "float64"
                                                                           : "float32";
      List shape;
      for (auto d : f.multiArrayConstraint->shape) shape.push_back(Value(d));
      list.push_back(Map{{"name", name}, {"dtype", dtype}, {"shape", Value(std::move(shape))}});
    }
    return list;
  };
  if (session) {
    const auto& d = session->model->modelDescription();
    doc.set("inputs", describe(d.inputDescriptionsByName, true));
    doc.set("outputs", describe(d.outputDescriptionsByName, false));
  } else {
    doc.set("inputs", List{});
    doc.set("outputs", List{});
  }
  *json_out = kit::heapText(json(Value(std::move(doc))));
  return 0;
}

int32_t vk_coreml_session_predict(void* s, const vk_tensors* in, vk_tensors* out, char** err) {
  // This raw pointer takes no share in the session, so the handle must stay open until the call
  // returns.
  Session* session = s ? static_cast<Handle*>(s)->session.get() : nullptr;
  if (!session || !out) {
    return kit::setError(err, !session ? "no session" : "output record is missing");
  }
  try {
    auto inputs = providers(in, 1);
    auto result = session->model->predictionFromFeatures(*inputs.front());
    write({result}, out);
    return 0;
  } catch (...) {
    return kit::setError(err, currentError().localizedDescription);
  }
}

int32_t vk_coreml_session_predict_batch(void* s, const vk_tensors* in, int32_t n_items, vk_tensors* out, char** err) {
  Session* session = s ? static_cast<Handle*>(s)->session.get() : nullptr;
  if (!session || !out) {
    return kit::setError(err, !session ? "no session" : "output record is missing");
  }
  try {
    auto inputs = providers(in, n_items);
    const auto batch = session->model->predictionsFromBatch(cm::MLArrayBatchProvider(inputs));
    std::vector<std::shared_ptr<const cm::MLFeatureProvider>> results;
    // Results are collected in batch order, so write() puts the outputs of item 0 first, then
    // those of item 1, and so on.
    for (std::size_t i = 0; i < batch.count(); ++i) results.push_back(batch.featuresAtIndex(i));
    write(results, out);
    return 0;
  } catch (...) {
    return kit::setError(err, currentError().localizedDescription);
  }
}

// Deleting a null handle does nothing. Otherwise only the handle's share is dropped, and the
// Session itself goes with its last reference.
void vk_coreml_session_close(void* s) { delete static_cast<Handle*>(s); }

}  // extern "C"
