// The logger's file lines, its cut at 511 characters, the QNAP log tool (run
// without a shell), the crash text's path around a held lock, and the limit
// on warnings that repeat.
#include "core/log.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/client_id_map.h"
#include "core/platform.h"
#include "core/sysroot.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using kestrun::testing::LogCapture;
using kestrun::testing::readFile;
using kestrun::testing::TempDir;
using kestrun::testing::writeFile;
using ::testing::HasSubstr;

TEST(LogTest, FileLineIsTimeLevelAndMessage) {
    LogCapture log;
    logWarning("Warning, %s %d", "disk", 3);
    logError("e");
    logInfo("i");
    logDebug("d");
    logWithLevel(5, "notice");
    std::string text = log.text();
    // "%c" time, then the eleven-character level name, then the message.
    std::regex line(R"(^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} LOG_WARNING Warning, disk 3\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
    for (const char* want :
         {" LOG_ERR     e\n", " LOG_INFO    i\n", " LOG_DEBUG   d\n", " LOG_        notice\n"}) {
        EXPECT_THAT(text, HasSubstr(want));
    }
}

TEST(LogTest, LongMessageIsCutAt511Characters) {
    LogCapture log;
    std::string longText(600, 'y');
    logInfo("%s", longText.c_str());
    EXPECT_THAT(log.text(), HasSubstr("LOG_INFO    " + std::string(511, 'y') + "\n"));
}

// Client text in a message can neither end the line nor reach a terminal raw.
TEST(LogTest, ControlCharactersAreEscaped) {
    struct Case {
        std::string text, logged;
    } cases[] = {
        {"id\nThu Jan  1 00:00:00 1970 LOG_ERR     forged",
         "id\\x0aThu Jan  1 00:00:00 1970 LOG_ERR     forged"},
        {"a\rb", "a\\x0db"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"tab\tdel\x7f\x01\x1f", "tab\\x09del\\x7f\\x01\\x1f"},
        {"utf-8 \xc3\xa9 \\x0a", "utf-8 \xc3\xa9 \\x0a"},
        // The cut at 511 characters never splits an escape.
        {std::string(509, 'y') + "\n\n", std::string(509, 'y')},
        {std::string(507, 'y') + "\n\n", std::string(507, 'y') + "\\x0a"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        logWarning("%s", c.text.c_str());
        std::string text = log.text();
        EXPECT_THAT(text, HasSubstr("LOG_WARNING " + c.logged + "\n")) << c.logged;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

// The log tool is used only where no -r file is: whatever log an earlier test
// left set, these run without one and give the log back to stderr after.
class NoLogFile {
  public:
    NoLogFile() { setLogFile(nullptr); }
    ~NoLogFile() { setLogFile(stderr); }
    NoLogFile(const NoLogFile&) = delete;
    NoLogFile& operator=(const NoLogFile&) = delete;
};

TEST(LogTest, QnapRunsTheLogToolForErrorsOnlyWithTheMessageAsOneArgument) {
    NoLogFile noLogFile;
    TempDir root;
    std::string record = root / "args";
    // The fake tool writes each argument on a line of its own.
    writeFile(root / "sbin/log_tool",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + record + "\n");
    chmod((root / "sbin/log_tool").c_str(), 0755);
    setSysRootForTesting(root.path());
    mutablePlatformInfo().platformId = PLATFORM_QNAP;
    logInfo("not for the tool");
    logWarning("nor this");
    logError("it's $(touch %s/pwned); `x` \"quoted\"", root.path().c_str());
    mutablePlatformInfo().platformId = PLATFORM_GENERIC;
    setSysRootForTesting("");
    EXPECT_EQ(readFile(record),
              "-t2\n-uSystem\n-p127.0.0.1\n-mlocalhost\n-a\n[kestrune] it's $(touch " +
                  root.path() + "/pwned); `x` \"quoted\"\n");
    EXPECT_FALSE(std::filesystem::exists(root / "pwned"));
}

// The QNAP log tool runs under the logger's lock: a tool that waits keeps the
// lock held while the crash text is written.
TEST(LogTest, CrashTextDoesNotWaitForAHeldLock) {
    NoLogFile noLogFile;
    TempDir root;
    std::string started = root / "started";
    std::string go = root / "go";
    writeFile(root / "sbin/log_tool",
              "#!/bin/sh\ntouch " + started + "\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\n");
    chmod((root / "sbin/log_tool").c_str(), 0755);
    setSysRootForTesting(root.path());
    mutablePlatformInfo().platformId = PLATFORM_QNAP;
    std::thread holder([] { logError("holds the lock while the tool runs"); });
    ASSERT_TRUE(kestrun::testing::waitFor([&] { return std::filesystem::exists(started); }));
    ::testing::internal::CaptureStderr();
    logCrashText("crash text while the lock is held");
    std::string err = ::testing::internal::GetCapturedStderr();
    writeFile(go, "");
    holder.join();
    mutablePlatformInfo().platformId = PLATFORM_GENERIC;
    setSysRootForTesting("");
    EXPECT_EQ(err, "crash text while the lock is held\n");
}

// The limiter's interval: the first of a run is logged, the next one an
// interval later carries the count of those left out.
TEST(RepeatedReportTest, OneLineAnIntervalWithTheCountLeftOut) {
    using std::chrono::milliseconds;
    auto t0 = std::chrono::steady_clock::now();
    RepeatedReport r;
    unsigned leftOut = 99;
    EXPECT_TRUE(r.stale(t0));
    ASSERT_TRUE(r.admit(t0, &leftOut));
    EXPECT_EQ(leftOut, 0u);
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(r.admit(t0 + milliseconds(i * 1000), &leftOut));
    EXPECT_FALSE(r.stale(t0 + kRepeatedWarningInterval - milliseconds(1)));
    EXPECT_TRUE(r.stale(t0 + kRepeatedWarningInterval));
    ASSERT_TRUE(r.admit(t0 + kRepeatedWarningInterval, &leftOut));
    EXPECT_EQ(leftOut, 5u);
    EXPECT_FALSE(r.admit(t0 + kRepeatedWarningInterval + milliseconds(1), &leftOut));
}

// The table of repeated messages, on a clock the test moves: each source's
// lines are limited on their own, a run that ended gives its last line and
// count, and a full table drops the entry logged longest ago rather than let
// a source go unlogged.
class RepeatedReportsTest : public ::testing::Test {
  protected:
    static constexpr const char* kRefused = "refused %u";
    static constexpr const char* kOther = "other %u";

    bool admit(uint32_t connection, const char* format = kRefused) {
        leftOut_ = 99;
        return table_.admit(LOG_WARNING, connectionSource(connection), format, "text", now_,
                            &leftOut_, &ended_);
    }

    RepeatedReports table_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
    unsigned leftOut_ = 0;
    std::vector<RepeatedReports::Ended> ended_;
};

TEST_F(RepeatedReportsTest, EachSourceAndFormatOnItsOwn) {
    ASSERT_TRUE(admit(1));
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(admit(1));
    EXPECT_TRUE(admit(2)) << "another connection's first line";
    EXPECT_TRUE(admit(1, kOther)) << "another kind from the same connection";
    EXPECT_TRUE(
        table_.admit(LOG_WARNING, peerSource(nullptr), kRefused, "text", now_, &leftOut_, &ended_))
        << "a peer address is not a connection id";
    // A run that goes on past its interval: one line with its count.
    now_ += kRepeatedWarningInterval;
    ASSERT_TRUE(admit(1));
    EXPECT_EQ(leftOut_, 1000u);
    EXPECT_FALSE(admit(1));
    EXPECT_TRUE(ended_.empty());
}

TEST_F(RepeatedReportsTest, RunThatEndedGivesItsLastLineAndCount) {
    ASSERT_TRUE(admit(1));
    for (unsigned i = 0; i < 5; ++i) {
        std::string text = "line " + std::to_string(i);
        ASSERT_FALSE(table_.admit(LOG_WARNING, connectionSource(1), kRefused, text.c_str(), now_,
                                  &leftOut_, &ended_));
    }
    ASSERT_TRUE(admit(2));
    EXPECT_TRUE(ended_.empty());
    now_ += kRepeatedWarningInterval;
    ASSERT_TRUE(admit(3));
    ASSERT_EQ(ended_.size(), 1u) << "connection 2 left nothing out";
    EXPECT_EQ(ended_[0].text, "line 4");
    EXPECT_EQ(ended_[0].leftOut, 5u);
    EXPECT_EQ(table_.size(), 1u) << "the ended runs' entries went";
}

TEST_F(RepeatedReportsTest, FullTableDropsTheOldestAndHidesNoSource) {
    ASSERT_TRUE(admit(0));
    EXPECT_FALSE(admit(0));
    for (uint32_t c = 1; c < RepeatedReports::kCapacity; ++c) ASSERT_TRUE(admit(c));
    ASSERT_TRUE(ended_.empty());
    EXPECT_EQ(table_.size(), RepeatedReports::kCapacity);
    // Full of recent entries: a new source is still logged, the oldest goes
    // with its count, and the rest keep theirs.
    ASSERT_TRUE(admit(RepeatedReports::kCapacity));
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_EQ(ended_[0].leftOut, 1u);
    EXPECT_EQ(table_.size(), RepeatedReports::kCapacity);
    EXPECT_FALSE(admit(1));
    EXPECT_TRUE(admit(0));
}

// Every source's lines of one format together, on a clock the test moves:
// a handful an interval, the rest counted (with the occurrences each stood
// for) and given in one line once the interval is over; formats on their
// own.
TEST(RepeatedFormatsTest, AHandfulAnIntervalFromAllSourcesThenTheCount) {
    using Ended = RepeatedFormats::Ended;
    static constexpr const char* kRefused = "refused %u";
    static constexpr const char* kOther = "other %u";
    constexpr unsigned kLines = RepeatedFormats::kLinesPerInterval;
    RepeatedFormats formats;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<Ended> ended;
    struct Step {
        const char* format;
        const char* text;
        unsigned occurrences;
        std::chrono::milliseconds at;
        bool written;
        size_t ended;  // intervals over once this step is admitted, so far
    } steps[] = {
        {kRefused, "a", 1, std::chrono::milliseconds(0), true, 0},
        {kRefused, "b", 3, std::chrono::milliseconds(1), true, 0},
        {kRefused, "c", 1, std::chrono::milliseconds(2), true, 0},
        {kRefused, "d", 1, std::chrono::milliseconds(3), true, 0},
        {kRefused, "e", 1, std::chrono::milliseconds(4), true, 0},
        {kRefused, "f", 4, std::chrono::milliseconds(5), false, 0},
        {kRefused, "g", 1, std::chrono::milliseconds(6), false, 0},
        {kOther, "x", 1, std::chrono::milliseconds(7), true, 0},
        {kRefused, "h", 2, std::chrono::milliseconds(9999), false, 0},
        // The interval is over: its count goes out, and the kind is
        // written again.
        {kOther, "y", 1, std::chrono::milliseconds(10000), true, 1},
        {kRefused, "i", 1, std::chrono::milliseconds(10001), true, 1},
    };
    static_assert(kLines == 5, "the table's handful");
    for (const Step& s : steps) {
        EXPECT_EQ(formats.admit(LOG_WARNING, s.format, s.text, s.occurrences, t0 + s.at, &ended),
                  s.written)
            << s.text;
        EXPECT_EQ(ended.size(), s.ended) << s.text;
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].format, kRefused);
    EXPECT_EQ(ended[0].text, "h");
    EXPECT_EQ(ended[0].leftOut, 7u) << "f's 4, g's 1 and h's 2";
    // The other kind's interval ends with nothing left out: no line.
    EXPECT_EQ(formats.size(), 2u);
    ASSERT_TRUE(
        formats.admit(LOG_WARNING, kRefused, "j", 1, t0 + std::chrono::seconds(30), &ended));
    EXPECT_EQ(ended.size(), 1u);
    EXPECT_EQ(formats.size(), 1u);
}

// A peer is its whole address: the hosts of one IPv6 LAN share its /64 and
// are each a source of their own; an IPv4 client of a dual-stack listener is
// its IPv4 address.
TEST(RepeatedWarningTest, APeerIsItsWholeAddress) {
    auto source = [](const char* text) {
        sockaddr_storage a = {};
        if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr) == 1) {
            a.ss_family = AF_INET;
        } else {
            EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr),
                      1);
            a.ss_family = AF_INET6;
        }
        return peerSource(reinterpret_cast<const sockaddr*>(&a)).value;
    };
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"fd00:6::2", "fd00:6::2", true},      {"fd00:6::2", "fd00:6::3", false},
        {"fd00:6::2", "fd00:6:0:1::2", false}, {"2001:db8::1:0:0:2", "2001:db8::2", false},
        {"::ffff:10.0.0.1", "10.0.0.1", true}, {"::ffff:10.0.0.1", "10.0.0.2", false},
        {"fd00:6::a00:1", "10.0.0.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(source(c.a) == source(c.b), c.same) << c.a << " " << c.b;
    }
    EXPECT_GE(source("fd00:6::2"), uint64_t{1} << 63) << "above every IPv4 address";
}

// Through the logger: connections attributed to one peer are one source,
// and a flood from ever new sources leaves a handful of lines and the count.
TEST(RepeatedWarningTest, ConnectionsOfOnePeerAndFloodsFromManySourcesStaySmall) {
    LogCapture log;
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0x0a000001);
    const RepeatSource host = peerSource(reinterpret_cast<const sockaddr*>(&peer));
    attributeConnection(901, host);
    attributeConnection(902, host);
    logRepeatedWarning(901, "Warning, refused %d", 1);
    logRepeatedWarning(902, "Warning, refused %d", 2);
    EXPECT_EQ(log.count("Warning, refused"), 1u) << "one host, one run: " << log.text();
    forgetConnection(902);
    logRepeatedWarning(902, "Warning, refused %d", 3);
    EXPECT_EQ(log.count("Warning, refused"), 2u) << "a connection of its own again";
    forgetConnection(901);
    for (uint32_t source = 1000; source < 21000; ++source) {
        logRepeated(LOG_WARNING, deviceSource(source), "Warning, flooded %u", source);
    }
    EXPECT_EQ(log.count("Warning, flooded"), RepeatedFormats::kLinesPerInterval) << log.text();
    EXPECT_LT(log.text().size(), 2048u);
}

// Through the logger: the lines a flood leaves, with the count carried into
// the log, and a new log starts its counts afresh.
TEST(RepeatedWarningTest, FloodLeavesOneLinePerSource) {
    {
        LogCapture log;
        for (int i = 0; i < 10000; ++i) {
            logRepeatedWarning(7, "Warning, refused request %d", i);
            logRepeated(LOG_ERR, connectionSource(8), "Error, refused request %d", i);
        }
        EXPECT_EQ(log.count("refused request"), 2u) << log.text();
        EXPECT_THAT(log.text(), HasSubstr("LOG_WARNING Warning, refused request 0\n"));
        EXPECT_THAT(log.text(), HasSubstr("LOG_ERR     Error, refused request 0\n"));
    }
    LogCapture log;
    logRepeatedWarning(7, "Warning, refused request %d", 1);
    EXPECT_EQ(log.count("refused request"), 1u);
}

TEST(ClientIdMapTest, Pairs) {
    struct Case {
        const char* raw;
        std::vector<std::pair<std::string, std::string>> want;
        bool invalid;
    } cases[] = {
        {nullptr, {}, false},
        {"a,b", {{"a", "b"}}, false},
        {"a,,b,c,d", {{"a", "b"}, {"c", "d"}}, false},  // empty tokens skipped
        {"a,b,c", {{"a", "b"}}, true},
        {",,,", {}, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Queue<ClientIdMapEntry> list;
        parseClientIdMap(c.raw, &list);
        std::vector<std::pair<std::string, std::string>> got;
        list.queueForEach([](ClientIdMapEntry*) { return true; },
                          [&](ClientIdMapEntry* e) { got.emplace_back(e->from, e->to); });
        list.queueClearFree();
        EXPECT_EQ(got, c.want) << (c.raw ? c.raw : "(none)");
        EXPECT_EQ(
            log.text().find("LOG_ERR     Invalid format for ClientIdMap\n") != std::string::npos,
            c.invalid);
    }
    LogCapture log;
    Queue<ClientIdMapEntry> list;
    parseClientIdMap(("x,y," + std::string(64, 'l') + ",z,p,q").c_str(), &list);
    EXPECT_EQ(list.queueCount(), 1u);  // the over-long token ends the parse
    EXPECT_THAT(log.text(), HasSubstr("Invalid format for ClientIdMap"));
    list.queueClearFree();

    parseClientIdMap("Alpha,one,alpha,two", &clientIdMap());
    EXPECT_EQ(mapClientId("ALPHA").value_or(""), "one");
    EXPECT_FALSE(mapClientId("beta").has_value());
    freeClientIdMap();
}

}  // namespace
}  // namespace kestrun
