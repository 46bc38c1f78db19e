// The standard log sinks.
#include "velkora/app/logs.hpp"

#include <cstdio>

namespace velkora::app {

namespace {

// Takes the length from the view, which need not end in a zero byte; the flush shows each text at
// once.
void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Logs Logs::standard() {
  return Logs{[](std::string_view text) { write(stdout, text); }, [](std::string_view text) { write(stderr, text); }};
}

}  // namespace velkora::app
