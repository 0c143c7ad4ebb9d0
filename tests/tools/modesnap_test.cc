// modesnap against real git repositories in temporary trees.
#include "tools/modesnap/modesnap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tools/tool_fixture.h"

namespace kestrun::tooltest {
namespace {

using Lines = std::vector<std::string>;

// Gives each test a fresh git repository in its own temporary tree plus a log capture; snap runs
// the tool in this process on that tree, and record reads back the file it wrote there.
class ModesnapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Giving files other owners needs root, so without it the test is skipped before any
        // repository is made.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
        git(tree.root(), {"init", "-q"});
    }

    void track(const std::vector<std::string>& paths) {
        // "--" ends git's options, so every following argument is taken as a path.
        std::vector<std::string> args = {"add", "--"};
        args.insert(args.end(), paths.begin(), paths.end());
        git(tree.root(), args);
    }

    int snap() {
        // The logger writes into the capture's in-memory fd, which log.lines() later reads back.
        modesnap::Logger logger(log.fd());
        return modesnap::runModesnap(tree.root(), logger);
    }

    // readFile fails the test and returns "" when the record is missing.
    std::string record() const { return readFile(tree.path(".gitpermissions")); }

    TempTree tree;
    LogCapture log;
};

TEST_F(ModesnapTest, RecordsEveryTrackedPathAndImmediateParentInByteOrder) {
    // The names of uid 1 and gid 2 come from the host's own databases; the test skips when either
    // has none.
    const std::string daemon = userName(1), bin = groupName(2);
    if (daemon.empty() || bin.empty()) GTEST_SKIP() << "host lacks uid 1 or gid 2";
    tree.file("a", "text", 0644);
    // Owner 1:2 makes the line for a the only one whose names are not root:root.
    ASSERT_EQ(chown(tree.path("a").c_str(), 1, 2), 0);
    tree.file("d-x", "text", 0640);
    tree.dir("d", 0750);
    tree.file("d/b", "", 0600);
    tree.dir("d/e", 01777);
    tree.file("d/e/x", "#!/bin/sh\n", 04755);
    // l names a and is recorded as a symbolic link, not as the file it points to.
    tree.link("a", "l");
    tree.file("p/q/r", "text", 0644);
    // d, d/e and p/q are never added; they appear only as parents of tracked files.
    track({"a", "d-x", "d/b", "d/e/x", "l", "p/q/r"});

    ASSERT_EQ(snap(), 0);
    // "p" holds only a directory, so it gets no line; '-' sorts before '/'.
    EXPECT_EQ(record(),
              ".;directory;755;root:root\n"
              ".;directory;755;root:root\n"
              "a;regular file;644;" +
                  daemon + ":" + bin +
                  "\n"
                  "d;directory;750;root:root\n"
                  "d-x;regular file;640;root:root\n"
                  "d/b;regular empty file;600;root:root\n"
                  "d/e;directory;777;root:root\n"
                  "d/e/x;regular file;755;root:root\n"
                  "l;symbolic link;777;root:root\n"
                  "p/q;directory;755;root:root\n"
                  "p/q/r;regular file;644;root:root\n");
    // Total is the tracked path count plus one: six paths give 7 here, and the empty index below
    // gives 1.
    EXPECT_EQ(log.lines(), Lines({"Total: 7"}));
}

TEST_F(ModesnapTest, EmptyIndexStillRecordsTheRootTwice) {
    ASSERT_EQ(snap(), 0);
    // Even with nothing tracked, the record holds the two root lines.
    EXPECT_EQ(record(), ".;directory;755;root:root\n.;directory;755;root:root\n");
    EXPECT_EQ(log.lines(), Lines({"Total: 1"}));
}

TEST_F(ModesnapTest, DeletedTrackedFileIsLoggedAndCounted) {
    tree.file("a", "text", 0644);
    tree.file("gone", "text", 0644);
    track({"a", "gone"});
    // gone stays in the index but no longer exists on disk, so the tool's lstat of it fails.
    ASSERT_EQ(unlink(tree.path("gone").c_str()), 0);

    ASSERT_EQ(snap(), 0);
    EXPECT_EQ(record(),
              ".;directory;755;root:root\n"
              ".;directory;755;root:root\n"
              "a;regular file;644;root:root\n");
    // The failed path is still counted: two tracked paths give Total: 3.
    EXPECT_EQ(log.lines(),
              Lines({"lstat " + tree.path("gone") + ": No such file or directory", "Total: 3"}));
}

TEST_F(ModesnapTest, OwnerWithoutNameIsSilentlyLeftOut) {
    // Both ids must be unnamed on the host, or the test cannot tell an unnamed owner from a named
    // one.
    constexpr uid_t kNoName = 54321;
    if (!userName(kNoName).empty() || !groupName(kNoName).empty()) GTEST_SKIP();
    tree.file("nouser", "text", 0644);
    tree.file("nogroup", "text", 0644);
    tree.file("ok", "text", 0644);
    // nouser lacks a user name and nogroup a group name; neither gets a line or a message, yet
    // both count toward Total: 4.
    ASSERT_EQ(chown(tree.path("nouser").c_str(), kNoName, 0), 0);
    ASSERT_EQ(chown(tree.path("nogroup").c_str(), 0, kNoName), 0);
    track({"nouser", "nogroup", "ok"});

    ASSERT_EQ(snap(), 0);
    EXPECT_EQ(record(),
              ".;directory;755;root:root\n"
              ".;directory;755;root:root\n"
              "ok;regular file;644;root:root\n");
    EXPECT_EQ(log.lines(), Lines({"Total: 4"}));
}

TEST_F(ModesnapTest, PathsThatCannotBeReadBackAreSkippedWithALogLine) {
    // The record separates fields with ';' and lines with '\n', so paths holding either cannot be
    // read back from it.
    tree.file("semi;colon", "text", 0644);
    tree.file("line\nfeed", "text", 0644);
    tree.file("ok", "text", 0644);
    track({"semi;colon", "line\nfeed", "ok"});

    ASSERT_EQ(snap(), 0);
    EXPECT_EQ(record(),
              ".;directory;755;root:root\n"
              ".;directory;755;root:root\n"
              "ok;regular file;644;root:root\n");
    // The line feed is logged as "\\n"; the two skips come in index order, 'l' before 's'.
    EXPECT_EQ(log.lines(),
              Lines({"skipping line\\nfeed: the path holds a line feed or ';'",
                     "skipping semi;colon: the path holds a line feed or ';'", "Total: 4"}));
}

// With core.worktree set, git lists paths relative to its working directory;
// the tool must run it at the root, not in the caller's directory.
TEST_F(ModesnapTest, ListsFullPathsWhateverTheCallersDirectory) {
    tree.file("a", "text", 0644);
    tree.file("d/b", "text", 0644);
    track({"a", "d/b"});
    // With core.worktree set to the root, git reports paths relative to whatever directory it runs
    // in.
    git(tree.root(), {"config", "core.worktree", tree.root()});

    char saved[4096];
    // The status is checked only after the chdir back, so a failing assertion cannot leave the
    // process in d.
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(tree.path("d").c_str()), 0);
    int status = snap();
    ASSERT_EQ(chdir(saved), 0);

    ASSERT_EQ(status, 0);
    EXPECT_EQ(record(),
              ".;directory;755;root:root\n"
              ".;directory;755;root:root\n"
              "a;regular file;644;root:root\n"
              "d;directory;755;root:root\n"
              "d/b;regular file;644;root:root\n");
}

// A failed git run must not cost the previous record.
TEST_F(ModesnapTest, GitFailureKeepsThePreviousRecord) {
    struct Case {
        const char* name;
        // Whether a record exists before the failing run.
        bool oldRecord;
    };
    for (const Case& c : {Case{"with an old record", true}, Case{"without one", false}}) {
        SCOPED_TRACE(c.name);
        // With no .git here, git exits with status 128 and runModesnap returns 1.
        TempTree bare;  // no .git at all
        const std::string recordPath = bare.path(".gitpermissions");
        const std::string old = "a;regular file;600;root:root\n";
        if (c.oldRecord) writeFile(recordPath, old);
        LogCapture failLog;
        modesnap::Logger logger(failLog.fd());

        EXPECT_EQ(modesnap::runModesnap(bare.root(), logger), 1);
        if (c.oldRecord) {
            EXPECT_EQ(readFile(recordPath), old);
        } else {
            EXPECT_FALSE(exists(recordPath));
        }
        // The temporary file written beside the record must not be left behind either.
        EXPECT_FALSE(exists(recordPath + ".tmp"));
        EXPECT_EQ(failLog.lines(),
                  Lines({"git --git-dir=" + bare.root() + "/.git ls-files -z: exit status 128"}));
    }
}

TEST_F(ModesnapTest, NewRecordReplacesTheOldOneKeepingItsModeAndOwner) {
    tree.file("a", "text", 0644);
    track({"a"});
    // The old record has mode 600 and owner 1:1; the checks below expect both kept while its
    // content is replaced.
    tree.file(".gitpermissions", "stale line\n", 0600);
    ASSERT_EQ(chown(tree.path(".gitpermissions").c_str(), 1, 1), 0);

    ASSERT_EQ(snap(), 0);
    EXPECT_EQ(record(),
              ".;directory;755;root:root\n"
              ".;directory;755;root:root\n"
              "a;regular file;644;root:root\n");
    struct stat st = lstatOf(tree.path(".gitpermissions"));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_FALSE(exists(tree.path(".gitpermissions.tmp")));
}

}  // namespace
}  // namespace kestrun::tooltest
