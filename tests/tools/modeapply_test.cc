// modeapply on temporary trees, with records written by hand or by modesnap
// over real git.
#include "tools/modeapply/modeapply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/tools/tool_fixture.h"
#include "tools/modesnap/modesnap.h"

namespace kestrun::tooltest {
namespace {

using Lines = std::vector<std::string>;
using namespace std::string_literals;

// Each test gets a fresh TempTree and a LogCapture that modeapply's logger writes to. Results are
// checked through the captured lines and through lstat.
class ModeapplyTest : public ::testing::Test {
  protected:
    // chown to another owner needs root, so the test is skipped rather than failed without it. uid
    // 1 and gid 1 must have names, so that records can name a non-root owner, which later checks
    // expect as id 1.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
        daemonUser = userName(1);
        daemonGroup = groupName(1);
        if (daemonUser.empty() || daemonGroup.empty()) GTEST_SKIP() << "host lacks uid/gid 1";
    }

    // Writes the record as .gitpermissions at the tree root, replacing any earlier one, and
    // returns modeapply's exit status.
    int apply(const std::string& record) {
        writeFile(tree.path(".gitpermissions"), record);
        return apply();
    }

    int apply() {
        modeapply::Logger logger(log.fd());
        return modeapply::runModeapply(tree.root(), logger);
    }

    // lstat reports a symbolic link's own mode. The mask keeps the permission and special bits and
    // drops the file-type bits.
    mode_t modeOf(const std::string& relative) const {
        return lstatOf(tree.path(relative)).st_mode & 07777;
    }
    uid_t ownerOf(const std::string& relative) const { return lstatOf(tree.path(relative)).st_uid; }

    TempTree tree;
    LogCapture log;
    std::string daemonUser, daemonGroup;
};

// Snapshots a real git tree with modesnap, disturbs it, and expects modeapply to restore it so
// that a second snapshot matches the first byte for byte.
TEST_F(ModeapplyTest, RoundTripRestoresModesAndOwnersAndClearsSpecialBits) {
    git(tree.root(), {"init", "-q"});
    tree.file("a", "text", 0644);
    tree.file("d/b", "", 0600);
    tree.dir("d", 0750);
    tree.file("d/e/x", "#!/bin/sh\n", 0755);
    tree.file("s", "#!/bin/sh\n", 04755);  // recorded as 755
    tree.dir("t", 01777);                  // recorded as 777
    tree.file("t/f", "text", 0640);
    // t/f is owned by 1:1 when snapshotted, so its record names a non-root owner that apply must
    // bring back after it is reset to 0:0 below.
    ASSERT_EQ(chown(tree.path("t/f").c_str(), 1, 1), 0);
    tree.file("target", "text", 0640);
    tree.link("target", "l");
    git(tree.root(), {"add", "--", "a", "d/b", "d/e/x", "s", "t/f", "target", "l"});

    LogCapture snapLog;
    modesnap::Logger snapLogger(snapLog.fd());
    ASSERT_EQ(modesnap::runModesnap(tree.root(), snapLogger), 0);
    const std::string recorded = readFile(tree.path(".gitpermissions"));

    // Disturb modes and owners, including the link's own owner.
    ASSERT_EQ(chmod(tree.path("a").c_str(), 0600), 0);
    ASSERT_EQ(chown(tree.path("a").c_str(), 1, 1), 0);
    ASSERT_EQ(chmod(tree.path("d").c_str(), 0700), 0);
    ASSERT_EQ(chmod(tree.path("d/e/x").c_str(), 04711), 0);
    ASSERT_EQ(chown(tree.path("t/f").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(tree.path(".").c_str(), 0700), 0);
    // lchown changes the link itself, not its target; the later check that l is owned by 0 shows
    // apply restored the link's own owner.
    ASSERT_EQ(lchown(tree.path("l").c_str(), 1, 1), 0);

    ASSERT_EQ(apply(), 0);
    // A clean run logs only the total, and the total equals the record's line count, taken as its
    // number of line feeds.
    EXPECT_EQ(
        log.lines(),
        Lines({"Total: " + std::to_string(std::count(recorded.begin(), recorded.end(), '\n'))}));

    ASSERT_EQ(modesnap::runModesnap(tree.root(), snapLogger), 0);
    EXPECT_EQ(readFile(tree.path(".gitpermissions")), recorded);
    // The record holds nine bits: the special bits are gone after a run.
    EXPECT_EQ(modeOf("s"), 0755u);
    EXPECT_EQ(modeOf("t"), 0777u);
    // d/e/x was set to 04711; apply restores 755 and drops the setuid bit.
    EXPECT_EQ(modeOf("d/e/x"), 0755u);
    EXPECT_EQ(modeOf("target"), 0640u);
    EXPECT_EQ(ownerOf("l"), 0u);
}

// One record holds a bad line of each kind. Each failure is logged and skipped, the last line
// still applies, and the exit status stays 0.
TEST_F(ModeapplyTest, FailuresAreLoggedAndTheNextLineStillApplies) {
    tree.file("badmode", "text", 0644);
    tree.file("nouser", "text", 0644);
    tree.file("nogroup", "text", 0644);
    ASSERT_EQ(chown(tree.path("nouser").c_str(), 1, 1), 0);
    ASSERT_EQ(chown(tree.path("nogroup").c_str(), 1, 1), 0);
    tree.file("last", "text", 0644);
    const std::string r = tree.root();

    // Lines: 1 missing path, 2 bad mode, 3 unknown user, 4 unknown group, 5 no separators, 6
    // empty, 7 path with a NUL, 8 valid. The s suffix makes the literal a std::string, so the
    // embedded NUL is kept and not taken as the string's end.
    ASSERT_EQ(apply("missing;regular file;600;root:root\n"
                    "badmode;regular file;6x0;root:root\n"
                    "nouser;regular file;600;no-such-user-kz:root\n"
                    "nogroup;regular file;640;root:no-such-group-kz\n"
                    "not a record\n"
                    "\n" +
                    "a\0b;regular file;600;root:root\n"s + "last;regular file;600;" + daemonUser +
                    ":" + daemonGroup + "\n"),
              0);
    EXPECT_EQ(log.lines(),
              Lines({r + "/missing",
                     " - failed to lstat: lstat " + r + "/missing: No such file or directory",
                     r + "/badmode", " - failed to parse mode: parsing \"06x0\": invalid syntax",
                     r + "/nouser",
                     " - failed to lookup user 'no-such-user-kz': unknown user no-such-user-kz",
                     r + "/nogroup", r + "/nogroup",
                     " - failed to lookup group 'no-such-group-kz': unknown group "
                     "no-such-group-kz",
                     "line 5: not a path;type;mode;user:group record",
                     "line 6: not a path;type;mode;user:group record",
                     "line 7: not a path;type;mode;user:group record", "Total: 8"}));
    // A mode that fails to parse stops its line before anything is changed.
    EXPECT_EQ(modeOf("badmode"), 0644u);
    // The mode is set before the owner; an unknown name never becomes id 0.
    EXPECT_EQ(modeOf("nouser"), 0600u);
    // The uid 1 set by the earlier chown stays, although the mode 600 before it was applied.
    EXPECT_EQ(ownerOf("nouser"), 1u);
    EXPECT_EQ(modeOf("nogroup"), 0640u);
    // An unknown group likewise leaves gid 1 unchanged.
    EXPECT_EQ(lstatOf(tree.path("nogroup")).st_gid, 1u);
    EXPECT_EQ(modeOf("last"), 0600u);
    // Earlier failures do not stop the last line: it gets 600 and uid 1.
    EXPECT_EQ(ownerOf("last"), 1u);
}

TEST_F(ModeapplyTest, CarriageReturnsAndAMissingFinalLineFeedAreAccepted) {
    tree.file("a", "text", 0644);
    tree.file("b", "text", 0644);
    ASSERT_EQ(apply("a;regular file;600;root:root\r\n"
                    "b;regular file;640;" +
                    daemonUser + ":" + daemonGroup + "\r"),
              0);
    EXPECT_EQ(log.lines(), Lines({"Total: 2"}));
    EXPECT_EQ(modeOf("a"), 0600u);
    EXPECT_EQ(modeOf("b"), 0640u);
    // gid 1 is reached only if the trailing carriage return is stripped from the group name;
    // otherwise the name would not resolve.
    EXPECT_EQ(lstatOf(tree.path("b")).st_gid, 1u);
}

TEST_F(ModeapplyTest, LinesUpTo65535BytesAreReadALongerOneIsFatal) {
    struct Case {
        size_t length;  // of the long line, without its line feed
        int status;
    };
    // The limit is inclusive: 65535 bytes pass, and one byte more makes the whole run fail with
    // status 1.
    for (const Case& c : {Case{65535, 0}, Case{65536, 1}}) {
        SCOPED_TRACE(c.length);
        tree.file("a", "text", 0644);
        tree.file("b", "text", 0644);
        tree.file("c", "text", 0644);
        // Fields after the fourth are ignored, so the long line is a valid one.
        std::string longLine = "b;regular file;600;root:root;";
        // Pads the line with x to exactly c.length bytes; the padding lands in a fifth field.
        longLine.append(c.length - longLine.size(), 'x');
        LogCapture caseLog;
        writeFile(tree.path(".gitpermissions"),
                  "a;regular file;600;root:root\n" + longLine + "\nc;regular file;600;root:root\n");
        modeapply::Logger logger(caseLog.fd());

        EXPECT_EQ(modeapply::runModeapply(tree.root(), logger), c.status);
        EXPECT_EQ(modeOf("a"), 0600u);
        if (c.status == 0) {
            EXPECT_EQ(caseLog.lines(), Lines({"Total: 3"}));
            EXPECT_EQ(modeOf("b"), 0600u);
            EXPECT_EQ(modeOf("c"), 0600u);
        } else {
            EXPECT_EQ(caseLog.lines(), Lines({"read " + tree.path(".gitpermissions") +
                                              ": line 2 is longer than 65535 bytes"}));
            EXPECT_EQ(modeOf("b"), 0644u);
            EXPECT_EQ(modeOf("c"), 0644u);
        }
    }
}

// A path swapped for a symbolic link must not steer modeapply to the link's
// target, which may lie anywhere.
TEST_F(ModeapplyTest, NeverChangesWhatASymbolicLinkPointsTo) {
    // A second tree outside the one modeapply works on; every link points into it.
    TempTree outside;
    outside.file("f", "text", 0644);
    outside.file("target", "text", 0644);
    // d links to a directory outside, so the path d/f would reach outside/f through the link.
    tree.link(outside.root(), "d");
    tree.link(outside.path("target"), "f");
    tree.link(outside.path("target"), "l");
    const std::string r = tree.root();
    const std::string owner = daemonUser + ":" + daemonGroup;

    // Four lines: a path through a linked directory, a regular-file line and a directory line on
    // the link f, and a symbolic-link line for l.
    ASSERT_EQ(apply("d/f;regular file;600;" + owner +
                    "\n"
                    "f;regular file;600;" +
                    owner +
                    "\n"
                    "f;directory;700;" +
                    owner +
                    "\n"
                    "l;symbolic link;777;" +
                    owner + "\n"),
              0);
    // The three skipped lines still count towards Total: 4.
    EXPECT_EQ(log.lines(), Lines({r + "/d/f", " - skipped: " + r + "/d is a symbolic link",
                                  r + "/f", " - skipped: " + r + "/f is a symbolic link", r + "/f",
                                  " - skipped: " + r + "/f is a symbolic link", "Total: 4"}));
    // Neither file outside the tree changes: mode 0644 and root owner stay.
    for (const char* name : {"f", "target"}) {
        SCOPED_TRACE(name);
        struct stat st = lstatOf(outside.path(name));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    // A "symbolic link" line changes the link's own owner and nothing else.
    EXPECT_EQ(ownerOf("l"), 1u);
    // f was named with a non-link type, so even its own owner is left alone.
    EXPECT_EQ(ownerOf("f"), 0u);
}

}  // namespace
}  // namespace kestrun::tooltest
