// Text helpers. substituteShellWords follows the shell's quoting of the
// administrator's template as it scans, so that each value is quoted for the
// context its token stands in and always reaches the command as literal text.
#include "core/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace kestrun {

std::string replaceAll(std::string_view text, std::string_view token, std::string_view value) {
    std::string result(text);
    if (token.empty()) return result;
    size_t pos = 0;
    while ((pos = result.find(token, pos)) != std::string::npos) {
        result.replace(pos, token.size(), value);
        pos += value.size();  // never search the inserted value again
    }
    return result;
}

namespace {

// Where the scan stands in the template, innermost last.
enum class Context {
    kPlain,       // unquoted, at top level or inside ${...}, $(...) or (...)
    kBrace,       // inside ${...}
    kCommandSub,  // inside $(...)
    kParen,       // inside a ( ... ) nested in $(...)
    kBackquote,   // inside `...`
    kSingle,      // inside '...'
    kDouble,      // inside "..."
    kComment,     // from an unquoted # at the start of a word to the line end
};

// 'value' with each ' written as '\''.
std::string singleQuoted(std::string_view value) {
    std::string word = "'";
    for (char c : value) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    word += '\'';
    return word;
}

// Each of \ $ ` " } behind a backslash, as "${name:-word}" reads them.
std::string doubleEscaped(std::string_view value) {
    std::string word;
    for (char c : value) {
        if (c != '\0' && strchr("\\$`\"}", c) != nullptr) word += '\\';
        word += c;
    }
    return word;
}

// Inside `...` the shell first removes one backslash before \, ` and $.
std::string escapeForBackquote(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '`' || c == '$') out += '\\';
        out += c;
    }
    return out;
}

bool startsWord(const std::string& out) {
    if (out.empty()) return true;
    return strchr(" \t\n;&|()<>", out.back()) != nullptr;
}

class ShellScanner {
  public:
    Context top() const { return stack_.empty() ? Context::kPlain : stack_.back(); }

    std::string wordFor(std::string_view value) const {
        std::string word;
        switch (top()) {
            case Context::kComment: {
                // A newline would end the comment and start a command.
                for (char c : value) word += (c == '\n' || c == '\r') ? ' ' : c;
                return word;
            }
            case Context::kSingle:
                word = "'" + singleQuoted(value) + "'";
                break;
            case Context::kDouble:
                word = "\"" + singleQuoted(value) + "\"";
                break;
            case Context::kBrace:
                // Within "${...}" single quotes are literal: escape instead.
                word = braceInDouble() ? doubleEscaped(value) : singleQuoted(value);
                break;
            default:
                word = singleQuoted(value);
                break;
        }
        for (Context c : stack_) {
            if (c == Context::kBackquote) word = escapeForBackquote(word);
        }
        return word;
    }

    // Copies the template's text at pos into out, following its quoting.
    // Returns how many characters were consumed.
    size_t copy(std::string_view text, size_t pos, std::string& out) {
        char c = text[pos];
        char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
        Context ctx = top();
        if (ctx == Context::kComment) {
            if (c == '\n') stack_.pop_back();
            out += c;
            return 1;
        }
        if (ctx == Context::kSingle) {
            if (c == '\'') stack_.pop_back();
            out += c;
            return 1;
        }
        if (c == '\\' && next != '\0') {
            // An escaped character stands for itself; a token cannot start there.
            out += c;
            out += next;
            return 2;
        }
        if (c == '`' && inBackquote()) {
            while (stack_.back() != Context::kBackquote) stack_.pop_back();
            stack_.pop_back();
            out += c;
            return 1;
        }
        if (c == '`') {
            stack_.push_back(Context::kBackquote);
            out += c;
            return 1;
        }
        if (c == '$' && next == '(') {
            stack_.push_back(Context::kCommandSub);
            out += "$(";
            return 2;
        }
        if (c == '$' && next == '{') {
            stack_.push_back(Context::kBrace);
            out += "${";
            return 2;
        }
        if (ctx == Context::kDouble) {
            if (c == '"') stack_.pop_back();
            out += c;
            return 1;
        }
        switch (c) {
            case '\'':
                stack_.push_back(Context::kSingle);
                break;
            case '"':
                stack_.push_back(Context::kDouble);
                break;
            case '(':
                if (ctx == Context::kCommandSub || ctx == Context::kParen) {
                    stack_.push_back(Context::kParen);
                }
                break;
            case ')':
                if (ctx == Context::kCommandSub || ctx == Context::kParen) stack_.pop_back();
                break;
            case '}':
                if (ctx == Context::kBrace) stack_.pop_back();
                break;
            case '#':
                if (ctx != Context::kBrace && startsWord(out)) stack_.push_back(Context::kComment);
                break;
            default:
                break;
        }
        out += c;
        return 1;
    }

  private:
    bool braceInDouble() const {
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            if (*it != Context::kBrace) return *it == Context::kDouble;
        }
        return false;
    }

    bool inBackquote() const {
        for (Context c : stack_) {
            if (c == Context::kBackquote) return true;
        }
        return false;
    }

    std::vector<Context> stack_;
};

}  // namespace

std::string substituteShellWords(std::string_view text, std::span<const ShellWord> words) {
    std::string out;
    out.reserve(text.size());
    ShellScanner scanner;
    size_t pos = 0;
    while (pos < text.size()) {
        const ShellWord* hit = nullptr;
        for (const ShellWord& w : words) {
            if (!w.token.empty() && text.substr(pos, w.token.size()) == w.token) {
                hit = &w;
                break;
            }
        }
        if (hit != nullptr) {
            out += scanner.wordFor(hit->value);
            pos += hit->token.size();
        } else {
            pos += scanner.copy(text, pos, out);
        }
    }
    return out;
}

const char* sockaddrToText(const sockaddr* addr, char* buf, size_t size) {
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        return inet_ntop(AF_INET, &in->sin_addr, buf, static_cast<socklen_t>(size));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        return inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, static_cast<socklen_t>(size));
    }
    return inet_ntop(AF_INET6, &in6->sin6_addr, buf, static_cast<socklen_t>(size));
}

}  // namespace kestrun
