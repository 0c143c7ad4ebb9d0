/*
 * Edits comma-separated lists by whole entries, each operation built on splitCommaList.
 */
#include "net/comma_list.h"

namespace kestrun {

std::vector<std::string> splitCommaList(std::string_view list) {
    std::vector<std::string> entries;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        // On the last entry comma is npos and substr clamps the length, so the rest is taken; an
        // empty list gives one empty entry, and "a,,b" gives a, empty, b.
        entries.emplace_back(list.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return entries;
}

std::string appendToCommaList(std::string_view list, std::string_view entry) {
    for (const std::string& e : splitCommaList(list)) {
        if (e == entry) return std::string(list);
    }
    // An empty list gets the entry alone, with no leading comma.
    if (list.empty()) return std::string(entry);
    std::string out(list);
    out += ',';
    out += entry;
    return out;
}

std::string removeFromCommaList(std::string_view list, std::string_view entry) {
    std::string out;
    bool first = true;
    for (const std::string& e : splitCommaList(list)) {
        // Every match is dropped: removing a from "a,b,a" gives "b".
        if (e == entry) continue;
        if (!first) out += ',';
        out += e;
        first = false;
    }
    return out;
}

}  // namespace kestrun
