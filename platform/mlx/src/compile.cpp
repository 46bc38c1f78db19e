// compile: one trace per argument signature, replayed on later calls.
//
// Tracing calls the body with placeholder arrays of the signature and keeps
// the graph it answers; a replay copies that graph with the real arguments in
// the placeholders' places, so the body does not run again.
#include <map>
#include <mutex>
#include <unordered_map>

#include "internal.hpp"

namespace velkora::mlx {

using detail::Node;
using detail::Op;

namespace {

struct Trace {
  std::vector<std::shared_ptr<Node>> inputs;  // the placeholders, by position
  std::vector<Array> outputs;
};

std::string signatureOf(const std::vector<Array>& args) {
  std::string key;
  for (const Array& a : args) {
    key += std::to_string(static_cast<int>(a.dtype()));
    key += ':';
    for (auto d : a.shape()) {
      key += std::to_string(d);
      key += ',';
    }
    key += ';';
  }
  return key;
}

class Replay {
 public:
  Replay(const Trace& trace, const std::vector<Array>& args) : trace_(trace), args_(args) {}

  Array copy(const Array& a) {
    const Node* n = a.node().get();
    if (auto it = nodes_.find(n); it != nodes_.end()) return it->second;
    Array result = copyNode(a);
    nodes_.emplace(n, result);
    return result;
  }

 private:
  Array copyNode(const Array& a) {
    const Node& n = *a.node();
    if (n.placeholder) {
      for (std::size_t i = 0; i < trace_.inputs.size(); ++i)
        if (trace_.inputs[i].get() == &n) return args_[i];
      throw Error("compile: the function used an argument of another trace");
    }
    if (n.data) return a;  // a constant of the trace
    const Op* op = n.op.get();
    auto it = ops_.find(op);
    if (it == ops_.end()) {
      auto fresh = std::make_shared<Op>();
      fresh->primitive = op->primitive;
      for (const Array& in : op->inputs) fresh->inputs.push_back(copy(in));
      fresh->outputs = op->outputs;
      fresh->stream = op->stream;
      it = ops_.emplace(op, std::move(fresh)).first;
    }
    auto node = std::make_shared<Node>();
    node->dtype = n.dtype;
    node->shape = n.shape;
    node->op = it->second;
    node->index = n.index;
    return Array(std::move(node));
  }

  const Trace& trace_;
  const std::vector<Array>& args_;
  std::unordered_map<const Node*, Array> nodes_;
  std::unordered_map<const Op*, std::shared_ptr<Op>> ops_;
};

}  // namespace

struct CompiledFunction::State {
  Function fn;
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<const Trace>> traces;
};

CompiledFunction compile(Function fn) {
  auto state = std::make_shared<CompiledFunction::State>();
  state->fn = std::move(fn);
  return CompiledFunction(std::move(state));
}

std::vector<Array> CompiledFunction::operator()(const std::vector<Array>& args) const {
  const std::string key = signatureOf(args);
  std::shared_ptr<const Trace> trace;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->traces.find(key); it != state_->traces.end()) trace = it->second;
  }
  if (!trace) {
    auto fresh = std::make_shared<Trace>();
    std::vector<Array> placeholders;
    for (const Array& a : args) {
      auto node = std::make_shared<Node>();
      node->dtype = a.dtype();
      node->shape = a.shape();
      node->placeholder = true;
      fresh->inputs.push_back(node);
      placeholders.emplace_back(std::move(node));
    }
    // A body that throws leaves nothing behind: the next call traces again.
    fresh->outputs = state_->fn(placeholders);
    std::lock_guard lock(state_->mutex);
    trace = state_->traces.emplace(key, std::move(fresh)).first->second;
  }
  Replay replay(*trace, args);
  std::vector<Array> out;
  out.reserve(trace->outputs.size());
  for (const Array& o : trace->outputs) out.push_back(replay.copy(o));
  return out;
}

std::size_t CompiledFunction::traceCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->traces.size();
}

}  // namespace velkora::mlx
