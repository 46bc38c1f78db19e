// The six run events a run reports through the application's callback.
//
// Each event holds exactly the fields of its payload, set when it is made and
// never changed. Events are handed to the callback by reference and live only
// for the call; payload() builds a new map each time.
#pragma once

#include <cstdint>
#include <string>

#include "velkora/formats/value.hpp"

namespace velkora {

class EngineEvent {
 public:
  virtual ~EngineEvent() = default;
  virtual const char* type() const noexcept = 0;
  virtual Map payload() const = 0;

 protected:
  EngineEvent() = default;
  EngineEvent(const EngineEvent&) = default;
  EngineEvent& operator=(const EngineEvent&) = default;
};

// "plan": the step documents of the planned steps, in plan order.
class PlanEvent final : public EngineEvent {
 public:
  explicit PlanEvent(List steps) : steps_(std::move(steps)) {}
  const char* type() const noexcept override { return "plan"; }
  Map payload() const override;
  const List& steps() const noexcept { return steps_; }

 private:
  List steps_;
};

// "step": the step's position in the plan and its document.
class StepEvent final : public EngineEvent {
 public:
  StepEvent(std::int64_t index, Map step) : index_(index), step_(std::move(step)) {}
  const char* type() const noexcept override { return "step"; }
  Map payload() const override;
  std::int64_t index() const noexcept { return index_; }
  const Map& step() const noexcept { return step_; }

 private:
  std::int64_t index_;
  Map step_;
};

// "progress": the fraction of the run done, from 0 to 1.
class ProgressEvent final : public EngineEvent {
 public:
  explicit ProgressEvent(double fraction) : fraction_(fraction) {}
  const char* type() const noexcept override { return "progress"; }
  Map payload() const override;
  double fraction() const noexcept { return fraction_; }

 private:
  double fraction_;
};

// "entry": the entry map of a finished step.
class EntryEvent final : public EngineEvent {
 public:
  explicit EntryEvent(Map entry) : entry_(std::move(entry)) {}
  const char* type() const noexcept override { return "entry"; }
  Map payload() const override;
  const Map& entry() const noexcept { return entry_; }

 private:
  Map entry_;
};

// "log": a note for the run log.
class LogEvent final : public EngineEvent {
 public:
  explicit LogEvent(std::string message) : message_(std::move(message)) {}
  const char* type() const noexcept override { return "log"; }
  Map payload() const override;
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// "done": the finished result record.
class DoneEvent final : public EngineEvent {
 public:
  explicit DoneEvent(Map record) : record_(std::move(record)) {}
  const char* type() const noexcept override { return "done"; }
  Map payload() const override;
  const Map& record() const noexcept { return record_; }

 private:
  Map record_;
};

}  // namespace velkora
