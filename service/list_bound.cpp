/*
 * Cuts JSON arrays to a byte budget at entry boundaries. The record function measures each array
 * member's one-line form, passes those over budget to the list function, and adds a count and hash
 * taken from the uncut array.
 */
#include "list_bound.h"

#include "crypto.h"

namespace vorn {

BoundedList bound_list(const Json& list, std::size_t budget) {
    BoundedList bounded;
    if (!list.is_array()) return bounded;
    std::size_t used = 2;  // "[]"
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::size_t size = to_line(list[i]).size() + (i == 0 ? 0 : 2);  // ", "
        // With a budget of 10 and two entries of 5 bytes, the first brings used to 7; the second
        // would make it 14, so it is omitted.
        if (used + size > budget) {
            bounded.omitted = list.size() - i;
            break;
        }
        used += size;
        bounded.kept.push_back(list[i]);
    }
    return bounded;
}

Json bound_record_detail(const Json& detail, std::size_t budget) {
    if (!detail.is_object()) return detail;
    Json bounded = Json::object();
    for (const auto& [name, value] : detail.items()) {
        if (!value.is_array()) {
            bounded[name] = value;
            continue;
        }
        const std::string line = to_line(value);
        if (line.size() <= budget) {
            bounded[name] = value;
            continue;
        }
        bounded[name] = bound_list(value, budget).kept;
        bounded[name + "_count"] = value.size();
        bounded[name + "_sha256"] = crypto::sha256_hex(line);
    }
    return bounded;
}

}  // namespace vorn
