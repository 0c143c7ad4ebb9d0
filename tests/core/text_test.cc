// Text helpers. substituteShellWords is checked by running the commands it
// builds through the real /bin/sh: every hostile value must come out as the
// literal text it was, in every quoting context of the template.
#include "core/text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace kestrun {
namespace {

TEST(ReplaceAllTest, Cases) {
    struct Case {
        const char* text;
        const char* token;
        const char* value;
        const char* want;
    } cases[] = {
        {"Lirra ($SERIAL$)", "$SERIAL$", "b827eb123456", "Lirra (b827eb123456)"},
        {"$A$-$A$", "$A$", "x", "x-x"},
        {"id=$CLIENT_ID$", "$CLIENT_ID$", "[$CLIENT_ID$]", "id=[$CLIENT_ID$]"},  // not again
        {"no token here", "$X$", "y", "no token here"},
        {"del$X$ete", "$X$", "", "delete"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replaceAll(c.text, c.token, c.value), c.want) << c.text;
    }
}

TEST(SubstituteShellWordsTest, QuotesEachValueAsOneWord) {
    ShellWord words[] = {{"$CLIENT_ID$", "abc'd"}, {"$ADDRESS$", "$CLIENT_ID$"}};
    EXPECT_EQ(substituteShellWords("run $CLIENT_ID$ $ADDRESS$", words),
              "run 'abc'\\''d' '$CLIENT_ID$'");
}

// Runs command with /bin/sh -c and returns its standard output.
std::string runShell(const std::string& command, int* status) {
    std::string quoted = "'";
    for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    FILE* pipe = popen(("/bin/sh -c " + quoted + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    std::array<char, 256> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    *status = pclose(pipe);
    return out;
}

TEST(SubstituteShellWordsTest, HostileValuesSurviveEveryQuotingContext) {
    const char* values[] = {
        "plain",
        "",
        "it's",
        "say \"hi\"",
        "$(echo INJECTED)",
        "`echo INJECTED`",
        "a; echo INJECTED",
        "line1\necho INJECTED",
        "x #continue",
        "back\\slash \\' \\\"",
        "${HOME} $HOME",
        "'\"'`$(",
        "close} brace",
        "a\"; echo INJECTED; \"",
        "a'; echo INJECTED; '",
        "a`; echo INJECTED; `",
        "*",
    };
    // Each template prints the value between [ and ]; printf reads one word.
    struct Template {
        const char* name;
        const char* text;
    } templates[] = {
        {"bare", "printf '[%s]' $V$"},
        {"single quotes", "printf '%s' '[$V$]'"},
        {"double quotes", "printf '[%s]' \"$V$\""},
        {"command substitution", "printf '[%s]' \"$(printf '%s' $V$)\""},
        {"nested command substitution", "printf '[%s]' \"$(printf '%s' \"$(printf '%s' $V$)\")\""},
        {"backquotes", "printf '[%s]' \"`printf '%s' $V$`\""},
        {"quotes in backquotes", "printf '[%s]' \"`printf '%s' \"$V$\"`\""},
        {"default of unset", "printf '[%s]' \"${UNSET_VARIABLE_X:-$V$}\""},
        {"bare default of unset", "printf '[%s]' ${UNSET_VARIABLE_X:-$V$}"},
        {"after a comment line", "# $V$\nprintf '[%s]' $V$"},
    };
    for (const Template& t : templates) {
        for (const char* value : values) {
            ShellWord words[] = {{"$V$", value}};
            std::string command = substituteShellWords(t.text, words);
            int status = -1;
            std::string out = runShell(command, &status);
            std::string want = std::string("[") + value + "]";
            if (std::string(t.name) == "bare default of unset" && std::string(value).empty()) {
                want = "[]";  // an empty word after field splitting is still printed as []
            }
            EXPECT_EQ(out, want) << t.name << " with value <" << value << ">\ncommand: " << command;
        }
    }
}

TEST(SubstituteShellWordsTest, ValueInATrailingCommentRunsNothing) {
    const char* values[] = {"\necho INJECTED", "\r\necho INJECTED #", "x'\necho INJECTED"};
    for (const char* value : values) {
        ShellWord words[] = {{"$V$", value}};
        std::string command = substituteShellWords("echo ok # note: $V$ #continue", words);
        int status = -1;
        EXPECT_EQ(runShell(command, &status), "ok\n") << command;
    }
}

TEST(SubstituteShellWordsTest, EscapedTokenStaysLiteral) {
    ShellWord words[] = {{"$V$", "x"}};
    EXPECT_EQ(substituteShellWords("echo \\$V$ \\\\$V$", words), "echo \\$V$ \\\\'x'");
}

TEST(SockaddrToTextTest, Families) {
    char buf[64];
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.20", &v4.sin_addr);
    EXPECT_STREQ(sockaddrToText(reinterpret_cast<sockaddr*>(&v4), buf, sizeof buf), "192.168.1.20");

    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:10.0.0.7", &mapped.sin6_addr);
    EXPECT_STREQ(sockaddrToText(reinterpret_cast<sockaddr*>(&mapped), buf, sizeof buf), "10.0.0.7");

    sockaddr_in6 native{};
    native.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1:2", &native.sin6_addr);
    EXPECT_STREQ(sockaddrToText(reinterpret_cast<sockaddr*>(&native), buf, sizeof buf),
                 "fe80::1:2");

    EXPECT_EQ(sockaddrToText(reinterpret_cast<sockaddr*>(&native), buf, 4), nullptr);
}

}  // namespace
}  // namespace kestrun
