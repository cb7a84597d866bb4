#pragma once
// Lists cut to a number of bytes without cutting an entry: for replies and audit records whose
// lists hold texts that the isolated software chooses (the paths of its own processes), so their
// size never follows the attacker. Pure functions; safe from any thread.

#include <cstddef>

#include "json_text.h"

namespace vorn {

struct BoundedList {
    Json kept = Json::array();  // the leading entries, whole
    std::size_t omitted = 0;    // the entries after them
};

// The leading entries of the array `list` whose one-line forms, with their separators, fit in
// `budget` bytes; the first entry that does not fit and all after it are omitted.
BoundedList bound_list(const Json& list, std::size_t budget);

// `detail` with every array member whose one-line form is longer than `budget` bytes summarised:
// the member keeps the entries bound_list keeps, and is followed by `<name>_count` (the number
// of entries of the whole list) and `<name>_sha256` (the SHA-256 of its one-line form), so the
// sealed record still pins down the whole list. Other members, and a detail that is no object,
// stay as they are.
Json bound_record_detail(const Json& detail, std::size_t budget);

}  // namespace vorn
