// FfiSession against the scripted engine: tensors both ways, inference and
// its failures, batches, the timed loop, the probes and closing. Every test
// ends with every engine block released exactly once (EngineFixture).
#include "velkora/ffi_backend.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <chrono>
#include <thread>

#include "engine_test_support.hpp"
#include "velkora/formats/errors.hpp"

namespace velkora {
namespace {

using testing::EngineFixture;
using testing::f32;
using testing::hexOf;
using testing::sameArray;

using SessionTest = EngineFixture;

// Takes raw element bytes, which lets a test state exact bit patterns, such as a float16 infinity,
// that no C++ literal here could express. The number of bytes has to fit the type and shape.
NDArray ofBytes(DType dtype, Shape shape, std::vector<std::uint8_t> bytes) {
  return NDArray(dtype, std::move(shape), ArrayStorage::copyOf(bytes));
}

TEST_F(SessionTest, TensorsCrossBothWays) {
  // Element bytes as the engine must see them: row-major, little-endian,
  // float16 as its bit pattern, bool as bytes 0 and 1.
  const ArrayMap inputs{
      {"f32", f32({2, 2}, {1.0f, -2.0f, 0.5f, 3.0f})},
      {"f16", ofBytes(DType::float16, {3}, {0x00, 0x3c, 0x00, 0xc0, 0x00, 0x7c})},
      {"i8", ofBytes(DType::int8, {2}, {0x7f, 0x80})},
      {"u8", ofBytes(DType::uint8, {1, 1, 2}, {0x00, 0xff})},
      {"i16", ofBytes(DType::int16, {1}, {0x34, 0x12})},
      {"i32", ofBytes(DType::int32, {1}, {0xff, 0xff, 0xff, 0xff})},
      {"i64", ofBytes(DType::int64, {1}, {1, 0, 0, 0, 0, 0, 0, 0x80})},
      {"b", ofBytes(DType::bool_, {3}, {1, 0, 1})},
      {"scalar", ofBytes(DType::float32, {}, {0, 0, 0x80, 0x3f})},
      {"empty", ofBytes(DType::float32, {0, 3}, {})},
  };
  auto b = makeBackend();
  auto s = session(*b, "echo");
  ArrayMap out = s->predict(inputs);

  // One line per tensor: name, type code, extents, byte count and the bytes in hex. 1.0f is
  // 0x3f800000, stored low byte first, hence 0000803f. The scalar has no extents yet holds 4
  // bytes, and the empty array has extents but no bytes.
  EXPECT_EQ(control_.captured("inputs"),
            "f32|0|2,2|16|0000803f000000c00000003f00004040\n"
            "f16|1|3|6|003c00c0007c\n"
            "i8|3|2|2|7f80\n"
            "u8|4|1,1,2|2|00ff\n"
            "i16|5|1|2|3412\n"
            "i32|6|1|4|ffffffff\n"
            "i64|7|1|8|0100000000000080\n"
            "b|8|3|3|010001\n"
            "scalar|0||4|0000803f\n"
            "empty|0|0,3|0|\n");
  ASSERT_EQ(out.size(), inputs.size());
  // Matching goes by name and compares type, shape and bytes, so a value that survived only as an
  // equal number in another type would fail.
  for (const auto& [name, array] : inputs) {
    SCOPED_TRACE(name);
    const NDArray* back = out.find("out_" + name);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(sameArray(*back, array)) << back->toString() << " vs " << array.toString();
  }
}

// Inputs are lent to the engine for the call as each array's own bytes, a
// window into a larger storage included; what comes back is the host's own
// copy, intact once the inputs and the engine's blocks are gone.
TEST_F(SessionTest, InputsAreLentAndOutputsAreTheHostsOwn) {
  // Sixteen bytes hold the four floats. The window at byte 8 of length 8 covers 12 and 13, and the
  // window at 0 of length 4 covers 10. If the host sent the storage from its start, "tail" would
  // arrive as 10 and 11.
  ArrayStorage whole = ArrayStorage::copyOf(f32({4}, {10, 11, 12, 13}).bytes());
  auto inputs = std::make_unique<ArrayMap>(ArrayMap{{"tail", NDArray(DType::float32, {2}, whole.window(8, 8))},
                                                    {"head", NDArray(DType::float32, {1}, whole.window(0, 4))}});
  auto b = makeBackend();
  auto s = session(*b, "echo");
  const std::vector<ArrayMap> out = s->predictBatch({*inputs, *inputs});
  EXPECT_EQ(control_.captured("inputs"),
            "tail|0|2|8|0000404100005041\nhead|0|1|4|00002041\n"
            "tail|0|2|8|0000404100005041\nhead|0|1|4|00002041\n");
  // Clearing both the map and the storage drops the inputs' memory, so an output that still
  // pointed into it would no longer compare equal, or would trip a memory checker.
  inputs.reset();
  whole = ArrayStorage();
  ASSERT_EQ(out.size(), 2u);
  for (const ArrayMap& set : out) {
    EXPECT_TRUE(sameArray(set.at("out_tail"), f32({2}, {12, 13})));
    EXPECT_TRUE(sameArray(set.at("out_head"), f32({1}, {10})));
  }
}

TEST_F(SessionTest, TypesWithoutCodeNeverReachTheEngine) {
  auto b = makeBackend();
  auto s = session(*b, "echo");
  for (DType t : {DType::float64, DType::uint16, DType::uint32, DType::uint64}) {
    SCOPED_TRACE(std::string(t.name()));
    try {
      // The valid "ok" comes before the bad array, so the refusal happens after one tensor has
      // been accepted. The engine must still not be called with half a set.
      s->predict(ArrayMap{{"ok", f32({1}, {1})}, {"x", NDArray::zeros(t, {2})}});
      FAIL() << "sent";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.message(), "dtype " + std::string(t.name()) + " cannot cross the C ABI");
    }
  }
  EXPECT_EQ(control_.calls("predict"), 0);
}

TEST_F(SessionTest, PrepareCastsToDeclaredTypes) {
  control_.set("io_spec",
               "{\"inputs\":[{\"name\":\"a\",\"dtype\":\"float16\"},{\"name\":\"b\",\"dtype\":\"unsupported\"},"
               "{\"name\":\"c\"},{\"name\":\"d\",\"dtype\":\"int32\"},{\"name\":\"d\",\"dtype\":\"float64\"},"
               "{\"name\":\"e\",\"dtype\":\"float32\"}]}");
  auto b = makeBackend();
  auto s = session(*b, "echo");
  const ArrayMap in{{"z", f32({1}, {1})}, {"a", f32({2}, {1.5f, 2})}, {"b", f32({1}, {3})},
                    {"c", f32({1}, {4})}, {"d", f32({1}, {5})}, {"e", f32({1}, {6})}};
  // Casting is driven by the names the engine declared: "a" becomes float16, "d" ends as float64,
  // and the rest keep float32. The result has the same keys in the same order as the input.
  ArrayMap p = s->prepare(in);
  EXPECT_EQ(p.keys(), in.keys());
  EXPECT_EQ(p.at("a").dtype(), DType::float16);
  // 1.5 has an exact float16 form, so the cast can be checked with plain equality.
  EXPECT_EQ(p.at("a").getDouble(0), 1.5);
  EXPECT_EQ(p.at("b").dtype(), DType::float32) << "an unknown type name leaves the input alone";
  EXPECT_EQ(p.at("c").dtype(), DType::float32);
  EXPECT_EQ(p.at("d").dtype(), DType::float64) << "a later entry for the same name wins";
  EXPECT_EQ(p.at("z").dtype(), DType::float32) << "inputs the engine does not describe pass";
  // prepare follows the declaration even into a type that has no code in the C interface; it is
  // predict that refuses it.
  EXPECT_THROW(s->predict(p), ArgumentError) << "float64 cannot cross";

  control_.set("io_spec", "{\"inputs\":[3]}");
  EXPECT_THROW(session(*b, "echo")->prepare(in), TypeError);
}

TEST_F(SessionTest, EngineStatuses) {
  struct Case {
    const char* id;
    const char* kind;
    const char* message;
  };
  // Where the engine gives no text, the message is built from the status number, as in "predict
  // failed (7)". Stopping has its own exception without a message, and a text that is not UTF-8
  // replaces the engine's error with a FormatError.
  const Case cases[] = {
      {"error", "native", "predict exploded"},
      {"error-silent", "native", "predict failed (1)"},
      {"status-7", "native", "predict failed (7)"},
      {"unsupported", "unsupported", "no predict here"},
      {"stopped", "stopped", ""},
      {"error-with-outputs", "native", "failed after writing outputs"},
      {"bad-utf8-error", "format", ""},
  };
  auto b = makeBackend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto s = session(*b, c.id);
    // Both start empty for each row, so a predict that wrongly succeeds leaves kind empty and
    // fails the comparison below.
    std::string kind, message;
    try {
      s->predict(ArrayMap{{"x", f32({1}, {1})}});
    } catch (const NativeBackendError& e) {
      kind = "native", message = e.what();
    } catch (const UnsupportedError& e) {
      kind = "unsupported", message = e.message();
    } catch (const FormatError&) {
      kind = "format";
    } catch (const Stopped&) {
      kind = "stopped";
    }
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(message, c.message);
    EXPECT_NO_THROW(s->handle()) << "the session stays open";
  }
}

// Answers the host cannot read are NativeBackendErrors, and everything the
// engine handed over is still released.
TEST_F(SessionTest, MalformedOutputs) {
  struct Case {
    const char* id;
    const char* message;  // empty: any message
  };
  // The input has shape [2] of float32, so 2 * 4 = 8 bytes are needed and both 7 and -8 are
  // refused. Names, shapes, data and counts are checked before they are used, because following a
  // null or a negative one would read outside the engine's memory.
  const Case cases[] = {
      {"bad-dtype", "unexpected dtype 2 from the backend"},
      {"neg-ndim", "tensor 'out_x' from the backend has ndim -1"},
      {"huge-ndim", "tensor 'out_x' from the backend has ndim 1000"},
      {"neg-extent", "tensor 'out_x' from the backend has shape [-3]"},
      {"overflow-extent", ""},
      {"neg-nbytes", "tensor 'out_x' from the backend holds -8 bytes, its shape [2] needs 8"},
      {"short-data", "tensor 'out_x' from the backend holds 7 bytes, its shape [2] needs 8"},
      {"null-name", "tensor 0 from the backend has no name"},
      {"null-shape", "tensor 'out_x' from the backend has no shape"},
      {"null-data", "tensor 'out_x' from the backend has no data"},
      {"null-items", "the backend's tensor list has no items"},
      {"neg-count", "tensors 0 to -1 are outside the backend's list of -1"},
  };
  auto b = makeBackend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto s = session(*b, c.id);
    try {
      s->predict(ArrayMap{{"x", f32({2}, {1, 2})}});
      FAIL() << "read a malformed answer";
    } catch (const NativeBackendError& e) {
      if (*c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    // Checking inside the loop ties a leak to the row that caused it; the check at the end of the
    // test could only say that one exists.
    EXPECT_EQ(control_.liveAllocations(), baseline_);
  }
  EXPECT_THROW(session(*b, "bad-utf8-name")->predict(ArrayMap{{"x", f32({1}, {1})}}), FormatError);
}

TEST_F(SessionTest, ScalarsAndRepeatedNames) {
  auto b = makeBackend();
  ArrayMap scalar = session(*b, "scalar")->predict(ArrayMap{{"x", f32({1}, {1})}});
  ASSERT_EQ(scalar.size(), 1u);
  // No dimensions still means one element: the size of an empty shape is 1, not 0.
  EXPECT_EQ(scalar.at("scalar").ndim(), 0u);
  EXPECT_EQ(scalar.at("scalar").size(), 1);
  EXPECT_EQ(scalar.at("scalar").getDouble(0), 2.5);

  // Two outputs of one name: the first position, the later array.
  ArrayMap dup = session(*b, "dup-names")->predict(ArrayMap{{"x", f32({1}, {1})}, {"y", f32({1}, {2})}});
  ASSERT_EQ(dup.size(), 1u);
  // The engine answers out_x twice, first with 1 and then with 2. The map keeps one entry, and its
  // value is the later one.
  EXPECT_EQ(dup.at("out_x").getDouble(0), 2.0);
}

TEST_F(SessionTest, CloseOnceAndNeverAfter) {
  auto b = makeBackend();
  auto s = session(*b, "echo");
  s->close();
  s->close();
  // Two closes on the host reach the engine as one, since the engine must not be handed a session
  // it has already closed.
  EXPECT_EQ(control_.calls("session_close"), 1);
  try {
    s->predict(ArrayMap{{"x", f32({1}, {1})}});
    FAIL() << "predicted on a closed session";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "session closed");
  }
  // The closed state is caught on the host side, so the engine never sees a dead session.
  EXPECT_EQ(control_.calls("predict"), 0);
  {
    // Leaving the block destroys the session without close(), which has to reach the engine all
    // the same.
    auto dropped = session(*b, "echo");
  }
  EXPECT_EQ(control_.openSessions(), 0) << "a session dropped without close() is closed";
}

TEST_F(SessionTest, BatchesSplitEvenly) {
  auto b = makeBackend();
  auto s = session(*b, "echo");
  const ArrayMap set{{"a", f32({1}, {1})}, {"b", f32({2}, {2, 3})}};
  std::vector<ArrayMap> sets(16, set);
  // Sixteen sets with two outputs each come back as one flat list of 32 tensors; set i takes
  // tensors 2i and 2i + 1.
  auto out = s->predictBatch(sets);
  EXPECT_EQ(control_.captured("n_items"), "16");
  ASSERT_EQ(out.size(), 16u);
  for (const auto& o : out) {
    EXPECT_EQ(o.keys(), (std::vector<std::string>{"out_a", "out_b"}));
    EXPECT_TRUE(sameArray(o.at("out_b"), set.at("b")));
  }

  control_.set("batch_extra", "1");  // 33 tensors: still 2 per set, the last ignored
  out = s->predictBatch(sets);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out.back().keys(), (std::vector<std::string>{"out_a", "out_b"}));

  control_.set("batch_extra", std::nullopt);
  // No sets means no division of the list by the number of sets. The engine is still called, as
  // the captured count of 0 shows.
  EXPECT_TRUE(s->predictBatch({}).empty());
  EXPECT_EQ(control_.captured("n_items"), "0");
}

class TimedLoopTest : public EngineFixture {
 protected:
  // The base class resets the engine first; the virtual clock is switched on afterwards so that
  // the setting belongs to the fresh state.
  void SetUp() override {
    EngineFixture::SetUp();
    control_.set("virtual_clock", "1");
  }
  // The first two parameters are both integers, with the maximum before the minimum, which is the
  // reverse of the order in the options document. Swapping them compiles without complaint.
  static TimedLoopOptions loop(std::int64_t maxIters, std::int64_t minIters, double minSeconds, std::int64_t warmup = 0) {
    TimedLoopOptions o;
    o.maxIters = maxIters;
    o.minIters = minIters;
    o.minSeconds = minSeconds;
    o.warmupIters = warmup;
    return o;
  }
  // Each set holds its own index as its value, so an output tells which set produced it.
  const std::vector<ArrayMap> sets{{{"x", f32({1}, {0})}}, {{"x", f32({1}, {1})}}, {{"x", f32({1}, {2})}}};
};

TEST_F(TimedLoopTest, SendsItsOptions) {
  auto b = makeBackend();
  auto s = session(*b, "echo");
  s->timedLoop(sets, {8, 17, 26, 29}, loop(20000, 30, 4.0, 3));
  EXPECT_EQ(control_.captured("timed_options"),
            "{\"warmup_iters\":3,\"min_seconds\":4.0,\"min_iters\":30,\"max_iters\":20000}");
  // The kept iterations reach the engine as given, 8, 17, 26 and 29, though the test does not look
  // at the results here.
  EXPECT_EQ(control_.captured("keep"), "8,17,26,29");
  EXPECT_EQ(control_.captured("n_sets"), "3");
  EXPECT_EQ(control_.captured("inputs"), "x|0|1|4|00000000\nx|0|1|4|0000803f\nx|0|1|4|00000040\n");
}

TEST_F(TimedLoopTest, Ends) {
  struct Case {
    const char* predictSeconds;
    std::int64_t maxIters, minIters;
    double minSeconds;
    std::size_t iterations;
  };
  // The loop goes on until both minimums are met or the maximum is reached. At 0.125 s, 30
  // iterations make only 3.75 s, so it runs on to 32 * 0.125 = 4.0 s. With a maximum of 0 one
  // iteration still runs, so there is always a first latency.
  const Case cases[] = {
      {"1.0", 20000, 30, 4.0, 30},   // slow inferences: the count ends it
      {"0.125", 20000, 30, 4.0, 32},  // fast ones: the first iteration past 4 s
      {"0.001", 5, 30, 4.0, 5},      // max_iters ends it whatever else
      {"0.5", 20000, 0, 2.0, 4},     // no minimum count: time alone
      {"0.5", 0, 30, 4.0, 1},
  };
  auto b = makeBackend();
  auto s = session(*b, "echo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.predictSeconds);
    control_.set("predict_seconds", c.predictSeconds);
    auto r = s->timedLoop(sets, {}, loop(c.maxIters, c.minIters, c.minSeconds));
    ASSERT_EQ(r.latencies.size(), c.iterations);
    // Exact equality works because the virtual clock moves by the configured time, not by a
    // measured one.
    EXPECT_EQ(r.latencies.front(), std::strtod(c.predictSeconds, nullptr));
    EXPECT_TRUE(r.kept.empty());
  }
}

TEST_F(TimedLoopTest, KeepsTheOutputsOfTheKeptIterations) {
  auto b = makeBackend();
  auto s = session(*b, "echo", {"y", "z"});
  // Only 30 iterations run, numbered 0 to 29, so 500 never happens. It is left out of the result
  // without an error, which leaves four kept.
  auto r = s->timedLoop(sets, {8, 17, 26, 29, 500}, loop(30, 30, 0.0));
  ASSERT_EQ(r.latencies.size(), 30u);
  ASSERT_EQ(r.kept.size(), 4u);
  for (std::int64_t i : {8, 17, 26, 29}) {
    SCOPED_TRACE(i);
    const ArrayMap& outs = r.kept.at(i);
    EXPECT_EQ(outs.keys(), (std::vector<std::string>{"y", "z"}));
    // All four indexes give the same remainder, for example 8 mod 3 = 2 and 29 mod 3 = 2, so each
    // kept output holds the value 2 of the third set.
    EXPECT_TRUE(sameArray(outs.at("y"), sets[i % 3].at("x"))) << "iteration i runs input set i mod 3";
  }
}

TEST_F(TimedLoopTest, ProgressOnTheCallingThreadEndingAtOne) {
  control_.set("predict_seconds", "0.25");
  auto b = makeBackend();
  auto s = session(*b, "echo");
  std::vector<double> fractions;
  auto caller = std::this_thread::get_id();
  bool otherThread = false;
  auto o = loop(20000, 10, 4.0);
  // The callback changes local variables through references without a lock. That is sound only
  // while it runs on the calling thread and before timedLoop returns, which is what otherThread
  // checks.
  o.progress = [&](double f) {
    fractions.push_back(f);
    otherThread |= std::this_thread::get_id() != caller;
  };
  s->timedLoop(sets, {}, o);
  ASSERT_GE(fractions.size(), 2u);
  EXPECT_FALSE(otherThread);
  EXPECT_EQ(fractions.back(), 1.0);
  // Equal neighbours are allowed, because the final 1.0 may follow a report that had already
  // reached 1.0.
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i], fractions[i - 1]);
  // Every call the engine makes becomes one call of the host's function; none is dropped or added
  // on the way.
  EXPECT_EQ(static_cast<std::int64_t>(fractions.size()), control_.calls("progress"));
}

TEST_F(TimedLoopTest, Stops) {
  auto b = makeBackend();
  auto s = session(*b, "echo");
  auto o = loop(20000, 30, 4.0);

  // A stop check already true: the engine is never called.
  o.stop = [] { return true; };
  // Stopped is thrown even though no iteration ran, so a caller handles a stop before the start
  // and one during the loop in the same way.
  EXPECT_THROW(s->timedLoop(sets, {8}, o), Stopped);
  EXPECT_EQ(control_.calls("timed_loop"), 0);

  // A stop check that turns true: the callback asks the engine to stop.
  int calls = 0;
  // The first two questions are answered with no and the third with yes, which lets the loop get
  // into the engine before it is told to stop.
  o.stop = [&] { return ++calls > 2; };
  EXPECT_THROW(s->timedLoop(sets, {0, 1, 2, 3}, o), Stopped);
  // Still one call in total: the attempt above ended before reaching the engine, and this one
  // entered it once.
  EXPECT_EQ(control_.calls("timed_loop"), 1);

  // The shared flag set while the loop runs.
  std::int32_t flag = 0;
  // The backend gets only the address, so the integer stays with the caller and has to outlive
  // every loop that may read it.
  b->attachStopFlag(&flag);
  auto p = loop(20000, 30, 4.0);
  // This loop has no stop check of its own, so the flag alone ends it. It is written through the
  // backend and read back below from the caller's integer.
  p.progress = [&](double) { b->stopFlag()->set(true); };
  EXPECT_THROW(s->timedLoop(sets, {0}, p), Stopped);
  EXPECT_EQ(flag, 1);
}

// The flag written by another thread while the engine loops on the real
// clock: without a relaxed atomic read on both sides the engine may never see
// it, and the loop would run its full ten seconds and succeed.
TEST_F(SessionTest, StopFlagFromAnotherThread) {
  // This test uses the plain fixture and not the timed-loop one, because with a virtual clock the
  // loop could finish before the other thread had a chance to write.
  control_.set("predict_seconds", "0.001");
  auto b = makeBackend();
  NativeStopFlag shared = NativeStopFlag::owned();
  b->attachStopFlag(shared.address());
  auto s = session(*b, "echo");
  TimedLoopOptions o;
  // The limits lie far beyond the 50 ms after which the flag is set, so the loop cannot end by
  // itself first.
  o.maxIters = 1000000;
  o.minIters = 1000000;
  o.minSeconds = 10.0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shared.set(true);
  });
  // EXPECT and not ASSERT matters here: an early return would skip the join, and destroying a
  // thread that can still be joined ends the whole program.
  EXPECT_THROW(s->timedLoop({{{"x", f32({1}, {1})}}}, {}, o), Stopped);
  stopper.join();
  EXPECT_TRUE(shared.isSet());
}

TEST_F(TimedLoopTest, ExceptionsFromProgressWaitForTheEngineToReturn) {
  auto b = makeBackend();
  auto s = session(*b, "echo");
  auto o = loop(20000, 30, 4.0);
  // The exception may not travel through the engine's C frames, so it is held back at the
  // callback, the engine is told to stop, and it is thrown again once the engine has returned. The
  // caller sees the original type and text, not Stopped.
  o.progress = [](double) { throw std::runtime_error("progress sink failed"); };
  try {
    s->timedLoop(sets, {0}, o);
    FAIL() << "swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "progress sink failed");
  }
  EXPECT_EQ(control_.calls("progress"), 1) << "the engine was asked to stop at the first callback";

  // Thrown at the final report, after the engine finished: its results are
  // released, and the exception still reaches the caller.
  auto late = loop(3, 3, 0.0);
  late.progress = [](double f) {
    if (f == 1.0) throw Stopped{};
  };
  // Two iterations were to be kept, so the engine may have outputs to hand over as well as
  // latencies; the fixture's final check covers their release.
  EXPECT_THROW(s->timedLoop(sets, {0, 1}, late), Stopped);
}

TEST_F(TimedLoopTest, MalformedResults) {
  struct Case {
    const char* id;
    const char* kind;
    const char* message;
  };
  // Errors of the loop itself start with "timed loop:", while the range error has the same wording
  // as in predict. Tensors 1 to 3 of a list of 1 must be refused before any is read.
  const Case cases[] = {
      {"tl-error", "native", "timed loop: boom"},
      {"tl-bad-range", "native", "tensors 1 to 3 are outside the backend's list of 1"},
      {"tl-neg-count", "native", "timed loop: the backend answered -1 latencies"},
      {"tl-null-latencies", "native", "timed loop: the backend answered no latencies"},
      {"tl-bad-json", "format", ""},
  };
  auto b = makeBackend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto s = session(*b, c.id);
    std::string kind, message;
    try {
      s->timedLoop(sets, {0}, loop(3, 3, 0.0));
    } catch (const NativeBackendError& e) {
      kind = "native", message = e.what();
    } catch (const FormatError&) {
      kind = "format";
    }
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(control_.liveAllocations(), baseline_);
  }

  // No checkpoints text counts as none kept; the kept list is still released.
  auto r = session(*b, "tl-null-checkpoints")->timedLoop(sets, {0, 1}, loop(3, 3, 0.0));
  EXPECT_TRUE(r.kept.empty());
  // The missing text affects only the kept outputs; the three latencies still arrive, so the
  // measurement is not lost.
  EXPECT_EQ(r.latencies.size(), 3u);

  try {
    session(*b, "echo")->timedLoop({}, {}, loop(3, 3, 0.0));
    FAIL() << "ran without input sets";
  } catch (const NativeBackendError& e) {
    // Input sets are picked by iteration number modulo their count, so a loop over none has
    // nothing to run and is reported as an error, not as an empty result.
    EXPECT_STREQ(e.what(), "timed loop: no input sets");
  }
}

TEST_F(TimedLoopTest, Probes) {
  control_.set("predict_seconds", "0.5");
  auto b = makeBackend();
  auto s = session(*b, "echo");
  const ArrayMap in{{"x", f32({1}, {7})}};
  EXPECT_EQ(s->concurrencyIps(in, 4, 10, {}), 8.0);  // 40 inferences over 5 s
  EXPECT_EQ(control_.captured("streams"), "4");
  // One input set is sent although four streams run: 7.0f is 0x40e00000, which reads 0000e040 in
  // memory order.
  EXPECT_EQ(control_.captured("inputs"), "x|0|1|4|0000e040\n");

  auto rival = session(*b, "echo");
  auto both = s->contentionIps(*rival, in, ArrayMap{{"r", f32({1}, {1})}}, 10, {});
  ASSERT_TRUE(both);
  // Ten inferences of 0.5 s take 5 s, which gives the 2.0 in the pair. The virtual clock makes the
  // exact comparison possible.
  EXPECT_EQ(*both, std::make_pair(2.0, 1.0));
  EXPECT_EQ(control_.captured("rival_inputs"), "r|0|1|4|0000803f\n");
  EXPECT_EQ(control_.captured("rival_session_ok"), "1");

  auto none = session(*b, "probe-unsupported");
  // An engine without the probe is an expected case and gives an empty optional, so callers can
  // skip the figure. A probe that fails, as below, throws instead.
  EXPECT_EQ(none->concurrencyIps(in, 2, 2, {}), std::nullopt);
  EXPECT_EQ(none->contentionIps(*rival, in, in, 2, {}), std::nullopt);
  auto failing = session(*b, "probe-error");
  try {
    failing->concurrencyIps(in, 2, 2, {});
    FAIL() << "no error";
  } catch (const NativeBackendError& e) {
    EXPECT_STREQ(e.what(), "concurrency probe: boom");
  }
  EXPECT_THROW(s->concurrencyIps(in, 2, 2, [] { return true; }), Stopped);
  EXPECT_THROW(s->contentionIps(*s, in, in, 2, {}), ArgumentError) << "a session is not its own rival";
  rival->close();
  // The rival is checked as well as the session itself, so a closed one is refused just as it
  // would be in predict.
  EXPECT_THROW(s->contentionIps(*rival, in, in, 2, {}), StateError);
  // The three calls come from the echo session, the unsupported one and the failing one. The call
  // whose stop check was already true ended before it reached the engine.
  EXPECT_EQ(control_.calls("concurrency_probe"), 3);
}

}  // namespace
}  // namespace velkora
