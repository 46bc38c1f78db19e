/*
 * Turns a run record into the document that is uploaded, mostly by copying listed keys, so that a
 * new member in those parts of a record stays out until its key is added to a list. The record
 * first passes through sharedView, then its parts are picked and reshaped, then the scrubbers run
 * over the whole, and the digest is taken last. A creation time with an offset is converted to UTC
 * by plain calendar arithmetic, without the system's time zone data.
 */
#include "velkora/network/submission.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <regex>

#include "velkora/definitions/local_only.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {

namespace {

using Keys = std::initializer_list<const char*>;

// The listed keys the source holds, in the list's order; an empty map for a
// source that is not a map.
Map pick(const Value& source, Keys keys) {
  Map out;
  if (!source.isMap()) return out;
  for (const char* key : keys) {
    if (const Value* v = source.find(key)) out.set(key, *v);
  }
  return out;
}

// An item that is not a map becomes an empty map, so the result keeps the length and positions of
// the list. A source that is not a list gives an empty one.
List pickEach(const Value& list, Keys keys) {
  List out;
  if (!list.isList()) return out;
  for (const Value& item : list.asList()) out.emplace_back(pick(item, keys));
  return out;
}

const Value& member(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  return v != nullptr ? *v : Value::null();
}

constexpr Keys kSystemKeys = {
    "os",         "os_version",     "os_build",      "arch",        "python", "cpu",     "device_model",
    "cpu_cores",  "cpu_perf_cores", "cpu_eff_cores", "ram_gb",      "gpu",    "npu",     "on_ac_power",
    "power_mode", "low_power_mode", "thermal_state", "form_factor", "soc",    "gpu_name"};
constexpr Keys kProcessorKeys = {"name", "vendor", "driver_version"};
constexpr Keys kConfigKeys = {"quick",   "min_seconds",    "min_iters", "probes",    "roles",     "extras",
                              "repeats", "repeat_seconds", "peak",      "isolation", "large_peak"};
constexpr Keys kTargetKeys = {"id", "backend", "role", "name", "vendor"};
// "stats" is not listed because entry() adds it after picking from it separately.
constexpr Keys kEntryKeys = {
    "workload", "kind",    "target", "backend",   "role",    "precision", "variant_id",     "division",
    "act",      "weights", "sha256", "validated", "skipped", "error",     "single_attempt", "crashed_attempts"};
// "placement" passes here whole and is then cut down by kPlacementKeys when it is a map.
constexpr Keys kStatsKeys = {
    "ips",           "tops",         "tokens_per_s",     "gbps",        "gflops",    "iterations",
    "median_ms",     "avg_ms",       "p95_ms",           "p99_ms",      "best_ms",   "burst_ms",
    "drift",         "sustain_pct",  "load_s",           "reload_s",    "timer",     "py_ips",
    "probe_ips",     "cold_ms",      "weight_mb",        "attempts",    "counted",   "repeat_spread",
    "repeat_cv",     "gate_pass",    "gate_pass_strict", "gate_margin", "eval",      "timed_check",
    "fidelity_db",   "fidelity_cos", "placement",        "batch_x",     "batch_ips", "parallel_x",
    "parallel4_x",   "par_ips",      "wake_ms",          "wake_x",      "wake2_x",   "contention_x",
    "contended_ips", "cache_x",      "auto_x",           "auto_ips",    "hetero_x",  "dispatch_ms",
    "intensity"};
constexpr Keys kPlacementKeys = {"source",       "accel_pct",  "op_counts", "precision",
                                 "fallback_top", "sync_count", "algo_id",   "path"};
constexpr Keys kRuntimeVersionKeys = {"onnxruntime", "coremltools",  "macos",  "ios",      "mlx",
                                      "mlx_binding", "mlx_reported", "litert", "cublaslt", "cuda_driver"};
constexpr Keys kEpDeviceKeys = {"name", "vendor", "type"};
constexpr Keys kPluginEpKeys = {"name", "registered", "error"};
constexpr Keys kAndroidKeys = {"build", "version", "soc_manufacturer", "nnapi_accelerators"};
constexpr Keys kCardKeys = {"target", "unit", "model", "workload", "variant_id", "precision", "solo_tops"};
constexpr Keys kAttemptKeys = {"tops", "ips", "iters_in_window", "window_s", "start_lag_ms", "gate_pass"};

// The "npu" and "gpu" members may hold a list of processors, whose items are cut to the processor
// keys; a value of another type, such as a text, is kept as picked.
Map system(const Value& source) {
  Map out = pick(source, kSystemKeys);
  for (const char* key : {"npu", "gpu"}) {
    Value* v = out.find(key);
    if (v != nullptr && v->isList()) *v = pickEach(*v, kProcessorKeys);
  }
  return out;
}

Map entry(const Value& source) {
  Map out = pick(source, kEntryKeys);
  const Value& stats = source["stats"];
  if (stats.isMap()) {
    Map picked = pick(stats, kStatsKeys);
    if (Value* placement = picked.find("placement"); placement != nullptr && placement->isMap()) {
      *placement = pick(*placement, kPlacementKeys);
    }
    out.set("stats", std::move(picked));
  } else {
    // The member is set even without statistics, so each entry has a "stats", null or a map.
    out.set("stats", nullptr);
  }
  return out;
}

Map runtimeOfBackend(const Map& source) {
  Map out;
  for (const char* key : kRuntimeVersionKeys) {
    const Value* v = source.find(key);
    // A version counts only as a text or a number; a nested value under one of these keys is
    // dropped, as its contents would pass without a key list.
    if (v != nullptr && (v->isString() || v->isNumber())) out.set(key, *v);
  }
  if (const Value* providers = source.find("providers"); providers != nullptr && providers->isList()) {
    List texts;
    for (const Value& p : providers->asList()) {
      if (p.isString()) texts.push_back(p);
    }
    out.set("providers", std::move(texts));
  }
  if (const Value* devices = source.find("ep_devices"); devices != nullptr && devices->isList()) {
    List kept;
    // A device may be a plain text, kept as it is, or a map, cut to its keys. Items of other types
    // are left out.
    for (const Value& d : devices->asList()) {
      if (d.isString()) kept.push_back(d);
      else if (d.isMap()) kept.emplace_back(pick(d, kEpDeviceKeys));
    }
    out.set("ep_devices", std::move(kept));
  }
  // The shape is kept: one map stays a map and a list stays a list, both cut to the same keys.
  if (const Value* plugins = source.find("plugin_eps")) {
    if (plugins->isMap()) out.set("plugin_eps", pick(*plugins, kPluginEpKeys));
    else if (plugins->isList()) out.set("plugin_eps", pickEach(*plugins, kPluginEpKeys));
  }
  if (const Value* android = source.find("android_runtime"); android != nullptr && android->isMap()) {
    out.set("android_runtime", pick(*android, kAndroidKeys));
  }
  return out;
}

// Null stays null, while another value that is not a map becomes an empty map. Backends whose
// value is not a map are left out.
Value runtimes(const Value& source) {
  if (!source.isMap()) return source.isNull() ? Value() : Value(Map{});
  Map out;
  for (const auto& [key, value] : source.asMap()) {
    if (value.isMap()) out.set(key, runtimeOfBackend(value.asMap()));
  }
  return out;
}

Value box(const Value& source) {
  if (!source.isMap()) return nullptr;
  Map out;
  for (const auto& [key, pool] : source.asMap()) {
    if (!pool.isMap()) continue;
    List attempts;
    if (pool["attempts"].isList()) {
      for (const Value& round : pool["attempts"].asList()) {
        // A round that is not a list is left out, but within a round an item that is not a map
        // becomes null, so the later items keep their positions.
        if (!round.isList()) continue;
        List items;
        for (const Value& item : round.asList())
          items.push_back(item.isMap() ? Value(pick(item, kAttemptKeys)) : Value());
        attempts.emplace_back(std::move(items));
      }
    }
    out.set(key, Map{{"cards", pickEach(pool["cards"], kCardKeys)}, {"attempts", std::move(attempts)}});
  }
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil), and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count to the year before, which puts the leap day at the end of the
  // counted year. For 1970-01-01 that gives year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first: year -1 falls in era -1
  // with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which
// is January 1; the last line then adds the year that January and February were moved back by,
// giving 1970.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// The month must be 1 to 12, as it indexes the table. 2000 has a February of 29 days, 1900 one of
// 28.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Fills up with zeros on the left, so 7 at width 2 is "07"; a longer number is not cut. The number
// must not be negative, as the zeros would land before its sign.
std::string pad(std::int64_t n, int width) {
  std::string s = std::to_string(n);
  return std::string(s.size() < static_cast<std::size_t>(width) ? width - s.size() : 0, '0') + s;
}

}  // namespace

// The digest cannot cover itself, so it is computed first and stored in the document afterwards.
// Hashing the canonical JSON ties it to the contents and not to the formatting of a file.
std::string payloadDigest(const Map& document) { return sha256Hex(std::string_view(canonicalJson(Value(document)))); }

Value utcFromCreated(const Value& created) {
  if (!created.isString()) return nullptr;
  // The offset is required, with or without its colon; a time ending in "Z" or holding fractions
  // of a second does not match and gives null.
  static const std::regex pattern(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})([+-])(\d{2}):?(\d{2})$)");
  std::smatch m;
  const std::string& text = created.asString();
  if (!std::regex_match(text, m, pattern)) return nullptr;
  // The pattern admits at most four digits per group, so the conversion cannot overflow.
  const auto num = [&](int i) { return std::stoll(m[i].str()); };
  const std::int64_t year = num(1), month = num(2), day = num(3), hour = num(4), minute = num(5), second = num(6);
  const std::int64_t offHours = num(8), offMinutes = num(9);
  // The month is checked before daysInMonth uses it, and that order must stay.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59 || offHours > 23 || offMinutes > 59) {
    return nullptr;
  }
  // An offset ahead of UTC is subtracted from the local time: 00:30 at +02:00 is 22:30 UTC on the
  // day before.
  const std::int64_t offset = (offHours * 60 + offMinutes) * 60 * (m[7].str() == "+" ? 1 : -1);
  std::int64_t t = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                   minute * 60 + second - offset;
  // Rounds down for times before 1970 as well. For t = -5400 this gives day -1, and the next line
  // leaves 81000 seconds, which is 22:30.
  const std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  t -= days * 86400;
  std::int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  // The offset can push a time at the edge out of the four-digit years: 9999-12-31T23:30:00-01:00
  // would fall in the year 10000.
  if (y < 1 || y > 9999) return nullptr;
  return pad(y, 4) + "-" + pad(mo, 2) + "-" + pad(d, 2) + "T" + pad(t / 3600, 2) + ":" + pad(t / 60 % 60, 2) + ":" +
         pad(t % 60, 2) + "Z";
}

Map buildSubmission(const Map& record, const Map& identity, const std::vector<Scrubber>& scrubbers) {
  const Map shared = sharedView(record);
  // Hands out references into shared, which therefore has to live until the document is built.
  const auto get = [&](std::string_view key) -> const Value& { return member(shared, key); };
  Map doc;
  doc.set("schema", kSubmissionSchema);
  doc.set("record_id", get("id"));
  doc.set("machine_id", member(identity, "machine_id"));
  doc.set("machine_id_scheme", member(identity, "scheme"));
  doc.set("app_version", get("app_version"));
  doc.set("score_version", get("score_version"));
  doc.set("result_schema", get("schema"));
  doc.set("suite", get("suite"));
  doc.set("created_utc", utcFromCreated(get("created")));
  doc.set("duration_s", get("duration_s"));
  doc.set("system", system(get("system")));
  doc.set("runtimes", runtimes(get("runtimes")));
  doc.set("config", pick(get("config"), kConfigKeys));
  doc.set("targets", pickEach(get("targets"), kTargetKeys));
  List entries;
  if (get("entries").isList()) {
    for (const Value& e : get("entries").asList()) entries.emplace_back(entry(e));
  }
  doc.set("entries", std::move(entries));
  doc.set("scores", get("scores"));
  // This member appears only when the record holds one, while the others are set in any case, some
  // of them to null or an empty value.
  if (!get("box").isNull()) doc.set("box", box(get("box")));
  doc.set("verification", pick(get("verification"), {"verified", "manifest", "manifest_sha256", "files_checked"}));
  doc.set("comparable", truthy(get("comparable")));
  // A record without a reason gets an empty list here instead of null.
  doc.set("not_comparable_because",
          get("not_comparable_because").isNull() ? Value(List{}) : get("not_comparable_because"));
  // Scrubbing must come before the digest, because it can change texts and the digest has to match
  // what is sent. Whatever alters the document after this point makes payload_sha256 wrong.
  Map scrubbed = std::move(scrubPayload(Value(std::move(doc)), scrubbers).asMap());
  const std::string digest = payloadDigest(scrubbed);
  scrubbed.set("payload_sha256", digest);
  return scrubbed;
}

Map buildSubmission(const Map& record, const Map& identity) {
  return buildSubmission(record, identity, localScrubbers());
}

}  // namespace velkora
