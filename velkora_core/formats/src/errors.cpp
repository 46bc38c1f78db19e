/*
 * Composes the text of file system errors and turns the exception being handled into a name and a
 * message.
 */
#include "velkora/formats/errors.hpp"

#include <cstring>
#include <new>
#include <typeinfo>

namespace velkora {

namespace {

// An empty path or a zero osError drops its part of the text.
std::string fileSystemText(const std::string& message, const std::string& path, int osError) {
  std::string text = message;
  if (!path.empty()) text += ", path = '" + path + "'";
  if (osError != 0) {
    text += " (OS Error: ";
    text += std::strerror(osError);
    text += ", errno = " + std::to_string(osError) + ")";
  }
  return text;
}

}  // namespace

FileSystemError::FileSystemError(std::string message, std::string path, int osError)
    : Error(message, fileSystemText(message, path, osError)), path_(std::move(path)), osError_(osError) {}

ErrorDescription describeCurrentException() {
  try {
    // Rethrows the current exception to sort it by type, so a handler must be active: without one,
    // this ends the program. bad_alloc has to come before std::exception, its base.
    throw;
  } catch (const Stopped& e) {
    return {Stopped::className(), e.what()};
  } catch (const Error& e) {
    return {e.className(), e.what()};
  } catch (const std::bad_alloc& e) {
    return {"OutOfMemoryError", e.what()};
  } catch (const std::exception& e) {
    return {"Exception", e.what()};
  } catch (...) {
    return {"Exception", "unknown error"};
  }
}

}  // namespace velkora
