// Shared between the compiler, the model loader and the compute plan.
#pragma once

#include <filesystem>
#include <string>

#include "velkora/coreml/coreml.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::coreml::detail {

inline constexpr const char* kCompiledFormat = "velkora-mlmodelc";
inline constexpr int kCompiledVersion = 1;

// metadata.json of a compiled folder, checked: its format and version, and
// "inputs"/"outputs" lists of {"name", "dtype", "shape"} with the declared
// (interface) types. Throws NSErrorException (MLModelErrorLoad).
Value readCompiledMetadata(const std::filesystem::path& compiled);
// A JSON document of a compiled folder, or a load error naming it.
Value readCompiledDocument(const std::filesystem::path& compiled, const char* name);

}  // namespace velkora::coreml::detail
