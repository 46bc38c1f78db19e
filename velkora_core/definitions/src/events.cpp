/*
 * payload() copies an event's stored members into a new Map under fixed keys; a step event carries
 * its index next to its step.
 */
#include "velkora/definitions/events.hpp"

namespace velkora {

Map PlanEvent::payload() const { return Map{{"steps", steps_}}; }
Map StepEvent::payload() const { return Map{{"index", index_}, {"step", step_}}; }
Map ProgressEvent::payload() const { return Map{{"fraction", fraction_}}; }
Map EntryEvent::payload() const { return Map{{"entry", entry_}}; }
Map LogEvent::payload() const { return Map{{"message", message_}}; }
Map DoneEvent::payload() const { return Map{{"record", record_}}; }

}  // namespace velkora
