// The real modesnap and modeapply binaries, each run in a private mount
// namespace chrooted into a temporary tree that is "/" for them. The host's
// /usr (bash, git, libraries), /proc and /dev are bound in read-only; /etc
// holds the tree's own user and group databases.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/emulator.h"
#include "tests/tools/tool_fixture.h"

namespace kestrun::tooltest {
namespace {

using Lines = std::vector<std::string>;

// uid and gid of "kuser" and "kgrp" in the tree's own /etc files; the host need not know the id.
constexpr uid_t kUser = 4244;  // "kuser", only in the tree's /etc/passwd
// The ';' in "se;mi" makes modesnap skip any path that user owns.
constexpr uid_t kSemi = 4243;  // "se;mi": cannot be written into a record

class ToolProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and chroot";
        // A top-level host directory that is a symbolic link is recreated as the same link in the
        // tree; a real one is bound in; a missing one is skipped.
        for (const char* name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
            std::string host = std::string("/") + name;
            struct stat st;
            if (lstat(host.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                // readlink adds no terminating NUL, so n gives the target's length.
                ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
                ASSERT_GT(n, 0);
                tree.link(std::string(target, static_cast<size_t>(n)), name);
            } else if (S_ISDIR(st.st_mode)) {
                binds.push_back(name);
            }
        }
        binds.insert(binds.end(), {"usr", "proc", "dev"});
        // Each bound name needs an empty mount point in the tree.
        for (const std::string& dir : binds) tree.dir(dir, 0755);

        tree.file("etc/passwd",
                  "root:x:0:0:root:/root:/bin/bash\n"
                  "kuser:x:4244:4244::/:/bin/false\n"
                  "se;mi:x:4243:4243::/:/bin/false\n",
                  0644);
        tree.file("etc/group", "root:x:0:\nkgrp:x:4244:\nsemi:x:4243:\n", 0644);
        // Name lookups use only the passwd and group files, so inside the chroot names come from
        // the tree alone.
        tree.file("etc/nsswitch.conf", "passwd: files\ngroup: files\n", 0644);
        // The binaries are copied in because after the chroot only the tree is visible.
        tree.file("tool/modesnap", readFile(MODESNAP_BINARY), 0755);
        tree.file("tool/modeapply", readFile(MODEAPPLY_BINARY), 0755);
    }

    // Runs /tool/<name> inside the tree with its working directory at cwd;
    // returns the exit status and the standard error text.
    int runInTree(const std::string& name, const std::string& cwd, std::string* errText) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
        std::vector<std::string> command = kestrun::testing::emulated({"/tool/" + name});
        std::vector<char*> argv = kestrun::testing::execArgv(command);
        // Taken before fork so the child can tie its life to this process.
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            kestrun::testing::dieWithParent(parent);
            dup2(pipeFds[1], STDERR_FILENO);
            // childExec never returns: it either execs or exits 127 with a message on the pipe.
            childExec(argv.data(), cwd);
        }
        // The parent must drop its write end, or read would never see end of file.
        close(pipeFds[1]);
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
            errText->append(buffer, static_cast<size_t>(n));
        }
        close(pipeFds[0]);
        int status;
        // A failed fork is reported only here, after the pipe has drained; it and an abnormal end
        // both give -1.
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    [[noreturn]] void childExec(char* const* argv, const std::string& cwd) {
        // Everything mounted here vanishes with this process's namespace.
        if (unshare(CLONE_NEWNS) != 0) fail("unshare");
        // Private propagation keeps the binds below from showing up in the host's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
        for (const std::string& dir : binds) {
            std::string host = "/" + dir, inside = tree.path(dir);
            // A bind mount ignores MS_RDONLY when made, so a second remount with MS_RDONLY makes
            // each one read-only.
            if (mount(host.c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, inside.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                      nullptr) != 0) {
                fail(host.c_str());
            }
        }
        // After the chroot, cwd is resolved inside the tree, so "/d" is the tree's d.
        if (chroot(tree.root().c_str()) != 0) fail("chroot");
        if (chdir(cwd.c_str()) != 0) fail("chdir");
        execv(argv[0], argv);
        fail("exec");
    }

    // _exit skips atexit handlers and gtest's teardown, which belong to the parent; 127 marks a
    // harness failure.
    [[noreturn]] static void fail(const char* what) {
        dprintf(STDERR_FILENO, "test harness: %s: %s\n", what, strerror(errno));
        _exit(127);
    }

    struct stat statOf(const std::string& relative) const {
        return lstatOf(tree.path(relative));
    }

    TempTree tree;
    // Directory names bound from the host into the tree, in mount order.
    std::vector<std::string> binds;
};

TEST_F(ToolProcessTest, ModesnapRecordsTheTreeAsRoot) {
    tree.file("a", "text", 0644);
    ASSERT_EQ(chown(tree.path("a").c_str(), kUser, kUser), 0);
    tree.file("d/b", "", 0600);
    tree.file("d/x", "#!/bin/sh\n", 04755);
    tree.file("t/semi", "text", 0644);
    ASSERT_EQ(chown(tree.path("t/semi").c_str(), kSemi, 0), 0);
    // git runs on the host here, before any chroot, at the tree's real path.
    git(tree.root(), {"init", "-q"});
    git(tree.root(), {"add", "--", "a", "d/b", "d/x", "t/semi"});
    // As on the appliance: the work tree is "/", and modesnap is started
    // from another directory.
    git(tree.root(), {"config", "core.worktree", "/"});

    std::string errText;
    ASSERT_EQ(runInTree("modesnap", "/d", &errText), 0) << errText;
    // t still gets a line though t/semi is skipped; d/x's 04755 is recorded as 755.
    EXPECT_EQ(readFile(tree.path(".gitpermissions")),
              ".;directory;755;root:root\n"
              ".;directory;755;root:root\n"
              "a;regular file;644;kuser:kgrp\n"
              "d;directory;755;root:root\n"
              "d/b;regular empty file;600;root:root\n"
              "d/x;regular file;755;root:root\n"
              "t;directory;755;root:root\n");
    // Four tracked paths give Total: 5.
    EXPECT_EQ(messagesOf(errText),
              Lines({"skipping t/semi: user name 'se;mi' holds ':' or ';'", "Total: 5"}));
}

TEST_F(ToolProcessTest, ModeapplyRestoresTheTreeAsRoot) {
    tree.file("a", "text", 0600);
    tree.dir("d", 0700);
    tree.file("d/x", "#!/bin/sh\n", 04755);
    // The test expects the link's owner to change while etc/passwd keeps 644 and root, so the link
    // itself is changed, not its target.
    tree.link("/etc/passwd", "l");  // absolute: inside the tree, the tree's own file
    writeFile(tree.path(".gitpermissions"),
              ".;directory;755;root:root\n"
              ".;directory;755;root:root\n"
              "a;regular file;644;kuser:kgrp\n"
              "d;directory;750;root:root\n"
              "d/x;regular file;755;root:root\n"
              "l;symbolic link;777;kuser:kgrp\n");

    std::string errText;
    ASSERT_EQ(runInTree("modeapply", "/", &errText), 0) << errText;
    // The six record lines give Total: 6.
    EXPECT_EQ(messagesOf(errText), Lines({"Total: 6"}));
    struct stat a = statOf("a");
    EXPECT_EQ(a.st_mode & 07777, 0644u);
    EXPECT_EQ(a.st_uid, kUser);
    // kgrp's gid is 4244, the same number as kUser.
    EXPECT_EQ(a.st_gid, kUser);
    EXPECT_EQ(statOf("d").st_mode & 07777, 0750u);
    EXPECT_EQ(statOf("d/x").st_mode & 07777, 0755u);
    EXPECT_EQ(statOf("l").st_uid, kUser);
    struct stat passwd = statOf("etc/passwd");
    EXPECT_EQ(passwd.st_mode & 07777, 0644u);
    EXPECT_EQ(passwd.st_uid, 0u);
}

}  // namespace
}  // namespace kestrun::tooltest
