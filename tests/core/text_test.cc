// Text helpers. substituteShellWords is checked by running the commands it
// builds through the real /bin/sh: every hostile value must come out as the
// literal text it was, in every template form, and run nothing.
#include "core/text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/shell_templates.h"
#include "tests/support/temp_dir.h"

namespace kestrun {
namespace {

using testing::expectedOutput;
using testing::runForOutput;
using testing::ShellTemplateForm;
using testing::shellTemplateForms;
using testing::TempDir;

// Each case is one replaceAll call. The third case shows that the inserted value is not searched
// again, so a value holding the token itself appears once and stops there. The last case shows
// that an empty value simply deletes the token.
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
        // Streaming c.text after the check names the failing case in the gtest message.
        EXPECT_EQ(replaceAll(c.text, c.token, c.value), c.want) << c.text;
    }
}

TEST(SubstituteShellWordsTest, LiteralValuesStandInTheTextOthersInTheEnvironment) {
    ShellWord words[] = {{"$CLIENT_ID$", "abc'd"},
                         {"$ADDRESS$", "192.168.1.20"},
                         {"$ID$", "$CLIENT_ID$"},
                         {"$PASSWORD$", "plain", true}};
    ShellCommand c = substituteShellWords("run $CLIENT_ID$ $ADDRESS$ '$ID$' $PASSWORD$", words);
    EXPECT_EQ(c.text,
              "run ${KESTRUND_CLIENT_ID+\"${KESTRUND_CLIENT_ID}\"} 192.168.1.20 "
              "''${KESTRUND_ID+\"${KESTRUND_ID}\"}'' "
              "${KESTRUND_PASSWORD+\"${KESTRUND_PASSWORD}\"}");
    // The value inserted for $ID$ is never searched for tokens again.
    EXPECT_EQ(c.environment,
              (std::vector<std::string>{"KESTRUND_CLIENT_ID=abc'd", "KESTRUND_ID=$CLIENT_ID$",
                                        "KESTRUND_PASSWORD=plain"}));
    // A token used twice needs its variable once.
    ShellWord one[] = {{"$V$", "a b"}};
    // "a b" is not literal because of its space, so it goes to the environment; its two uses share
    // one KESTRUND_V entry.
    EXPECT_EQ(substituteShellWords("$V$ $V$", one).environment.size(), 1u);
}

// From the table, letters, digits and . : / - _ @ + , % are literal. Empty text, whitespace, glob,
// tilde, =, #, braces, a backslash or a control byte each make a value non-literal.
TEST(SubstituteShellWordsTest, LiteralValues) {
    struct Case {
        const char* value;
        bool literal;
    } cases[] = {
        {"alice-laptop_2", true}, {"10.0.0.7", true},
        {"fe80::1", true},        {"/sys/bus/usb/devices/1-1.2", true},
        {"a@b+c,d%e", true},      {"", false},
        {"a b", false},           {"*", false},
        {"~root", false},         {"a=b", false},
        {"x#y", false},           {"{a}", false},
        {"\\x", false},           {"\x1b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(literalInEveryShellContext(c.value), c.literal) << c.value;
    }
    // The explicit length of 3 keeps the NUL inside the view; built from a plain char pointer, the
    // view would end at the NUL.
    EXPECT_FALSE(literalInEveryShellContext(std::string_view("a\0b", 3)));
}

// Every value goes through every template form and is run by /bin/sh inside the scratch directory.
// The output must equal what expectedOutput gives for that form and value, and the shell must exit
// 0.
TEST(SubstituteShellWordsTest, HostileValuesComeOutLiterallyInEveryTemplateForm) {
    const char* values[] = {
        "plain",
        "",
        "a  b\tc",
        "it's",
        "say \"hi\"",
        "$(touch INJECTED)",
        "`touch INJECTED`",
        "a; touch INJECTED",
        "line1\ntouch INJECTED",
        "cr\r\nlf",
        "\x1b[31mred\x1b[0m",
        "x #continue",
        "back\\slash \\' \\\"",
        "${HOME} $HOME ${KESTRUND_V}",
        "'\"'`$(",
        "close} brace )",
        "a\"; touch INJECTED; \"",
        "a'; touch INJECTED; '",
        "a`; touch INJECTED; `",
        "*",
        "-n",
        "%s%d",
    };
    TempDir dir;
    for (const ShellTemplateForm& form : shellTemplateForms()) {
        for (const char* value : values) {
            ShellWord words[] = {{"$V$", value}};
            ShellCommand command = substituteShellWords(form.text, words);
            command.text = "cd " + dir.path() + " && { " + command.text + "\n}";
            int status = -1;
            std::string out = runForOutput(command, &status);
            EXPECT_EQ(out, expectedOutput(form, value))
                << form.name << " with value <" << value << ">\ncommand: " << command.text;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command.text;
        }
    }
    // One check after all runs suffices: any injection in any form or value would have left this
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "INJECTED"));
}

TEST(SubstituteShellWordsTest, EscapedTokenStaysLiteral) {
    ShellWord words[] = {{"$V$", "x"}};
    // A backslash before a token keeps it as written. In \\$V$ the backslash escapes the other
    // backslash, so the token after them is still replaced by x.
    EXPECT_EQ(substituteShellWords("echo \\$V$ \\\\$V$", words).text, "echo \\$V$ \\\\x");
}

// IPv4 prints dotted, an IPv4-mapped IPv6 address prints as plain IPv4, and a native IPv6 address
// prints in its compressed form.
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

    // "fe80::1:2" needs 10 bytes with its terminator, so a 4-byte buffer makes the call return
    // nullptr instead of partial text.
    EXPECT_EQ(sockaddrToText(reinterpret_cast<sockaddr*>(&native), buf, 4), nullptr);
}

}  // namespace
}  // namespace kestrun
