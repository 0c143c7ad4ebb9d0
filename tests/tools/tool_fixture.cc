/*
 * Builds the test helpers the tool tests share. TempTree makes a directory under /tmp, fills it
 * with files, directories and links whose parents it creates as needed, and removes it all when
 * destroyed. runProgram and git run external commands with their standard output captured through
 * a pipe. The file and name helpers report errors as gtest failures and return empty or zeroed
 * values instead of throwing. LogCapture keeps a tool's log in a memfd, which lines() reads back
 * through /proc and passes to messagesOf to check and strip each line's date prefix.
 */
#include "tests/tools/tool_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

extern "C" char** environ;

namespace kestrun::tooltest {

namespace {

// For "a/b/c" this makes root/a and root/a/b, never the last part; directories that already exist
// are accepted.
void makeParents(const std::string& root, const std::string& relative) {
    size_t at = 0;
    while ((at = relative.find('/', at)) != std::string::npos) {
        std::string dir = root + "/" + relative.substr(0, at);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            ADD_FAILURE() << "mkdir " << dir << ": " << strerror(errno);
        }
        ++at;
    }
}

// Errors from remove are ignored; returning 0 lets the walk go on.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    (void)::remove(path);
    return 0;
}

}  // namespace

TempTree::TempTree() {
    char pattern[] = "/tmp/kestrund-tools-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    root_ = made;
    // mkdtemp makes the directory with mode 700; it is widened to 755.
    chmod(root_.c_str(), 0755);
}

TempTree::~TempTree() {
    // FTW_DEPTH visits children before their directory, so each directory is empty when removed;
    // FTW_PHYS removes links without following them.
    if (!root_.empty()) nftw(root_.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void TempTree::file(const std::string& relative, const std::string& content, mode_t mode) const {
    makeParents(root_, relative);
    std::string full = path(relative);
    writeFile(full, content);
    // chmod sets the exact mode, special bits included, which writeFile's open with 0644 and the
    // umask cannot.
    if (chmod(full.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << full;
}

void TempTree::dir(const std::string& relative, mode_t mode) const {
    makeParents(root_, relative);
    std::string full = path(relative);
    // EEXIST is accepted and chmod still runs, so a directory that makeParents made earlier gets
    // the requested mode.
    if (mkdir(full.c_str(), mode) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << full;
    if (chmod(full.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << full;
}

void TempTree::link(const std::string& target, const std::string& relative) const {
    makeParents(root_, relative);
    std::string full = path(relative);
    if (symlink(target.c_str(), full.c_str()) != 0) ADD_FAILURE() << "symlink " << full;
}

int runProgram(const std::vector<std::string>& argv, const std::string& cwd, std::string* output) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child changes to cwd before the program starts; this action is a glibc extension.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // posix_spawnp needs non-const char*, so the arguments are copied.
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (std::string& arg : copies) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid;
    // posix_spawnp searches PATH and returns an error number rather than setting errno.
    int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the write end here lets read see end of file once the child closes stdout; the
    // spawned child's copy survives exec through the dup2.
    close(pipeFds[1]);
    std::string captured;
    if (err == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
            captured.append(buffer, static_cast<size_t>(n));
        }
    }
    close(pipeFds[0]);
    if (err != 0) return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    // output is written only when the program exited normally.
    if (output != nullptr) *output = captured;
    return WEXITSTATUS(status);
}

void git(const std::string& root, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", root};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int status = runProgram(argv, "/", &out);
    // ASSERT_EQ returns from git alone; the calling test goes on unless it checks for fatal
    // failures.
    ASSERT_EQ(status, 0) << "git " << args.at(0) << " failed: " << out;
}

std::string readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return {};
    }
    std::string content;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(n));
    close(fd);
    return content;
}

void writeFile(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return;
    }
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        ADD_FAILURE() << "write " << path;
    }
    close(fd);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct stat lstatOf(const std::string& path) {
    // Zero-initialized, so a failed lstat yields all-zero fields.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << path << ": " << strerror(errno);
    return st;
}

std::string userName(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "";
}

std::string groupName(gid_t gid) {
    struct group* gr = getgrgid(gid);
    return gr != nullptr ? gr->gr_name : "";
}

// Opening /proc/self/fd/N gives a new open file description starting at offset 0, so lines() reads
// everything logged however far the writes advanced this fd.
LogCapture::LogCapture() : fd_(memfd_create("tool-log", MFD_CLOEXEC)) {
    if (fd_ < 0) ADD_FAILURE() << "memfd_create: " << strerror(errno);
}

LogCapture::~LogCapture() {
    if (fd_ >= 0) close(fd_);
}

std::vector<std::string> LogCapture::lines() const {
    return messagesOf(readFile("/proc/self/fd/" + std::to_string(fd_)));
}

std::vector<std::string> messagesOf(const std::string& text) {
    // Matches a "YYYY/MM/DD HH:MM:SS " prefix at the start of a line.
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "log ends without a line feed";
            // A last line without a line feed is still taken, up to the end of the text.
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        std::smatch match;
        if (std::regex_search(line, match, prefix)) {
            messages.push_back(line.substr(static_cast<size_t>(match.length(0))));
        } else {
            ADD_FAILURE() << "log line without date and time: " << line;
            // The line is kept whole so the test's comparison shows it.
            messages.push_back(line);
        }
        start = end + 1;
    }
    return messages;
}

}  // namespace kestrun::tooltest
