/*
 * Checks which engines are local-only and how a run record is reduced to the part that may be
 * shared. An engine is recognised either from an id text or from a Target, and the two rules
 * differ in what they look at. sharedView builds a new map from a record: local-only targets and
 * entries drop out, and the "shared_" values take the place of the full scores. The helpers at the
 * top build small targets and records for this.
 */
#include "velkora/definitions/local_only.hpp"

#include <gtest/gtest.h>

#include "velkora/definitions/target.hpp"
#include "velkora/formats/errors.hpp"

namespace velkora {
namespace {

Target target(const std::string& key, const std::string& role, Map options = {}) {
  Target t;
  t.backend = "onnxruntime";
  t.key = key;
  t.role = role;
  t.options = std::move(options);
  return t;
}

TEST(LocalOnly, ById) {
  // One engine prefix may stand before the key or be missing, and a suffix such as "-2" after the
  // role is accepted. Two prefixes, as in "a:b:trt-rtx-gpu", do not match, and neither do null or
  // a number.
  struct Case {
    Value id;
    bool localOnly;
  } cases[] = {
      {Value("onnxruntime:trt-rtx-gpu"), true}, {Value("trt-rtx-npu"), true},
      {Value("trt-rtx"), false},                {Value("onnxruntime:cpu"), false},
      {Value("a:b:trt-rtx-gpu"), false},        {Value(), false},
      {Value(3), false},                        {Value("onnxruntime:trt-rtx-gpu-2"), true},
  };
  for (const auto& c : cases) {
    // asString() is used only for texts; other values show their type name in the trace.
    SCOPED_TRACE(c.id.isString() ? c.id.asString() : c.id.typeName());
    const LocalOnlyEngine* row = localOnlyOfId(c.id);
    EXPECT_EQ(row != nullptr, c.localOnly);
    if (row != nullptr) {
      EXPECT_EQ(row->displayName, "TensorRT for RTX");
    }
  }
}

TEST(LocalOnly, ByTarget) {
  // The key has to fit the target's own role, so "trt-rtx-gpu" with role "npu" fails, and "gpux"
  // fails because only a dash may continue the key. The execution provider in "ep" decides by
  // itself, whatever the key says.
  struct Case {
    const char* name;
    Target target;
    bool localOnly;
  } cases[] = {
      {"key is id and role", target("trt-rtx-gpu", "gpu"), true},
      {"key with a card suffix", target("trt-rtx-gpu-1", "gpu"), true},
      {"key of another role", target("trt-rtx-gpu", "npu"), false},
      {"execution provider whatever the key", target("dml-gpu", "gpu", Map{{"ep", "NvTensorRTRTXExecutionProvider"}}),
       true},
      {"another provider", target("cuda-gpu", "gpu", Map{{"ep", "CUDAExecutionProvider"}}), false},
      {"key only starting with the id", target("trt-rtx-gpux", "gpu"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localOnlyOf(c.target) != nullptr, c.localOnly);
  }
  // The id rule ignores the role.
  EXPECT_NE(localOnlyOfId(Value(target("trt-rtx-gpu", "npu").id())), nullptr);
}

Map record(List targets, List entries) {
  return Map{{"id", "r1"},
             {"targets", std::move(targets)},
             {"entries", std::move(entries)},
             {"scores", Map{{"all", 1}}},
             {"comparable", true},
             {"not_comparable_because", List{}}};
}

TEST(LocalOnly, SharedViewWithoutLocalOnlyIsTheRecord) {
  Map r = record(List{Map{{"id", "coreml:npu"}}}, List{Map{{"target", "coreml:npu"}}});
  EXPECT_FALSE(hasLocalOnly(r));
  EXPECT_EQ(sharedView(r), r);
  Map withNull = r;
  // Null for "shared_scores" counts as not set, so the record comes back unchanged, with that key
  // still in it.
  withNull.set("shared_scores", nullptr);
  EXPECT_EQ(sharedView(withNull), withNull);
}

TEST(LocalOnly, SharedViewDropsLocalOnlyResults) {
  // The text "odd" is no map and has no id to judge; it has to survive the filter instead of
  // raising an error.
  Map r = record(List{Map{{"id", "coreml:npu"}}, Map{{"id", "onnxruntime:trt-rtx-gpu"}}, Value("odd")},
                 List{Map{{"target", "onnxruntime:trt-rtx-gpu"}}, Map{{"target", "coreml:npu"}}});
  r.set("local_only", List{"onnxruntime:trt-rtx-gpu"});
  r.set("shared_scores", Map{{"shared", 2}});
  r.set("shared_comparable", false);
  r.set("shared_not_comparable_because", List{"quick run"});
  ASSERT_TRUE(hasLocalOnly(r));

  Map view = sharedView(r);
  // The four helper keys are gone, and the replaced values sit where the full ones were.
  EXPECT_EQ(view.keys(),
            (std::vector<std::string>{"id", "targets", "entries", "scores", "comparable", "not_comparable_because"}));
  EXPECT_EQ(view.at("targets"), Value(List{Map{{"id", "coreml:npu"}}, Value("odd")}));
  EXPECT_EQ(view.at("entries"), Value(List{Map{{"target", "coreml:npu"}}}));
  EXPECT_EQ(view.at("scores"), Value(Map{{"shared", 2}}));
  EXPECT_EQ(view.at("comparable"), Value(false));
  EXPECT_EQ(view.at("not_comparable_because"), Value(List{"quick run"}));
  // The record itself is left whole.
  EXPECT_EQ(r.at("targets").asList().size(), 3u);
}

TEST(LocalOnly, SharedViewWithoutSharedScores) {
  Map r = record(List{Map{{"id", "onnxruntime:trt-rtx-gpu"}}}, List{});
  r.set("local_only", List{"onnxruntime:trt-rtx-gpu"});
  Map view = sharedView(r);
  // Without a shared score the full one must not leak through: scores become null, and the view is
  // marked not comparable with a reason of its own, although the record said true.
  EXPECT_TRUE(view.at("scores").isNull());
  EXPECT_EQ(view.at("comparable"), Value(false));
  EXPECT_EQ(view.at("not_comparable_because"), Value(List{"local-only results without a shared score"}));
  EXPECT_FALSE(view.contains("local_only"));
}

TEST(LocalOnly, SharedScoresWithoutLocalOnlyTargetsStillApply) {
  // Here no target is local-only, yet the presence of "shared_scores" is enough to replace {"all":
  // 1} by {"s": 1}.
  Map r = record(List{Map{{"id", "coreml:npu"}}}, List{});
  r.set("local_only", List{});
  r.set("shared_scores", Map{{"s", 1}});
  r.set("shared_comparable", true);
  r.set("shared_not_comparable_because", List{});
  Map view = sharedView(r);
  EXPECT_EQ(view.at("scores"), Value(Map{{"s", 1}}));
  for (const char* gone : {"local_only", "shared_scores", "shared_comparable", "shared_not_comparable_because"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(view.contains(gone));
  }
}

TEST(LocalOnly, MissingListsAreEmptyMalformedOnesAreErrors) {
  // An empty map is not null, so the view is still built. It gains "targets" and "entries" as
  // empty lists.
  Map bare{{"shared_scores", Map{}}};
  Map view = sharedView(bare);
  EXPECT_EQ(view.keys(),
            (std::vector<std::string>{"targets", "entries", "scores", "comparable", "not_comparable_because"}));
  EXPECT_EQ(view.at("targets"), Value(List{}));

  // A missing list is tolerated, but a value of the wrong type raises TypeError in both functions.
  EXPECT_THROW(hasLocalOnly(Map{{"targets", "coreml:npu"}}), TypeError);
  EXPECT_THROW(sharedView(Map{{"targets", List{}}, {"entries", Map{}}}), TypeError);
}

}  // namespace
}  // namespace velkora
