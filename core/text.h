// Text helpers: literal token replacement, shell-safe command building, and
// numeric socket-address text.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kestrun {

// Every occurrence of token (not empty) replaced by value; the inserted value
// is never searched again.
std::string replaceAll(std::string_view text, std::string_view token, std::string_view value);

struct ShellWord {
    std::string_view token;
    std::string_view value;
};

// Builds an administrator's command with each token replaced by its value
// quoted as one literal shell word, whatever quoting context the token stands
// in. All tokens in one pass; inserted values are never searched again.
std::string substituteShellWords(std::string_view text, std::span<const ShellWord> words);

// Numeric address without port (IPv4-mapped IPv6 shown as dotted IPv4) into
// buf; NULL when the conversion fails.
const char* sockaddrToText(const sockaddr* addr, char* buf, size_t size);

}  // namespace kestrun
