// The error kinds of the system. Every failure inside the C++ side is one of
// these; their class names travel in worker "error" lines, so they are fixed
// here once and never renamed.
//
//   class name           text form
//   ArgumentError        "Invalid argument(s): <message>"
//   StateError           "Bad state: <message>"
//   UnsupportedError     "Unsupported operation: <message>"
//   TypeError            "<message>"            (a value of the wrong kind)
//   RangeError           "RangeError: <message>"
//   FormatError          "FormatException: <message>" (text that does not parse)
//   FileSystemError      "<message>, path = '<path>' (OS Error: <os text>, errno = <n>)"
//   NpyFormatError       "NpyFormatError: <message>" (.npy header faults)
//   ManifestError        "ManifestError: <message>" (workload pack manifest faults)
//   NativeBackendError   "<message>"            (an engine library failed)
//   Stopped              "Stopped"              (not an Error: see below)
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velkora {

// Base of every error kind but Stopped. what() is the text form above.
class Error : public std::exception {
 public:
  const char* what() const noexcept override { return text_.c_str(); }
  // The message without the kind's prefix.
  const std::string& message() const noexcept { return message_; }
  // The class name shown in worker lines ("ArgumentError", ...).
  virtual const char* className() const noexcept = 0;

 protected:
  Error(std::string message, std::string text) : message_(std::move(message)), text_(std::move(text)) {}

 private:
  std::string message_;
  std::string text_;
};

#define VELKORA_ERROR_KIND(Name, prefix)                                            \
  class Name : public Error {                                                       \
   public:                                                                          \
    explicit Name(std::string message) : Error(message, std::string(prefix) + message) {} \
    const char* className() const noexcept override { return #Name; }              \
  };

VELKORA_ERROR_KIND(ArgumentError, "Invalid argument(s): ")
VELKORA_ERROR_KIND(StateError, "Bad state: ")
VELKORA_ERROR_KIND(UnsupportedError, "Unsupported operation: ")
VELKORA_ERROR_KIND(TypeError, "")
VELKORA_ERROR_KIND(RangeError, "RangeError: ")
VELKORA_ERROR_KIND(FormatError, "FormatException: ")
VELKORA_ERROR_KIND(NpyFormatError, "NpyFormatError: ")
VELKORA_ERROR_KIND(ManifestError, "ManifestError: ")
VELKORA_ERROR_KIND(NativeBackendError, "")

#undef VELKORA_ERROR_KIND

// A failure of a file-system operation. osError is 0 when the failure did not
// come from the operating system.
class FileSystemError : public Error {
 public:
  FileSystemError(std::string message, std::string path, int osError = 0);
  const char* className() const noexcept override { return "FileSystemError"; }
  const std::string& path() const noexcept { return path_; }
  int osError() const noexcept { return osError_; }

 private:
  std::string path_;
  int osError_;
};

// A stop request travelling through every layer. It deliberately does not
// derive from std::exception, so a `catch (const std::exception&)` can never
// swallow it; sites that must catch everything (catch (...)) rethrow it first.
class Stopped {
 public:
  const char* what() const noexcept { return "Stopped"; }
  static constexpr const char* className() noexcept { return "Stopped"; }
};

// The class name and text of the exception currently being handled, for
// worker lines and error reports. Must be called inside a catch block.
struct ErrorDescription {
  std::string className;
  std::string text;
};
ErrorDescription describeCurrentException();

}  // namespace velkora
