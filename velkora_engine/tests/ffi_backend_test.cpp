// FfiBackend against the scripted engine: targets, availability, versions,
// the documents sent when a session opens, and placement.
#include "velkora/ffi_backend.hpp"

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {
namespace {

using testing::EngineFixture;
using testing::variant;

using BackendTest = EngineFixture;

TEST_F(BackendTest, TargetsOfTheEngine) {
  auto b = makeBackend();
  const auto& all = b->allTargets();
  // The full list has five entries and the visible one four; the entry left out is the automatic
  // target, found at index 4 of the full list.
  ASSERT_EQ(all.size(), 5u);
  const auto& visible = b->targets();
  ASSERT_EQ(visible.size(), 4u);
  for (const auto& t : visible) EXPECT_NE(t.key, "auto");

  const Target& card = all[1];
  EXPECT_EQ(card.id(), "mlx:dgpu-1");
  EXPECT_EQ(card.backend, "mlx");
  EXPECT_EQ(card.role, "gpu");
  EXPECT_EQ(card.vendor, "Testvendor");
  EXPECT_EQ(card.precisions, (std::vector<std::string>{"fp16", "fp32"}));
  EXPECT_EQ(card.device, (TargetDevice{"dgpu", "Testvendor Card 12GB", "10de:2684#1"}));
  // Two cards of the same model share the first part of the id and differ only in the suffix, #1
  // and #2, which keeps them apart.
  EXPECT_EQ(all[2].device.id, "10de:2684#2");

  // The automatic target has neither vendor nor device.
  const Target& automatic = all[4];
  EXPECT_TRUE(automatic.isAuto());
  EXPECT_EQ(automatic.vendor, "");
  EXPECT_EQ(automatic.device, (TargetDevice{"npu", "", ""}));

  EXPECT_EQ(b->autoTarget(all[3]), automatic) << "npu gets the automatic counterpart";
  // The card has no automatic counterpart, and that is an empty optional, not an error.
  EXPECT_EQ(b->autoTarget(card), std::nullopt);
  EXPECT_EQ(b->rivalTarget(all[3]), card);
  // The calls above to allTargets, targets, autoTarget and rivalTarget all work from the one list
  // fetched from the engine.
  EXPECT_EQ(control_.calls("backend_targets"), 1) << "read once";
}

TEST_F(BackendTest, MalformedTargetsFailAndAreNotKept) {
  // Each document breaks one rule: not JSON, not an array, an element that is no object, a key
  // that is no string, precisions missing or holding a number, a null vendor, options that are no
  // object, and a key that is not UTF-8.
  const char* bad[] = {
      "not json",
      "{\"key\":\"cpu\"}",
      "[1]",
      "[{\"key\":1,\"role\":\"cpu\",\"name\":\"c\",\"precisions\":[]}]",
      "[{\"key\":\"c\",\"role\":\"cpu\",\"name\":\"c\"}]",
      "[{\"key\":\"c\",\"role\":\"cpu\",\"name\":\"c\",\"precisions\":[1]}]",
      "[{\"key\":\"c\",\"role\":\"cpu\",\"name\":\"c\",\"precisions\":[],\"vendor\":null}]",
      "[{\"key\":\"c\",\"role\":\"cpu\",\"name\":\"c\",\"precisions\":[],\"options\":[]}]",
      "[{\"key\":\"c\xff\",\"role\":\"cpu\",\"name\":\"c\",\"precisions\":[]}]",
  };
  // One backend serves all the documents on purpose. If a failed read were remembered, the good
  // document after the loop would not be picked up.
  auto b = makeBackend();
  for (const char* doc : bad) {
    SCOPED_TRACE(doc);
    control_.set("targets", doc);
    EXPECT_ANY_THROW(b->allTargets());
    EXPECT_ANY_THROW(b->available()) << "available() does not swallow a bad targets document";
  }
  control_.set("targets", "[{\"key\":\"c\",\"role\":\"cpu\",\"name\":\"C\",\"precisions\":[\"fp32\"]}]");
  ASSERT_EQ(b->targets().size(), 1u);
  // The document says nothing of a device, so its first field comes out as "cpu", the same text as
  // the role, and the name and id stay empty. The target's own name "C" is not carried over.
  EXPECT_EQ(b->targets()[0].device, (TargetDevice{"cpu", "", ""}));
}

TEST_F(BackendTest, AvailabilityAndReason) {
  struct Case {
    const char* available;
    std::optional<std::string> reason;
    std::optional<std::string> targets;
    bool want;
    std::optional<std::string> wantReason;
  };
  // Only "1" means available; "7" counts as no. An object gives its reason if that is a string,
  // and none if it is null or missing. A reason of another type, or text that is not an object, is
  // passed on whole, so the user still sees what the engine said.
  const Case cases[] = {
      {"1", std::nullopt, std::nullopt, true, std::nullopt},
      {"0", "{\"reason\":\"no GPU here\"}", std::nullopt, false, "no GPU here"},
      {"0", "driver too old", std::nullopt, false, "driver too old"},
      {"0", std::nullopt, std::nullopt, false, std::nullopt},
      {"0", "{\"reason\":null}", std::nullopt, false, std::nullopt},
      {"0", "{\"other\":1}", std::nullopt, false, std::nullopt},
      {"0", "{\"reason\":5}", std::nullopt, false, "{\"reason\":5}"},
      {"0", "[\"reason\"]", std::nullopt, false, "[\"reason\"]"},
      {"7", "plain", std::nullopt, false, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.available) + " " + c.reason.value_or("<none>"));
    control_.set("available", c.available);
    control_.set("reason", c.reason);
    // A new backend for each row, because a backend holds on to its last reason, as the second
    // half of this test shows, and a leftover would spoil the rows that expect none.
    auto b = makeBackend();
    EXPECT_EQ(b->available(), c.want);
    EXPECT_EQ(b->reason(), c.wantReason);
  }

  // Available, but nothing visible: unavailable, and the earlier reason stays.
  auto b = makeBackend();
  control_.set("available", "0");
  control_.set("reason", "first");
  EXPECT_FALSE(b->available());
  control_.set("available", "1");
  // The only target here is marked automatic, so the visible list is empty although the engine
  // itself answers that it is available.
  control_.set("targets", "[{\"key\":\"a\",\"role\":\"npu\",\"name\":\"A\",\"precisions\":[],\"options\":{\"auto\":true}}]");
  EXPECT_FALSE(b->available());
  EXPECT_EQ(b->reason(), "first");

  // A reason that is not UTF-8 fails, and is still released.
  control_.set("available", "0");
  control_.set("reason", "bad \xC3\x28");
  // The exception leaves while the host still holds the engine's text; the fixture's check at the
  // end of the test would report it if it were not released.
  EXPECT_THROW(makeBackend()->available(), FormatError);
}

TEST_F(BackendTest, Versions) {
  EXPECT_EQ(makeBackend()->versions(), (Map{{"testengine", "1.0.0"}}));
  // Versions must be an object of names to versions, so an array is refused with a TypeError
  // instead of being read as empty.
  control_.set("versions", "[\"1.0\"]");
  EXPECT_THROW(makeBackend()->versions(), TypeError);
}

TEST_F(BackendTest, OpenSendsTheVariantAndOptionDocuments) {
  auto b = makeBackend(Map{{"data_dir", "/data"}, {"threads", 4}});
  Target t = target(*b, "dgpu-1");
  // Three kinds of key meet here. "run" is replaced by the backend's own run id, "threads" is set
  // on both sides and the backend's 4 beats the target's 2, and "ep" exists only on the target and
  // survives.
  t.options = Map{{"run", "stale"}, {"threads", 2}, {"ep", "x"}};
  Variant v = variant("v1", {"y"});
  v.path = "/pack/models/v1.mlxfn";
  v.act = "fp16";
  v.weights = "int8";
  v.sha256 = "ab12";
  v.inputs = {"x", "mask"};
  auto s = b->open(v, t);
  EXPECT_EQ(control_.captured("target_key"), "dgpu-1");
  // The document is compared as text, so the order of its members is part of the check. The quant
  // field was not set and is sent as null, not left out.
  EXPECT_EQ(control_.captured("variant"),
            "{\"id\":\"v1\",\"path\":\"/pack/models/v1.mlxfn\",\"format\":\"mlx\",\"precision\":\"fp16\","
            "\"act\":\"fp16\",\"weights\":\"int8\",\"quant\":null,\"sha256\":\"ab12\",\"inputs\":[\"x\",\"mask\"],"
            "\"outputs\":[\"y\"]}");
  // Keys known to the target keep their places, with values replaced where needed; "data_dir",
  // which only the backend has, follows at the end.
  EXPECT_EQ(control_.captured("options"),
            "{\"run\":\"" + b->runId() + "\",\"threads\":4,\"ep\":\"x\",\"data_dir\":\"/data\"}");
  s->close();
}

TEST_F(BackendTest, RunIds) {
  auto a = makeBackend();
  auto b = makeBackend();
  EXPECT_NE(a->runId(), b->runId());
  EXPECT_EQ(a->runId().size(), 36u);
  // Options are sent when a session opens, so each call opens a new one and reads the run id the
  // engine actually received, not the one the backend reports.
  auto runOf = [&](FfiBackend& backend) {
    auto s = session(backend, "plain");
    return parseJson(*control_.captured("options"))["run"].asString();
  };
  EXPECT_EQ(runOf(*a), a->runId());
  EXPECT_EQ(runOf(*a), a->runId()) << "sessions of one backend share the run";
  EXPECT_EQ(runOf(*b), b->runId());

  const std::string before = a->runId();
  const std::string fresh = a->renewRunId();
  EXPECT_NE(fresh, before);
  EXPECT_EQ(runOf(*a), fresh);
  // An id set by hand is used as it is, so it need not have the form or the length of a generated
  // one.
  a->setRunId("run-2");
  EXPECT_EQ(runOf(*a), "run-2");
}

TEST_F(BackendTest, FailedOpens) {
  struct Case {
    const char* id;
    const char* message;
  };
  const Case cases[] = {{"fail-open", "cannot open fail-open"}, {"fail-open-silent", "failed to load"}};
  auto b = makeBackend();
  // Reading the targets up front gets that fetch, and any release it causes, out of the way before
  // the releases are counted below.
  b->allTargets();
  const auto freesBefore = control_.calls("free");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    try {
      session(*b, c.id);
      FAIL() << "opened";
    } catch (const NativeBackendError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The two failures differ: the first hands over an error text that must be released, while the
  // silent one gives none and gets the fallback message "failed to load". Together that makes one
  // release.
  EXPECT_EQ(control_.calls("free") - freesBefore, 1) << "the error text is released exactly once";
  EXPECT_THROW(session(*b, "fail-open-bad-utf8"), FormatError);
  // A failed open stops before the engine is asked to describe the session, for there is no
  // session to ask about.
  EXPECT_EQ(control_.calls("session_io_spec"), 0);
}

TEST_F(BackendTest, IoSpecAnswers) {
  struct Case {
    const char* ioSpec;
    bool batch, concurrency;
    const char* timer;
  };
  // Missing, null and empty answers give the same defaults. In the last row 1 and 0 are numbers
  // and not JSON booleans, so both are ignored and the defaults stay: no batch, but concurrency.
  const Case cases[] = {
      {"<none>", false, true, "native"},
      {"<null>", false, true, "native"},
      {"{}", false, true, "native"},
      {"{\"supports_batch\":true,\"supports_concurrency\":false,\"timer\":\"mach\"}", true, false, "mach"},
      {"{\"supports_batch\":1,\"supports_concurrency\":0}", false, true, "native"},
  };
  auto b = makeBackend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ioSpec);
    control_.set("io_spec", c.ioSpec);
    auto s = session(*b, "plain");
    EXPECT_EQ(s->supportsBatch(), c.batch);
    EXPECT_EQ(s->supportsConcurrency(), c.concurrency);
    EXPECT_EQ(s->timer(), c.timer);
  }
  control_.set("io_spec", "{\"timer\":3}");
  EXPECT_THROW(session(*b, "plain")->timer(), TypeError);

  // A malformed io_spec fails the open, and the engine's session is closed.
  control_.set("io_spec", "[1]");
  EXPECT_THROW(session(*b, "plain"), TypeError);
  // The engine had already opened its session when the document turned out to be unusable, so the
  // host has to close it before the error leaves.
  EXPECT_EQ(control_.openSessions(), 0);
}

TEST_F(BackendTest, Placement) {
  auto b = makeBackend();
  auto s = session(*b, "plain");
  auto p = b->placement(*s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at("accel_pct"), Value(75.0));
  EXPECT_EQ(p->at("source"), Value("test-engine"));
  // The temporary session lives until the end of the full expression, so it is still open while
  // placement runs.
  EXPECT_EQ(b->placement(*session(*b, "placement-null")), std::nullopt);
  EXPECT_THROW(b->placement(*session(*b, "placement-bad")), TypeError);
  s->close();
  EXPECT_THROW(b->placement(*s), StateError);

  auto other = makeBackend();
  auto foreign = session(*other, "plain");
  // The session is open and healthy but belongs to another backend; the backend refuses it as a
  // wrong argument, unlike the closed session above, which is a wrong state.
  EXPECT_THROW(b->placement(*foreign), ArgumentError);
}

}  // namespace
}  // namespace velkora
