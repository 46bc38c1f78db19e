// Jobs, attempt results, the text of measurement errors and path scrubbing.
#include "velkora/measure/job.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/scrub.hpp"

namespace velkora {
namespace {

// Pins the exact maps, texts and orders that jobs, errors and attempt statistics turn into, mostly
// through tables of literal results. The job tests each start from a fresh map made here, so a key
// erased in one case cannot leak into the next. describeError and scrubPaths have separate tables,
// yet some error cases contain paths, so a change to scrubbing can break both.
Map jobMap() {
  Job job;
  job.backend = "coreml";
  job.target = "coreml:ane";
  job.workload = "net";
  job.variantId = "net.coreml.fp16";
  job.rivalVariantId = "net.coreml.int8";
  return job.toJson();
}

TEST(Job, JsonRoundTrip) {
  const Map m = jobMap();
  // Compares vectors, so key order counts as well as presence. The cfg key is listed although
  // jobMap() never sets it: toJson() writes the default too.
  EXPECT_EQ(m.keys(),
            (std::vector<std::string>{"backend", "target", "workload", "variant_id", "cfg", "rival_variant_id"}));
  const Job back = Job::fromJson(Value(m));
  EXPECT_EQ(back.toJson(), m);
  EXPECT_EQ(back.rivalVariantId, std::optional<std::string>("net.coreml.int8"));
}

TEST(Job, FromJsonRejectsMissingAndMistypedFields) {
  const struct {
    const char* key;
    Value value;  // null here means: remove the key
  } cases[] = {
      {"backend", Value()},          {"target", 3},        {"workload", Value()}, {"variant_id", List{}},
      {"cfg", Value()},              {"cfg", "fast"},      {"rival_variant_id", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Map m = jobMap();
    if (c.value.isNull())
      m.erase(c.key);
    else
      m.set(c.key, c.value);
    EXPECT_THROW(Job::fromJson(Value(m)), TypeError);
  }
  // A missing rival reads as unset, while the 7 in the table above shows that a present rival of
  // the wrong type is still refused.
  Map absentRival = jobMap();
  absentRival.erase("rival_variant_id");
  EXPECT_FALSE(Job::fromJson(Value(absentRival)).rivalVariantId);
  EXPECT_THROW(Job::fromJson(Value(List{})), TypeError);
}

TEST(AttemptResults, KindsAndTheSharedStoppedInstance) {
  // Compares addresses, not contents: both calls must hand out the same object.
  EXPECT_EQ(AttemptStopped::instance().get(), AttemptStopped::instance().get());
  EXPECT_EQ(AttemptStopped::instance()->kind(), AttemptResult::Kind::Stopped);
  const AttemptCrashedAfterPartial crashed(Map{{"ips", 1.0}}, "worker died");
  EXPECT_EQ(crashed.kind(), AttemptResult::Kind::CrashedAfterPartial);
  EXPECT_EQ(crashed.stats.at("ips").asDouble(), 1.0);
}

TEST(DescribeError, ClassNameUnlessAlreadyThereThenPathsScrubbed) {
  // The class name goes in front only where the text lacks it: a StateError's text starts with
  // "Bad state:" and gains the name, a RangeError's is left as it is. A standard exception appears
  // under the general name "Exception".
  const struct {
    const char* what;
    std::exception_ptr error;
    const char* text;
  } cases[] = {
      {"state error", std::make_exception_ptr(StateError("engine gone")), "StateError: Bad state: engine gone"},
      {"text begins with the class name", std::make_exception_ptr(RangeError("index 4")), "RangeError: index 4"},
      {"native error", std::make_exception_ptr(NativeBackendError("predict failed (1)")),
       "NativeBackendError: predict failed (1)"},
      {"home path", std::make_exception_ptr(StateError("cannot open ~/models/secret/x.mlpackage")),
       "StateError: Bad state: cannot open x.mlpackage"},
      {"absolute path",
       std::make_exception_ptr(FileSystemError("Cannot open file", "/home/alice/pack/inputs.npz", 2)),
       "FileSystemError: Cannot open file, path = 'inputs.npz' (OS Error: No such file or directory, errno = 2)"},
      {"stop", std::make_exception_ptr(Stopped{}), "Stopped"},
      {"standard exception", std::make_exception_ptr(std::runtime_error("boom")), "Exception: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describeError(c.error), c.text);
  }
}

TEST(ScrubPaths, ReplacesPathsByTheirLastComponent) {
  // A blank does not end the path while folders still follow: "/Users/some one/pack/net.onnx
  // failed" loses the whole "some one" part and keeps " failed".
  const struct {
    const char* text;
    const char* scrubbed;
  } cases[] = {
      {"~/Library/Logs/x.log", "x.log"},
      {"see ~/a/b c", "see b c"},
      {"open /Users/some one/pack/net.onnx failed", "open net.onnx failed"},
      {"'/home/al/data/worker/raw_1_0.npz'", "'raw_1_0.npz'"},
      {"/a/b:12: oops", "b:12: oops"},
      {"C:\\Users\\al\\pack\\m.onnx", "m.onnx"},
      {"D:/models/m.onnx", "m.onnx"},
      {"\\\\server\\share\\dir\\f.txt", "f.txt"},
      // Not paths: a single component, a relative path, a URL.
      {"/tmp", "/tmp"},
      {"pack/models/x.onnx", "pack/models/x.onnx"},
      {"https://example.org/a/b", "https://example.org/a/b"},
      {"--data=/x/y", "--data=y"},
      {"no paths here", "no paths here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scrubPaths(c.text), c.scrubbed);
  }
  // Bytes that are not UTF-8 never make it fail.
  EXPECT_EQ(scrubPaths("\xff /x/y/z"), "\xff z");
}

TEST(OrderByIps, TotalOrderWithNanAndMissingLast) {
  // Ascending order. The integer 100 and the double 100.0 tie and stay as 2, 5. NaN, a missing key
  // and a text have no rank, so they follow as 1, 3, 4.
  const Map a{{"ips", 110.0}}, b{{"ips", std::nan("")}}, c{{"ips", 100}}, d{}, e{{"ips", "fast"}}, f{{"ips", 100.0}},
      g{{"ips", -0.0}}, h{{"ips", 0.0}};
  // Here h precedes g on purpose: a stable sort that took the two zeros as equal would give 6, 7
  // and fail.
  const std::vector<const Map*> stats = {&a, &b, &c, &d, &e, &f, &h, &g};
  // 0.0 (index 6) and -0.0 (index 7): -0.0 first; equal ips keep their order.
  EXPECT_EQ(orderByIps(stats), (std::vector<std::size_t>{7, 6, 2, 5, 0, 1, 3, 4}));
}

}  // namespace
}  // namespace velkora
