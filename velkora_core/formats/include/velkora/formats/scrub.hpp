// Path scrubbing of free texts (error messages, a worker's standard error):
// every file path is replaced by its last component, so texts that leave the
// machine or reach a report never carry user folder names.
#pragma once

#include <string>
#include <string_view>

namespace velkora {

// Replaces, in this order, home-relative paths (~/a/b), absolute POSIX paths
// of two or more components not preceded by a word character or one of
// . : ~ / \ -, drive-letter paths (C:\a\b or C:/a/b) and network-share paths
// (\\host\share\b) by their last component. A last component ends at white
// space or at one of " ' < > | : ; , ( ) * ?. Changes nothing else and never
// fails; thread-safe.
std::string scrubPaths(std::string_view text);

}  // namespace velkora
