// Gate scripts: the scripts a connection's requests wait for end with the
// connection's removal, together with what they started, and a removal asked
// for twice is carried out (and logged) once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/property_store.h"
#include "core/text.h"
#include "net/message_types.h"
#include "net/shell_command.h"
#include "tests/net/server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

ShellCommand shell(const std::string& text) {
    ShellCommand c;
    c.text = text;
    return c;
}

// Running, and not merely a zombie that nobody has reaped yet.
bool processRuns(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

pid_t pidIn(const std::string& path) {
    return static_cast<pid_t>(atoi(readFile(path).c_str()));
}

TEST(GateScripts, EndKillsTheRunningScriptAndWhatItStarted) {
    TempDir dir;
    GateScripts gates;
    std::atomic<bool> returned{false};
    int result = 1;
    int status = 0;
    std::thread runner([&] {
        result = runShellCommand(shell("sleep 600 & echo $! > " + dir / "child" + "; sleep 600"),
                                 &status, &gates);
        returned = true;
    });
    ASSERT_TRUE(waitFor([&] { return pidIn(dir / "child") > 0; }));
    pid_t child = pidIn(dir / "child");
    EXPECT_FALSE(returned.load());
    gates.end();
    EXPECT_TRUE(waitFor([&] { return returned.load(); }));
    runner.join();
    EXPECT_EQ(result, -ECANCELED);
    // The script's own child was in its group.
    EXPECT_TRUE(waitFor([&] { return !processRuns(child); }));
}

TEST(GateScripts, OutcomesWithoutAnEndAndAfterIt) {
    struct Case {
        const char* name;
        bool endFirst;
        int result;
        int exitStatus;
        bool ran;
    };
    const Case cases[] = {
        {"runs to its end", false, 0, 3, true},
        {"asked for after the end", true, -ECANCELED, 0, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        GateScripts gates;
        if (c.endFirst) gates.end();
        int status = 0;
        int r = runShellCommand(shell("touch " + dir / "ran" + "; exit 3"), &status, &gates);
        EXPECT_EQ(r, c.result) << c.name;
        if (r == 0) {
            EXPECT_EQ(WEXITSTATUS(status), c.exitStatus) << c.name;
        }
        EXPECT_EQ(access((dir / "ran").c_str(), F_OK) == 0, c.ran) << c.name;
        // An end after the script was reaped signals nobody.
        gates.end();
    }
}

TEST(GateScripts, RemovalEndsTheGateOfItsClientAndIsLoggedOnce) {
    LogCapture log;
    TempDir marks;
    InProcessServer server(
        {{"OnAddReverseClient", "echo $$ > " + marks / "gate" + "; exec sleep 600"}});
    ASSERT_TRUE(server.ok());
    TestClient leaving;
    ASSERT_TRUE(leaving.connect("127.0.0.1", server.port()));
    ASSERT_TRUE(leaving.hello("leaving"));
    uint16_t id = 0;
    ASSERT_TRUE(server.connectionList().firstConnectionId(&id));
    ASSERT_TRUE(leaving.send(MSG_ADD_REVERSE_CLIENT, "somehost"));
    ASSERT_TRUE(waitFor([&] { return pidIn(marks / "gate") > 0; }));

    // The watchdog's removal and then the shutdown's, as when the shutdown
    // finds the connection still listed while its removal runs.
    std::atomic<int> posted{0};
    std::thread remover([&] {
        for (const char* reason : {"timeout", "server shutdown"}) {
            (void)server.connectionList().events().postConnectionRemoval(id, reason);
            ++posted;
        }
    });
    bool prompt = waitFor([&] { return posted.load() == 2; });
    EXPECT_TRUE(prompt) << "the removal waited for the gate script";
    // Not ten minutes for a failure.
    if (!prompt) kill(pidIn(marks / "gate"), SIGKILL);
    remover.join();
    EXPECT_TRUE(leaving.waitClosed());
    const std::string removed = "Connection " + std::to_string(id) + " successfully removed";
    EXPECT_EQ(log.count(removed), 1u) << log.text();
    EXPECT_TRUE(log.contains(removed + " (reason:timeout)"));
    // The gate did not allow the addition, and the end is no script failure.
    EXPECT_FALSE(getRawStringProperty("ReverseClients"));
    EXPECT_FALSE(log.contains("OnAddReverseClient")) << log.text();
}

}  // namespace
}  // namespace kestrun
