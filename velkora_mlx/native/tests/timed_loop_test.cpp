// The plug-in's timed loop through its table: ends, input sets, keep
// indices and checkpoints, progress and stop, errors and out pointers.
#include <chrono>

#include "plugin_fixture.hpp"

namespace vkmlx {
namespace {

// y = a + b and z = a · b on [1, 2] inputs: two inputs, two outputs, so sets
// and kept tensors can be told apart.
struct AddMul {
  fs::path file = scratch("addmul.mlxfn");
  // Writes the model file once; file is declared first, so its path exists before this body uses
  // it. variant() only names that path, so the object must outlive the sessions opened from it.
  AddMul() {
    vt::ModelBuilder b;
    b.input("a", {1, 2}).input("b", {1, 2}).output("y").output("z");
    b.node("add", "add", {"a", "b"}, "y");
    b.node("mul", "mul", {"a", "b"}, "z");
    vt::writeMlxfn(b, file, vt::mlxExporter());
  }
  std::string variant() const { return variantJson("am", file, {"a", "b"}, {"y", "z"}); }
};

// Set s holds a = [s, 1], b = [2, s].
std::vector<Item> sets(int k) {
  std::vector<Item> items;
  for (int s = 0; s < k; ++s) {
    items.push_back(floatItem("a", {1, 2}, {float(s), 1}));
    items.push_back(floatItem("b", {1, 2}, {2, float(s)}));
  }
  return items;
}

// Records each fraction the loop reports and can end the loop in two ways: by answering 1 at call
// stopAt, or by raising the stop flag at call setFlagAt. Both default to -1, which no 0-based call
// number equals, so a plain Progress only records. When setFlagAt is 0 or more, flag must point to
// the stop integer, since it is written without a null check.
struct Progress {
  std::vector<double> fractions;
  int stopAt = -1;  // answer 1 at this call (0-based)
  std::int32_t* flag = nullptr;
  int setFlagAt = -1;
  static int32_t record(void* user, double f) {
    auto* p = static_cast<Progress*>(user);
    p->fractions.push_back(f);
    const int call = static_cast<int>(p->fractions.size()) - 1;
    if (call == p->setFlagAt) __atomic_store_n(p->flag, 1, __ATOMIC_RELAXED);
    return call == p->stopAt ? 1 : 0;
  }
};

struct Loop {
  int32_t status = -1;
  std::vector<double> latencies;
  std::string checkpoints = "<none>";
  std::vector<std::pair<std::string, std::vector<float>>> kept;
  std::string err;
  bool wroteAnything = false;
};

// Arguments for run(). The default options skip warm-up and ask for no time, so a loop makes
// exactly 30 calls, numbered 0 to 29; the tests below count on that. The four booleans choose
// which out pointers are passed and which are NULL.
struct Call {
  std::string options = R"({"warmup_iters":0,"min_seconds":0.0,"min_iters":30,"max_iters":20000})";
  std::vector<std::int32_t> keep;
  int32_t nSets = 1;
  const int32_t* stop = nullptr;
  Progress* progress = nullptr;
  bool latOut = true, countOut = true, checkpointsOut = true, keptOut = true;
};

// Makes the call, copies the results and releases the plug-in's memory, so that tests hold nothing
// to free. The error pointer is always passed.
Loop run(void* session, const Record& in, const Call& c) {
  double* lat = nullptr;
  // Starts at -1 because 0 could be a written count; wroteAnything relies on the difference.
  int32_t count = -1;
  char* checkpoints = nullptr;
  vk_tensors* kept = nullptr;
  char* err = nullptr;
  Loop r;
  r.status = api().session_timed_loop(session, in.get(), c.nSets, c.options.c_str(), c.keep.data(),
                                      static_cast<int32_t>(c.keep.size()), c.stop,
                                      c.progress ? &Progress::record : nullptr, c.progress, c.latOut ? &lat : nullptr,
                                      c.countOut ? &count : nullptr, c.checkpointsOut ? &checkpoints : nullptr,
                                      c.keptOut ? &kept : nullptr, &err);
  // Has to be read while the pointers still hold what the call left in them, before anything is
  // released.
  r.wroteAnything = lat || count != -1 || checkpoints || kept;
  // When the latencies were not asked for but the count was, the vector gets that many zeros, so a
  // test can still read the count as latencies.size().
  if (count > 0 && lat) r.latencies.assign(lat, lat + count);
  else if (count >= 0) r.latencies.resize(static_cast<std::size_t>(count));
  api().free(lat);
  if (checkpoints) r.checkpoints = take(checkpoints);
  if (kept) {
    // The name and the floats are copied here, before tensors_free releases the tensors behind
    // them.
    for (int i = 0; i < kept->count; ++i) r.kept.emplace_back(kept->items[i].name, floatsOf(kept->items[i]));
    api().tensors_free(kept, 1);
  }
  if (err) r.err = take(err);
  return r;
}

// The model is exported once, by the first test to need it, while each test opens its own session,
// since the framework builds a new fixture object per test.
class MlxPluginTimedLoop : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the bodies use session_ without
  // checking it.
  void SetUp() override { ASSERT_NE(session_.get(), nullptr) << session_.error(); }
  static const AddMul& fn() {
    static const AddMul f;
    return f;
  }
  Open session_{fn().variant()};
};

TEST_F(MlxPluginTimedLoop, NoInputSetsAnswersFour) {
  const Record in(sets(1));
  // Zero and a negative count take the same path, and the message repeats the number as given.
  for (int32_t k : {0, -1}) {
    Call c;
    c.nSets = k;
    const Loop r = run(session_.get(), in, c);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "timed loop: no input sets (k = " + std::to_string(k) + ")");
    EXPECT_FALSE(r.wroteAnything);
  }
}

TEST_F(MlxPluginTimedLoop, EndsByCountsAndTime) {
  const Record in(sets(1));
  struct Case {
    const char* what;
    std::string options;
    std::size_t calls;  // 0: at least min_iters, checked below
  };
  // With no minimum time the counts alone decide the end, so each size is exact. In the first case
  // the 2 warm-up calls leave no latencies: 30, not 32. 4294967297 is 2^32 + 1, which cut to 32
  // bits would be 1 and end the loop after one call instead of 3. With min_iters 0 one call is
  // still timed, so the end is tested after a call.
  const Case cases[] = {
      {"min_iters with no time", R"({"warmup_iters":2,"min_seconds":0.0,"min_iters":30,"max_iters":20000})", 30},
      {"max_iters wins", R"({"warmup_iters":0,"min_seconds":0.0,"min_iters":30,"max_iters":5})", 5},
      {"a fractional count takes its default", R"({"warmup_iters":0,"min_seconds":0.0,"min_iters":30.5})", 30},
      {"an integer min_seconds counts", R"({"warmup_iters":0,"min_seconds":0,"min_iters":7})", 7},
      {"max_iters beyond int32 is clamped", R"({"warmup_iters":0,"min_seconds":0.0,"min_iters":3,"max_iters":4294967297})", 3},
      {"negative warm-up means none", R"({"warmup_iters":-4,"min_seconds":0.0,"min_iters":2})", 2},
      {"min_iters 0 ends after one call", R"({"warmup_iters":0,"min_seconds":0.0,"min_iters":0})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Call call;
    call.options = c.options;
    Progress p;
    call.progress = &p;
    const Loop r = run(session_.get(), in, call);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.latencies.size(), c.calls);
    for (double l : r.latencies) EXPECT_GE(l, 0.0);
    ASSERT_FALSE(p.fractions.empty());
    EXPECT_EQ(p.fractions.back(), 1.0) << "a normal end reports 1.0 last";
    // Reports are at least 0.02 apart, except the closing 1.0, which may follow the one before it
    // at any distance; the bound i + 1 < size leaves that last step out.
    for (std::size_t i = 1; i + 1 < p.fractions.size(); ++i) EXPECT_GE(p.fractions[i] - p.fractions[i - 1], 0.02);
    EXPECT_EQ(r.checkpoints, "[]");
    EXPECT_TRUE(r.kept.empty());
  }
}

TEST_F(MlxPluginTimedLoop, TimeAndDefaultsBoundTheLoop) {
  const Record in(sets(1));
  Call call;
  call.options = R"({"warmup_iters":0,"min_seconds":0.3,"min_iters":5})";
  Progress p;
  call.progress = &p;
  const Loop r = run(session_.get(), in, call);
  ASSERT_EQ(r.status, 0) << r.err;
  // Only a lower bound, because the number of calls that fit in 0.3 seconds depends on the
  // machine.
  EXPECT_GE(r.latencies.size(), 5u);
  ASSERT_GE(p.fractions.size(), 2u);
  EXPECT_LT(p.fractions.front(), 1.0) << "the time share grows";

  // Without a count to wait for, progress follows the time alone.
  call.options = R"({"warmup_iters":0,"min_seconds":0.2,"min_iters":0})";
  Progress q;
  call.progress = &q;
  ASSERT_EQ(run(session_.get(), in, call).status, 0);
  ASSERT_GE(q.fractions.size(), 2u);
  // As a share of 0.2 seconds, this asks for the first report within the first 0.1 seconds.
  EXPECT_LT(q.fractions.front(), 0.5);

  // {} (and a document that is no object) takes every default: 10 warm-up
  // calls, at least 30 calls and 4 seconds, at most 20000.
  for (const char* options : {"{}", "[1]"}) {
    SCOPED_TRACE(options);
    call.options = options;
    call.progress = nullptr;
    // Timed around the whole call, so warm-up and set-up are included and the wall time can only
    // exceed the loop's own. Fewer than 20000 calls in under 4 seconds therefore proves that the
    // default minimum was not applied.
    const auto start = std::chrono::steady_clock::now();
    const Loop d = run(session_.get(), in, call);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(d.status, 0);
    EXPECT_GE(d.latencies.size(), 30u);
    EXPECT_LE(d.latencies.size(), 20000u);
    EXPECT_TRUE(d.latencies.size() == 20000u || wall >= 4.0)
        << "the default minimum of 4 seconds, unless the default cap came first: " << d.latencies.size() << " calls in "
        << wall << " s";
  }
}

TEST_F(MlxPluginTimedLoop, SetsRotateAndKeptCallsCarryTheirOutputs) {
  const Record in(sets(3));
  Call c;
  c.nSets = 3;
  c.keep = {8, 17, 26, 29};
  const Loop r = run(session_.get(), in, c);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.latencies.size(), 30u);
  EXPECT_EQ(r.checkpoints,
            R"([{"count":2,"first":0,"iter":8},{"count":2,"first":2,"iter":17},{"count":2,"first":4,"iter":26},{"count":2,"first":6,"iter":29}])");
  // Four kept calls with two outputs each. In a checkpoint, "first" is the index of the call's
  // first tensor in this flat list, so the second kept call, iter 17, starts at 2.
  ASSERT_EQ(r.kept.size(), 8u);
  const int iters[] = {8, 17, 26, 29};
  for (int j = 0; j < 4; ++j) {
    // Call 8 runs set 8 mod 3 = 2, with a = [2, 1] and b = [2, 2], so y = [4, 3] and z = [4, 2].
    const float s = static_cast<float>(iters[j] % 3);  // call i runs set i mod 3
    SCOPED_TRACE(iters[j]);
    EXPECT_EQ(r.kept[2 * j].first, "y");
    EXPECT_EQ(r.kept[2 * j].second, (std::vector<float>{s + 2, 1 + s}));
    EXPECT_EQ(r.kept[2 * j + 1].first, "z");
    EXPECT_EQ(r.kept[2 * j + 1].second, (std::vector<float>{s * 2, s}));
  }

  // The loop now ends after call 19, so the keep indices 26 and 29 are never reached and leave no
  // checkpoint.
  c.options = R"({"warmup_iters":0,"min_seconds":0.0,"min_iters":20,"max_iters":20})";
  EXPECT_EQ(run(session_.get(), in, c).checkpoints, R"([{"count":2,"first":0,"iter":8},{"count":2,"first":2,"iter":17}])");
}

TEST_F(MlxPluginTimedLoop, KeepIndicesAsASet) {
  const Record in(sets(1));
  struct Case {
    std::vector<std::int32_t> keep;
    const char* checkpoints;
  };
  // A repeated index is kept once, indices outside 0 to 29 are ignored, and an unsorted list comes
  // back in call order.
  const Case cases[] = {{{3, 3}, R"([{"count":2,"first":0,"iter":3}])"},
                        {{-1, 30, 1000}, "[]"},
                        {{5, 1}, R"([{"count":2,"first":0,"iter":1},{"count":2,"first":2,"iter":5}])"}};
  for (const Case& c : cases) {
    Call call;
    call.keep = c.keep;
    const Loop r = run(session_.get(), in, call);
    EXPECT_EQ(r.checkpoints, c.checkpoints);
  }
  // A negative count or a NULL array keeps nothing.
  double* lat = nullptr;
  int32_t n = 0;
  char* cp = nullptr;
  vk_tensors* kept = nullptr;
  const std::int32_t keep[] = {0};
  const char* opts = R"({"warmup_iters":0,"min_seconds":0.0,"min_iters":2})";
  // Calls the table directly, since run() always passes an array together with its true size.
  // Index 0 would be kept if the count were 1, so the empty result comes from the negative count.
  for (auto [k, nk] : {std::pair<const std::int32_t*, int32_t>{keep, -1}, {nullptr, 3}}) {
    ASSERT_EQ(api().session_timed_loop(session_.get(), in.get(), 1, opts, k, nk, nullptr, nullptr, nullptr, &lat, &n, &cp,
                                       &kept, nullptr),
              0);
    EXPECT_EQ(take(cp), "[]");
    // An empty list is still handed out as an object, which has to be released like a filled one.
    EXPECT_EQ(kept->count, 0);
    api().tensors_free(kept, 1);
    api().free(lat);
  }
}

TEST_F(MlxPluginTimedLoop, ExtraItemsBeyondTheSetsAreIgnored) {
  std::vector<Item> items = sets(3);
  Item junk = floatItem("a", {1, 2}, {1, 2});
  junk.dtype = VK_DTYPE_NONE;
  // Three sets of two inputs use items 0 to 5. This seventh item has no usable dtype, so reading
  // it as an input could not go unnoticed.
  items.push_back(junk);
  const Record in(items);
  Call c;
  c.nSets = 3;
  EXPECT_EQ(run(session_.get(), in, c).status, 0);
}

TEST_F(MlxPluginTimedLoop, StopFlagAndProgressAnswerStopThree) {
  const Record in(sets(1));
  {
    const std::int32_t set = 1;
    Call c;
    c.stop = &set;
    Progress p;
    c.progress = &p;
    const Loop r = run(session_.get(), in, c);
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(r.wroteAnything);
    // A stop has its own status and leaves no error text.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(p.fractions.empty()) << "stopped before the first timed call";
  }
  {
    Call c;
    Progress p;
    p.stopAt = 0;
    c.progress = &p;
    const Loop r = run(session_.get(), in, c);
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(r.wroteAnything);
    ASSERT_EQ(p.fractions.size(), 1u);
    // One of 30 calls is done, and with no minimum time nothing else holds the fraction back.
    EXPECT_DOUBLE_EQ(p.fractions[0], 1.0 / 30) << "the first call's count share";
  }
  {
    // Set by another party mid-loop: seen at the next stop test.
    std::int32_t flag = 0;
    Call c;
    c.stop = &flag;
    Progress p;
    p.flag = &flag;
    p.setFlagAt = 2;
    c.progress = &p;
    const Loop r = run(session_.get(), in, c);
    EXPECT_EQ(r.status, 3);
    // Reports 0, 1 and 2 arrive; the last of them raises the flag. A stopped loop does not add the
    // closing 1.0, which would make four.
    EXPECT_EQ(p.fractions.size(), 3u);
  }
}

TEST_F(MlxPluginTimedLoop, OnlyTheGivenOutPointersAreWritten) {
  const Record in(sets(1));
  Call c;
  // Keeps one call so that there are tensors to hand out, its y and z, and later tensors to drop
  // when keptOut is false.
  c.keep = {0};
  c.latOut = false;
  const Loop r = run(session_.get(), in, c);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.latencies.size(), 30u) << "the count is still written";
  EXPECT_EQ(r.kept.size(), 2u);
  c.keptOut = false;
  c.checkpointsOut = false;
  c.countOut = false;
  EXPECT_EQ(run(session_.get(), in, c).status, 0) << "nothing to hand out, nothing left allocated (ASan)";
}

TEST_F(MlxPluginTimedLoop, FailuresAreTimedLoopErrors) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    int32_t nSets;
    std::string text;
  };
  // Each case fails at a different step. One float is 4 bytes where shape [1, 2] needs 8. One set
  // gives two items, so the second set finds no a. Shape [2] has the right 8 bytes and is refused
  // only by the function itself.
  const Case cases[] = {
      {"short input", {floatItem("a", {1, 2}, {1}), floatItem("b", {1, 2}, {1, 2})}, 1,
       "timed loop: velkora error 3: input a: 4 bytes for a shape of 8"},
      {"fewer items than sets", sets(1), 3, "timed loop: velkora error 2: missing input a"},
      {"wrong shape for the function", {floatItem("a", {2}, {1, 2}), floatItem("b", {2}, {1, 2})}, 1,
       "timed loop: imported function: argument 0 is float32 (2,), the function takes float32 (1, 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Record in(c.items);
    Call call;
    call.nSets = c.nSets;
    const Loop r = run(session_.get(), in, call);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.text);
    EXPECT_FALSE(r.wroteAnything);
  }
  char* err = nullptr;
  // Every pointer but the error's is NULL, so the session has to be checked before anything else
  // is used.
  EXPECT_EQ(api().session_timed_loop(nullptr, nullptr, 1, "{}", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, &err),
            1);
  EXPECT_EQ(take(err), "timed loop: no session");
  const Record ok(sets(1));
  EXPECT_EQ(run(session_.get(), ok, Call{}).status, 0) << "the session stays usable";
}

}  // namespace
}  // namespace vkmlx
