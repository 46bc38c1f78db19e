// The failures of the component downloader, whose messages the application
// shows unchanged. Every kind's text is its message.
#pragma once

#include <cerrno>
#include <string>

#include "velkora/formats/errors.hpp"

namespace velkora {

class FetchFailure : public Error {
 public:
  explicit FetchFailure(std::string message) : Error(message, message) {}
};

#define VELKORA_FETCH_FAILURE(Name)                                          \
  class Name : public FetchFailure {                                         \
   public:                                                                   \
    explicit Name(std::string message) : FetchFailure(std::move(message)) {} \
    const char* className() const noexcept override { return #Name; }        \
  };

// No room: a temporary data folder, too little free space, a full disk.
VELKORA_FETCH_FAILURE(FetchNoSpace)
// What arrived or unpacked does not match its pins, or cannot be read.
VELKORA_FETCH_FAILURE(FetchCorrupt)
// The host no longer has the object (HTTP 404).
VELKORA_FETCH_FAILURE(FetchGone)
// The host could not be reached, or sent nothing, try after try.
VELKORA_FETCH_FAILURE(FetchNetworkError)

#undef VELKORA_FETCH_FAILURE

// The busy message shown when the store is locked by someone else.
inline constexpr const char* kStoreBusyMessage =
    "A benchmark or another download is using the Velkora files. Try again when it finishes.";
inline constexpr const char* kFetchStoppedMessage = "Download stopped.";

// The store is in use by another run or download.
class FetchBusy : public FetchFailure {
 public:
  explicit FetchBusy(std::string message = kStoreBusyMessage) : FetchFailure(std::move(message)) {}
  const char* className() const noexcept override { return "FetchBusy"; }
};

// The fetch was cancelled.
class FetchCancelled : public FetchFailure {
 public:
  explicit FetchCancelled(std::string message = kFetchStoppedMessage) : FetchFailure(std::move(message)) {}
  const char* className() const noexcept override { return "FetchCancelled"; }
};

// True for the operating-system errors of a full disk or an exhausted quota
// (by name: their numbers differ between systems).
inline bool isDiskFullError(int osError) noexcept { return osError == ENOSPC || osError == EDQUOT; }

}  // namespace velkora
