// Text helpers. substituteShellWords never writes a value the shell would
// parse: a value is either made of characters that are literal everywhere,
// or it travels in the shell's environment and the command holds a
// reference to it. The scan of the template only decides whether a
// reference stands inside single quotes, where it must be let out.
#include "core/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <cctype>
#include <cstring>
#include <optional>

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

ShellCommand::~ShellCommand() {
    for (std::string& entry : environment) explicit_bzero(entry.data(), entry.size());
}

bool literalInEveryShellContext(std::string_view value) {
    if (value.empty()) return false;  // an empty word needs quotes, which differ by context
    for (char c : value) {
        if (c == '\0') return false;
        if (isalnum(static_cast<unsigned char>(c)) == 0 && strchr("._-:/@%+,", c) == nullptr) {
            return false;
        }
    }
    return true;
}

namespace {

// Where the scan stands in the template, innermost last.
enum class Context {
    kBrace,       // inside ${...}
    kCommandSub,  // inside $(...)
    kParen,       // inside a ( ... ) nested in $(...)
    kBackquote,   // inside `...`
    kSingle,      // inside '...'
    kDouble,      // inside "..."
    kComment,     // from an unquoted # at the start of a word to the line end
};

struct Frame {
    Context context;
    int openCases = 0;  // case ... esac open in this command list: ")" ends a pattern
};

bool startsWord(const std::string& out) {
    return out.empty() || strchr(" \t\n;&|()<>`", out.back()) != nullptr;
}

// keyword stands at pos as a whole word.
bool wordAt(std::string_view text, size_t pos, std::string_view keyword) {
    if (text.substr(pos, keyword.size()) != keyword) return false;
    size_t end = pos + keyword.size();
    return end == text.size() || strchr(" \t\n;&|()<>", text[end]) != nullptr;
}

class ShellScanner {
  public:
    bool inSingleQuotes() const { return top() == Context::kSingle; }

    // Copies the template's text at pos into out, following its quoting.
    // Returns how many characters were consumed.
    size_t copy(std::string_view text, size_t pos, std::string& out) {
        char c = text[pos];
        char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
        std::optional<Context> ctx = top();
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
        if (c == '`') {
            if (inBackquote()) {
                while (stack_.back().context != Context::kBackquote) stack_.pop_back();
                stack_.pop_back();
            } else {
                stack_.push_back({Context::kBackquote});
            }
            out += c;
            return 1;
        }
        if (c == '$' && next == '(') {
            stack_.push_back({Context::kCommandSub});
            out += "$(";
            return 2;
        }
        if (c == '$' && next == '{') {
            stack_.push_back({Context::kBrace});
            out += "${";
            return 2;
        }
        if (ctx == Context::kDouble) {
            if (c == '"') stack_.pop_back();
            out += c;
            return 1;
        }
        if ((ctx == Context::kCommandSub || ctx == Context::kParen) && startsWord(out)) {
            Frame& f = stack_.back();
            if (wordAt(text, pos, "case")) {
                ++f.openCases;
            } else if (wordAt(text, pos, "esac") && f.openCases > 0) {
                --f.openCases;
            }
        }
        switch (c) {
            case '\'':
                // Within "${...}" a single quote is an ordinary character.
                if (!(ctx == Context::kBrace && braceInDouble())) {
                    stack_.push_back({Context::kSingle});
                }
                break;
            case '"':
                stack_.push_back({Context::kDouble});
                break;
            case '(':
                if (ctx == Context::kCommandSub || ctx == Context::kParen) {
                    stack_.push_back({Context::kParen});
                }
                break;
            case ')':
                // Inside case ... esac a ")" ends a pattern, not the list.
                if ((ctx == Context::kCommandSub || ctx == Context::kParen) &&
                    stack_.back().openCases == 0) {
                    stack_.pop_back();
                }
                break;
            case '}':
                if (ctx == Context::kBrace) stack_.pop_back();
                break;
            case '#':
                if (ctx != Context::kBrace && startsWord(out)) {
                    stack_.push_back({Context::kComment});
                }
                break;
            default:
                break;
        }
        out += c;
        return 1;
    }

  private:
    // Nothing: unquoted at the top level.
    std::optional<Context> top() const {
        if (stack_.empty()) return std::nullopt;
        return stack_.back().context;
    }

    bool braceInDouble() const {
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            if (it->context != Context::kBrace) return it->context == Context::kDouble;
        }
        return false;
    }

    bool inBackquote() const {
        for (const Frame& f : stack_) {
            if (f.context == Context::kBackquote) return true;
        }
        return false;
    }

    std::vector<Frame> stack_;
};

// KESTRUND_ and the token's name: "$CLIENT_ID$" gives KESTRUND_CLIENT_ID.
std::string variableFor(std::string_view token) {
    std::string name = "KESTRUND_";
    for (char c : token) {
        if (c == '$') continue;
        name += isalnum(static_cast<unsigned char>(c)) != 0
                    ? static_cast<char>(toupper(static_cast<unsigned char>(c)))
                    : '_';
    }
    return name;
}

}  // namespace

ShellCommand substituteShellWords(std::string_view text, std::span<const ShellWord> words) {
    ShellCommand command;
    command.text.reserve(text.size());
    std::vector<std::string> variables(words.size());  // each word's, once it is needed
    ShellScanner scanner;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t hit = 0;
        while (hit < words.size() &&
               (words[hit].token.empty() ||
                text.substr(pos, words[hit].token.size()) != words[hit].token)) {
            ++hit;
        }
        if (hit == words.size()) {
            pos += scanner.copy(text, pos, command.text);
            continue;
        }
        const ShellWord& w = words[hit];
        pos += w.token.size();
        if (!w.secret && literalInEveryShellContext(w.value)) {
            command.text += w.value;
            continue;
        }
        std::string& name = variables[hit];
        if (name.empty()) {
            name = variableFor(w.token);
            for (size_t i = 0; i < words.size(); ++i) {
                if (i != hit && variables[i] == name) name += "_" + std::to_string(hit);
            }
            command.environment.push_back(name + "=" + std::string(w.value));
        }
        // Set, it expands to "${NAME}" whether the shell reads it quoted or not.
        const bool quoted = scanner.inSingleQuotes();
        if (quoted) command.text += '\'';
        command.text.append("${").append(name).append("+\"${").append(name).append("}\"}");
        if (quoted) command.text += '\'';
    }
    return command;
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
