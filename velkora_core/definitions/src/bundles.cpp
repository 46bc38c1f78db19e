/*
 * Decides which workloads and variants of a suite belong to the application bundle of the platform
 * being built. A fixed table gives the precisions per platform and model format; slimPolicy
 * combines the workload test with the variant test, and loadSuiteFor applies it as a filter when
 * the build is slim.
 */
#include "velkora/definitions/bundles.hpp"

#include "velkora/definitions/build_config.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {

namespace {

// Platform names must equal kBundlePlatform, and formats and precisions the texts in the variants,
// because they are compared exactly. A precision counts only under its own format: on windows-x64
// "fp8" ships for cublaslt but not for onnx.
constexpr std::string_view kTable = R"json({
  "about": "Precision labels each platform's application bundle ships, per model format; the platforms whose bundle carries the large-batch peak; model file extensions per format.",
  "platforms": {
    "macos": {
      "coreml": ["fp16", "a8w8", "w8", "w4", "lut4"],
      "mlx": ["fp16", "bf16", "w8", "w4"]
    },
    "windows-x64": {
      "onnx": ["fp32", "tf32", "fp16", "a8w8", "w8", "w4", "xint8", "bfp16"],
      "cublaslt": ["fp16", "bf16", "tf32", "fp8", "a8w8"]
    },
    "windows-arm64": {
      "onnx": ["fp32", "tf32", "fp16", "a8w8", "a16w8", "w8", "w4"]
    },
    "linux-x64": {
      "onnx": ["fp32", "tf32", "fp16", "a8w8", "w8", "w4"],
      "cublaslt": ["fp16", "bf16", "tf32", "fp8", "a8w8"]
    },
    "linux-arm64": {
      "onnx": ["fp32", "tf32", "fp16", "a8w8", "a16w8", "w8", "w4"]
    },
    "ios": {
      "coreml": ["fp16", "a8w8", "w8", "w4", "lut4"],
      "mlx": ["fp16", "w8"]
    },
    "android-arm64": {
      "onnx": ["fp32", "fp16", "a8w8", "a16w8", "w8", "w4"],
      "tflite": ["fp16", "a8w8"]
    }
  },
  "large_peak": ["windows-x64", "windows-arm64", "linux-x64", "linux-arm64"],
  "extensions": {"coreml": ".mlpackage", "mlx": ".mlxfn", "onnx": ".onnx", "tflite": ".tflite"}
})json";

// A value that is not a list holds nothing, so a format the platform does not list ships no
// variants.
bool listHoldsText(const Value& list, std::string_view text) {
  if (!list.isList()) return false;
  for (const Value& item : list.asList())
    if (item.isString() && item.asString() == text) return true;
  return false;
}

}  // namespace

const Map& bundleTable() {
  // The text is ours and fixed: a decoding failure is a build fault and
  // surfaces at first use.
  static const Map table = parseJson(kTable).asMap();
  return table;
}

bool bundleHasWorkload(const Map& workload) {
  const Value* download = workload.find("download");
  // An absent "download" counts as bundled; any other value than that text, null included, keeps
  // the workload out.
  if (download != nullptr && !(download->isString() && download->asString() == "bundled")) return false;
  const Value* tier = workload.find("tier");
  // Large workloads ship only on the platforms named in "large_peak", so macos, for one, leaves
  // them out.
  if (tier != nullptr && tier->isString() && tier->asString() == "large")
    return listHoldsText(bundleTable().at("large_peak"), kBundlePlatform);
  return true;
}

bool shipsVariant(const Map& variant) {
  const Value* validated = variant.find("validated");
  // Only an explicit false holds a variant back; a missing or non-boolean "validated" lets it
  // through. A variant marked false still ships when "report_only" is true.
  if (validated == nullptr || !validated->isBool() || validated->asBool()) return true;
  const Value* reportOnly = variant.find("report_only");
  return reportOnly != nullptr && reportOnly->isBool() && reportOnly->asBool();
}

bool bundleHasVariant(const Map& variant) {
  const Value* format = variant.find("format");
  const Value* precision = variant.find("precision");
  if (format == nullptr || !format->isString() || precision == nullptr || !precision->isString()) return false;
  const Value& formats = bundleTable().at("platforms")[kBundlePlatform];
  if (!listHoldsText(formats[format->asString()], precision->asString())) return false;
  return shipsVariant(variant);
}

bool slimPolicy(const Map& workload, const Map& variant) {
  return bundleHasWorkload(workload) && bundleHasVariant(variant);
}

Suite loadSuiteFor(const std::filesystem::path& packFolder, const BuildConfig& config) {
  // A full build loads the pack without a filter, so variants outside the table stay available in
  // development.
  if (!isSlimBuild(config)) return loadSuite(packFolder);
  return loadSuite(packFolder, [](const Map& workload, const Map& variant) -> std::optional<bool> {
    return slimPolicy(workload, variant);
  });
}

}  // namespace velkora
