// Engines whose results may be measured here but never published, and the
// view of a result record that may leave the machine.
#pragma once

#include <span>
#include <string_view>

#include "velkora/formats/value.hpp"

namespace velkora {

struct Target;

struct LocalOnlyEngine {
  std::string_view id;  // target keys of the engine begin with it
  std::string_view executionProvider;
  std::string_view displayName;
  std::string_view licenceTitle;
  std::string_view licenceAddress;
};

// The table of local-only engines, in lookup order. Static storage.
std::span<const LocalOnlyEngine> localOnlyEngines() noexcept;

// By the target's options "ep", or its key being "<id>-<role>" or starting
// with "<id>-<role>-". nullptr when no row matches.
const LocalOnlyEngine* localOnlyOf(const Target& target);
// By a target id ("<backend>:<key>" or a bare key) of any value: its text
// form, the part after the first ":", must start with "<id>-".
const LocalOnlyEngine* localOnlyOfId(const Value& targetId);

// True when the record's "targets" hold a map whose "id" is local-only.
// A "targets" present but not a list throws TypeError.
bool hasLocalOnly(const Map& record);

// The record as it may be shared: the record itself when it holds nothing
// local-only; otherwise a new map without local-only targets and entries,
// with the shared scores in place of the scores. Throws TypeError when
// "targets" or "entries" is present but not a list.
Map sharedView(const Map& record);

}  // namespace velkora
