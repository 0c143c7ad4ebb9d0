/*
 * Keeps the one process-wide NetSettings as a function-local static made on first call, and splits
 * the ClientIdMap text into pairs.
 */
#include "net/net_settings.h"

#include "core/log.h"

namespace kestrun {

NetSettings& netSettings() {
    static NetSettings settings;
    return settings;
}

std::vector<std::pair<std::string, std::string>> parseClientIdMap(const std::string& raw) {
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t comma = raw.find(',', start);
        if (comma == std::string::npos) comma = raw.size();
        // Empty pieces are skipped before pairing, so "a,,b" gives the one pair (a, b); each piece
        // is cut to 63 characters.
        if (comma > start) tokens.push_back(raw.substr(start, comma - start).substr(0, 63));
        start = comma + 1;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < tokens.size(); i += 2) {
        // An odd count such as "a,b,c" keeps (a, b) and logs the lone c.
        if (i + 1 >= tokens.size()) {
            logError("Invalid format for %s", "ClientIdMap");
            break;
        }
        pairs.emplace_back(tokens[i], tokens[i + 1]);
    }
    return pairs;
}

}  // namespace kestrun
