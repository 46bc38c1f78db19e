// The worker service of mobile hosts: the measuring side of the line
// protocol inside the application, fed by the host over "velkora/worker".
// This desktop's host never starts it (its worker is a program of its own);
// a host that does answers "config" and carries "line", "close" and "send".
#pragma once

#include <filesystem>
#include <functional>

#include "velkora/app/channels.hpp"
#include "velkora/app/main_loop.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::app {

inline constexpr const char* kWorkerChannel = "velkora/worker";

// The engines of the mobile worker: ONNX Runtime (with the data folder, no
// build configuration) and LiteRT; the suite and options are not used.
void registerMobileWorkerBackends(const std::filesystem::path& dataDir, const Suite& suite, const Map& options);

// Asks the host for the folders ("config": a map with the texts "workloads"
// and "data"), takes its "line" and "close" calls as the input, sends each
// output line with "send" without waiting, and serves on a thread of its own
// until the input ends or "quit". `done` gets the service's exit status, or
// the failure of a "config" answer that is no such map (fatal to the
// service). Answers a call that ends the input (the service then ends too),
// for a caller that must end it before `background` joins its thread. Loop
// thread; `channels` and `background` outlive the service.
std::function<void()> runWorkerService(MainLoop& loop, MethodChannels& channels, Background& background,
                                       Then<int> done);

}  // namespace velkora::app
