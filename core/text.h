// Text helpers: literal token replacement, shell-safe command building, and
// numeric socket-address text.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun {

// Every occurrence of token (not empty) replaced by value; the inserted value
// is never searched again.
std::string replaceAll(std::string_view text, std::string_view token, std::string_view value);

struct ShellWord {
    std::string_view token;
    std::string_view value;
    bool secret = false;  // never on the command line, whatever it holds
};

// An administrator's command ready for "/bin/sh -c": the text, and the
// "NAME=value" entries the text's references need in the shell's
// environment. Move-only; the entries are wiped when it goes.
struct ShellCommand {
    std::string text;
    std::vector<std::string> environment;

    ShellCommand() = default;
    ShellCommand(ShellCommand&&) = default;
    ShellCommand& operator=(ShellCommand&&) = default;
    ShellCommand(const ShellCommand&) = delete;
    ShellCommand& operator=(const ShellCommand&) = delete;
    ~ShellCommand();
};

// Builds an administrator's command with each token replaced by its value as
// one literal word, all tokens in one pass; inserted text is never searched
// again. A value made only of characters that mean nothing to the shell in
// any context (letters, digits and . _ - : / @ % + ,) stands in the text as
// it is. Any other value, and every secret one, travels in the environment as
// KESTRUND_<TOKEN NAME>, and the text gets a reference to it that expands to
// exactly that one word wherever it stands (closing and reopening single
// quotes around it). The shell never parses such a value, so no client text
// becomes shell syntax whatever the template does around its token.
ShellCommand substituteShellWords(std::string_view text, std::span<const ShellWord> words);

// True for a value that substituteShellWords writes into the text as it is.
bool literalInEveryShellContext(std::string_view value);

// Numeric address without port (IPv4-mapped IPv6 shown as dotted IPv4) into
// buf; NULL when the conversion fails.
const char* sockaddrToText(const sockaddr* addr, char* buf, size_t size);

}  // namespace kestrun
