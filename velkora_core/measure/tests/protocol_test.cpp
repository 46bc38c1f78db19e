// Worker lines: encoding, decoding, malformed lines and the line splitter.
#include "velkora/measure/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velkora/measure/job.hpp"

namespace velkora {
namespace {

// Turns maps into single worker lines and back, and cuts raw text into lines. A line is a fixed
// prefix followed by compact JSON; the decoder returns nothing for text it cannot accept, so a
// reader can pass over ordinary output between messages. The splitter carries state from one chunk
// to the next and needs finish() after the last feed().
TEST(WorkerLine, RoundTripKeepsOrderKindsAndTexts) {
  const Map message{{"type", "done"},
                    {"stats", Map{{"ips", 3.0}, {"iterations", 30}, {"note", "two\nlines \"quoted\" \\ é"},
                                  {"flags", List{true, Value(), 1.5e-300}}}}};
  const std::string line = encodeWorkerLine(message);
  EXPECT_EQ(line.rfind(std::string(kWorkerLinePrefix), 0), 0u);
  EXPECT_EQ(line.find('\n'), std::string::npos) << "a line feed inside a text must be escaped";
  // The decimal point must survive in the text: it is what lets 3.0 come back as a double while 30
  // comes back as an integer.
  EXPECT_NE(line.find("\"ips\":3.0"), std::string::npos) << line;
  const auto decoded = decodeWorkerLine(line);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, message);
  EXPECT_TRUE(decoded->at("stats")["ips"].isDouble());
  EXPECT_TRUE(decoded->at("stats")["iterations"].isInt());
}

TEST(WorkerLine, InternalKeysAndNonFiniteNumbersNeverCross) {
  const Map message{{"type", "done"},
                    {"stats", Map{{"ips", std::nan("")},
                                  {"tops", std::numeric_limits<double>::infinity()},
                                  {"_raw_output", "arrays"},
                                  {"nested", Map{{"_hidden", 1}, {"kept", 2}}}}}};
  const auto decoded = decodeWorkerLine(encodeWorkerLine(message));
  ASSERT_TRUE(decoded);
  const Value& stats = decoded->at("stats");
  EXPECT_TRUE(stats.contains("ips"));
  // JSON has no NaN or infinity, so the key stays and its value becomes null. Keys with a leading
  // underscore vanish entirely, inside nested maps too.
  EXPECT_TRUE(stats["ips"].isNull());
  EXPECT_TRUE(stats["tops"].isNull());
  EXPECT_FALSE(stats.contains("_raw_output"));
  EXPECT_EQ(stats["nested"], Value(Map{{"kept", 2}}));
}

TEST(WorkerLine, MalformedLinesAreSkipped) {
  const std::string good = encodeWorkerLine(Map{{"type", "ready"}});
  const struct {
    const char* what;
    // Owns its text because two cases are built from `good` as temporaries, which a plain pointer
    // would outlive.
    std::string line;
  } cases[] = {
      {"plain text", "hello from a library"},
      {"other tag", "\x1eVKX {\"type\":\"ready\"}"},
      {"lower-case tag", "\x1evkr {\"type\":\"ready\"}"},
      {"no blank", "\x1eVKR{\"type\":\"ready\"}"},
      {"prefix not at the start", " " + good},
      {"truncated JSON", good.substr(0, good.size() - 3)},
      {"JSON that is not an object", "\x1eVKR [1,2]"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decodeWorkerLine(c.line));
  }
  // The unaltered line decodes, so the cases derived from it fail because of their alteration
  // alone.
  EXPECT_TRUE(decodeWorkerLine(good));
}

TEST(WorkerLine, JobAndBoxMessagesCarryNullsForUnsetFields) {
  Job job;
  job.backend = "mlx";
  job.target = "mlx:gpu";
  job.workload = "peak";
  job.variantId = "peak.mlx.fp16";
  Map line{{"type", "job"}};
  // The job's fields sit beside "type" at the top level, not in a nested map, so fromJson() below
  // must accept the keys it does not own.
  for (auto& [k, v] : job.toJson()) line.set(k, v);
  line.set("reference_path", Value());
  const auto decoded = decodeWorkerLine(encodeWorkerLine(line));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->keys(), (std::vector<std::string>{"type", "backend", "target", "workload", "variant_id", "cfg",
                                                       "rival_variant_id", "reference_path"}));
  EXPECT_TRUE(decoded->at("rival_variant_id").isNull());
  EXPECT_TRUE(decoded->at("reference_path").isNull());
  const Job back = Job::fromJson(Value(*decoded));
  EXPECT_EQ(back.variantId, job.variantId);
  EXPECT_EQ(back.cfg, job.cfg);
  EXPECT_FALSE(back.reference);
  EXPECT_FALSE(back.rivalVariantId);
}

TEST(LineSplitter, SplitsAtEveryLineEndAcrossChunks) {
  const struct {
    const char* what;
    // Where the text is cut must not matter: in "a\r" then "\nb\n", the line feed completes the
    // earlier line end and adds no empty line, whereas two CRs in a row do give one.
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"LF", {"a\nb\n"}, {"a", "b"}},
      {"CRLF", {"a\r\nb\r\n"}, {"a", "b"}},
      {"lone CR", {"a\rb\r"}, {"a", "b"}},
      {"CRLF split between chunks", {"a\r", "\nb\n"}, {"a", "b"}},
      {"CR then CR", {"a\r\rb\n"}, {"a", "", "b"}},
      {"empty lines kept", {"\n\n"}, {"", ""}},
      {"unterminated last line", {"a\nb"}, {"a", "b"}},
      {"line built from many chunks", {"ab", "cd", "e\n"}, {"abcde"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) s.feed(chunk, [&](std::string l) { got.push_back(std::move(l)); });
    // Delivers a last line without a line end, such as "b" in "a\nb". After a complete line it
    // adds nothing: "\n\n" stays at two lines.
    s.finish([&](std::string l) { got.push_back(std::move(l)); });
    EXPECT_EQ(got, c.lines);
  }
}

TEST(SideFiles, Names) {
  // The numbers appear in argument order and without padding, so swapped arguments name a
  // different file instead of failing.
  EXPECT_EQ(refFileName(4242, 0), "ref_4242_0.npz");
  EXPECT_EQ(rawFileName(17, 3), "raw_17_3.npz");
  EXPECT_EQ(workerFolder("/data"), std::filesystem::path("/data/worker"));
}

}  // namespace
}  // namespace velkora
