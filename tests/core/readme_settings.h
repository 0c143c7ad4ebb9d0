// The README's settings table: the block between two marker lines that
// write_readme_settings fills from the settings table, and a reader of
// markdown table rows for the tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrun {

inline constexpr const char* kReadmeSettingsBegin =
    "<!-- settings table: `make readme-settings` writes it from core/settings_table.cc -->\n";
inline constexpr const char* kReadmeSettingsEnd = "<!-- end of settings table -->\n";

// What lies between the markers, or none when they are missing.
inline std::optional<std::string> readmeSettingsBlock(const std::string& readme) {
    size_t begin = readme.find(kReadmeSettingsBegin);
    if (begin == std::string::npos) return std::nullopt;
    begin += std::string(kReadmeSettingsBegin).size();
    size_t end = readme.find(kReadmeSettingsEnd, begin);
    if (end == std::string::npos) return std::nullopt;
    return readme.substr(begin, end - begin);
}

inline std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The cells of every table line ("| a | b |") but the "|---|" rules.
inline std::vector<std::vector<std::string>> markdownRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.size() < 2 || line[0] != '|' || line.starts_with("|---")) continue;
        std::vector<std::string> cells;
        size_t from = 1;
        for (size_t bar = line.find('|', from); bar != std::string::npos;
             bar = line.find('|', from)) {
            cells.push_back(trimmed(line.substr(from, bar - from)));
            from = bar + 1;
        }
        rows.push_back(cells);
    }
    return rows;
}

// "a, b" as {"a", "b"}.
inline std::vector<std::string> splitCell(const std::string& cell) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t comma = cell.find(", "); comma != std::string::npos;
         comma = cell.find(", ", from)) {
        parts.push_back(trimmed(cell.substr(from, comma - from)));
        from = comma + 2;
    }
    parts.push_back(trimmed(cell.substr(from)));
    return parts;
}

}  // namespace kestrun
