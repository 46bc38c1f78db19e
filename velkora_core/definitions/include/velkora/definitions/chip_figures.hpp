// Marketed NPU peak figures of chips, matched by processor brand text. The
// table is compiled into the program; the lookup takes the system facts map
// (its "cpu" brand text) and answers the one verified entry that matches.
#pragma once

#include <string>
#include <string_view>

#include "velkora/formats/value.hpp"

namespace velkora {

// The table's entries in order, decoded anew on every call; an undecodable
// table gives an empty list.
List loadChipFigures();

// Lower case, trade-mark signs (in letters or as the UTF-8 characters ™ and ®)
// removed, every run of other characters than a-z and 0-9 made one blank,
// framed by one blank at each end. Works byte-wise on UTF-8: multi-byte
// characters never split into letters.
std::string normalizeBrand(std::string_view text);

// The entry whose tokens occur as whole words in the facts' "cpu" text, when
// exactly one entry matches and it is verified; null otherwise. Never throws.
Value lookupChipFigure(const Map& systemFacts);

}  // namespace velkora
