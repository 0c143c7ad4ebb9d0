// Comma lists (ReverseClients): entries separated by ",", edited and searched
// by whole entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrun {

// Every entry in order, empty ones included.
std::vector<std::string> splitCommaList(std::string_view list);
// The list with entry appended, or unchanged when an entry equals it.
std::string appendToCommaList(std::string_view list, std::string_view entry);
// The list without the entries equal to entry, each with one neighbouring comma.
std::string removeFromCommaList(std::string_view list, std::string_view entry);

}  // namespace kestrun
