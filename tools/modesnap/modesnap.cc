/*
 * Writes a permission record for a root: git lists the tracked paths, pathsToRecord adds their
 * parents and sorts them, and lineFor turns each path into a "path;type;mode;user:group" line.
 * Lines go through a PendingRecord, which buffers them in a temporary file beside the old record.
 * After the last line, commit syncs that file and renames it over the record; any earlier fatal
 * error leaves the temporary file to the destructor, which removes it. uid and gid names are
 * cached in Snapshot for the whole run.
 */
#include "tools/modesnap/modesnap.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/common/errno_text.h"
#include "tools/modesnap/shell_capture.h"

namespace kestrun::modesnap {

namespace {

using tools::errnoText;

// Buffered bytes at which append writes out: 65536.
constexpr size_t kFlushSize = 1 << 16;

// "/" stays "/", any other root gets exactly one trailing "/".
std::string rootPrefix(const std::string& root) {
    std::string prefix = root;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix.push_back('/');
    return prefix;
}

// The git directory goes through the shell; quote it unless it is plain.
std::string shellWord(const std::string& text) {
    // Example: "/srv/my repo/.git" becomes '/srv/my repo/.git', and a quote inside becomes '\''.
    // Empty text is quoted as ''.
    bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '.' || c == '_' || c == '-';
    });
    if (plain && !text.empty()) return text;
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// A path in a log line: a line feed would split the message.
std::string printable(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Splits git's NUL-terminated list, keeping empty entries, adds each entry's
// immediate parent once, and sorts bytewise.
std::vector<std::string> pathsToRecord(std::string_view gitOutput, size_t* entryCount) {
    std::vector<std::string> paths;
    std::unordered_set<std::string> parents;
    size_t entries = 0;
    size_t start = 0;
    // Trace "a/b\0c\0": pieces "a/b" (adds parent "a"), "c" (adds "."), then the empty piece after
    // the last NUL (its "." is already there). Sorted: "", ".", "a", "a/b", "c".
    for (;;) {
        size_t end = gitOutput.find('\0', start);
        std::string_view entry = gitOutput.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        ++entries;
        paths.emplace_back(entry);
        size_t slash = entry.rfind('/');
        std::string parent = slash == std::string_view::npos ? std::string(".")
                                                             : std::string(entry.substr(0, slash));
        // Only the immediate parent is added: "a/b/c" adds "a/b" but not "a".
        if (parents.insert(parent).second) paths.push_back(std::move(parent));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // std::string compares as unsigned bytes.
    std::sort(paths.begin(), paths.end());
    *entryCount = entries;
    return paths;
}

// Calls a getpwuid_r-style function, doubling a 1024-byte buffer on ERANGE up to 1048576 bytes. An
// error and an unknown id both return 0, with no message.
template <typename Entry, typename Lookup>
int lookupName(Lookup lookup, std::string* name) {
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry;
        Entry* result = nullptr;
        int err = lookup(&entry, buffer.data(), buffer.size(), &result);
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || result == nullptr) return 0;
        if constexpr (std::is_same_v<Entry, struct passwd>) {
            *name = result->pw_name;
        } else {
            *name = result->gr_name;
        }
        return 1;
    }
}

// The record file under construction, beside the old one; removed unless
// renamed over it.
class PendingRecord {
  public:
    PendingRecord(std::string tempPath, std::string recordPath)
        : tempPath_(std::move(tempPath)), recordPath_(std::move(recordPath)) {}
    ~PendingRecord() {
        if (fd_ >= 0) ::close(fd_);
        if (created_) ::unlink(tempPath_.c_str());
    }
    PendingRecord(const PendingRecord&) = delete;
    PendingRecord& operator=(const PendingRecord&) = delete;

    // Creates the temporary file. An existing record's mode and owner carry
    // over, as they would if it were rewritten in place.
    int create(std::string* errorText) {
        // Removes a temporary file left by an earlier run, so the O_EXCL open below can succeed.
        if (::unlink(tempPath_.c_str()) != 0 && errno != ENOENT) {
            *errorText = errnoText("unlink", tempPath_, errno);
            return 0;
        }
        // O_EXCL with O_NOFOLLOW never reuses an existing file or follows a link at the temporary
        // path. 0666 is reduced by the umask.
        fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            *errorText = errnoText("open", tempPath_, errno);
            return 0;
        }
        created_ = true;
        struct stat old;
        // Copied only from a regular file; with no old record, the new file keeps its default mode
        // and owner.
        if (::lstat(recordPath_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
            // Owner first: a chown clears set-user-id and set-group-id.
            if (::fchown(fd_, old.st_uid, old.st_gid) != 0) {
                *errorText = errnoText("chown", tempPath_, errno);
                return 0;
            }
            if (::fchmod(fd_, old.st_mode & 07777) != 0) {
                *errorText = errnoText("chmod", tempPath_, errno);
                return 0;
            }
        }
        return 1;
    }

    int append(std::string_view text, std::string* errorText) {
        buffer_.append(text);
        return buffer_.size() >= kFlushSize ? flush(errorText) : 1;
    }

    int flush(std::string* errorText) {
        size_t done = 0;
        while (done < buffer_.size()) {
            // Loops over short writes and EINTR until the whole buffer is written.
            ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *errorText = errnoText("write", tempPath_, errno);
                return 0;
            }
            done += static_cast<size_t>(n);
        }
        buffer_.clear();
        return 1;
    }

    // Writes out, syncs and closes the new record, then puts it in place.
    int commit(std::string* errorText) {
        if (!flush(errorText)) return 0;
        if (::fsync(fd_) != 0) {
            *errorText = errnoText("fsync", tempPath_, errno);
            return 0;
        }
        // fd_ is cleared before close, so the destructor never closes it a second time, even when
        // close fails.
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            *errorText = errnoText("close", tempPath_, errno);
            return 0;
        }
        // The rename replaces the old record in one step, so readers see either the old file or
        // the complete new one.
        if (::rename(tempPath_.c_str(), recordPath_.c_str()) != 0) {
            *errorText = errnoText("rename", tempPath_, errno);
            return 0;
        }
        // From here on, the destructor leaves the renamed file in place.
        created_ = false;
        return 1;
    }

  private:
    std::string tempPath_;
    std::string recordPath_;
    std::string buffer_;
    int fd_ = -1;
    bool created_ = false;
};

class Snapshot {
  public:
    Snapshot(const std::string& root, Logger& log) : prefix_(rootPrefix(root)), log_(log) {}

    int run() {
        // Created before git runs, so a root where the record cannot be written fails before git
        // is started.
        PendingRecord record(prefix_ + ".gitpermissions.tmp", prefix_ + ".gitpermissions");
        std::string error;
        if (!record.create(&error)) {
            log_.log(error);
            return 1;
        }

        // The working directory is the root: with core.worktree set, git
        // lists paths relative to the caller's directory.
        std::string command = "git --git-dir=" + shellWord(prefix_ + ".git") + " ls-files -z";
        std::string output;
        if (!runShellCapture(prefix_, command, &output, &error)) {
            log_.log(command + ": " + error);
            return 1;
        }

        size_t entries = 0;
        std::vector<std::string> paths = pathsToRecord(output, &entries);
        for (const std::string& path : paths) {
            std::string line;
            // A path that gets no line is skipped; a write error ends the run, and the destructor
            // removes the temporary file.
            if (!lineFor(path, &line)) continue;
            if (!record.append(line, &error)) {
                log_.log(error);
                return 1;
            }
        }
        log_.logf("Total: %zu", entries);
        if (!record.commit(&error)) {
            log_.log(error);
            return 1;
        }
        return 0;
    }

  private:
    // 1 with the record line of path, 0 when the path gets no line.
    int lineFor(const std::string& path, std::string* line) {
        // No escaping in the format: such a line would read back as another path.
        if (path.find_first_of("\n;") != std::string::npos) {
            log_.log("skipping " + printable(path) + ": the path holds a line feed or ';'");
            return 0;
        }
        std::string full = prefix_ + path;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0) {
            log_.log(errnoText("lstat", printable(full), errno));
            return 0;
        }
        // Anything that is neither a directory nor a regular file is recorded with this type,
        // which modeapply never chmods.
        const char* type = "symbolic link";
        if (S_ISDIR(st.st_mode)) {
            type = "directory";
        } else if (S_ISREG(st.st_mode)) {
            type = st.st_size != 0 ? "regular file" : "regular empty file";
        }
        const std::string* user = userName(st.st_uid);
        const std::string* group = groupName(st.st_gid);
        // A uid or gid with no name drops the path without a message.
        if (user == nullptr || group == nullptr) return 0;
        if (!recordable(path, "user", *user) || !recordable(path, "group", *group)) return 0;

        // Only the nine bits are printed, without a leading zero: 0644 gives "644", 0 gives "0".
        char mode[16];
        (void)snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
        *line = path.empty() ? std::string(".") : path;
        *line += ';';
        *line += type;
        *line += ';';
        *line += mode;
        *line += ';';
        *line += *user;
        *line += ':';
        *line += *group;
        *line += '\n';
        return 1;
    }

    // ':', ';' or a line feed in a name would break modeapply's split of the line.
    int recordable(const std::string& path, const char* kind, const std::string& name) {
        if (name.find_first_of(":;\n") == std::string::npos) return 1;
        log_.logf("skipping %s: %s name '%s' holds ':' or ';'", printable(path).c_str(), kind,
                  printable(name).c_str());
        return 0;
    }

    // Failed lookups are not cached.
    const std::string* userName(uid_t uid) {
        auto it = unames_.find(uid);
        if (it != unames_.end()) return &it->second;
        std::string name;
        auto lookup = [uid](struct passwd* e, char* buf, size_t len, struct passwd** r) {
            return getpwuid_r(uid, e, buf, len, r);
        };
        if (!lookupName<struct passwd>(lookup, &name)) return nullptr;
        return &unames_.emplace(uid, std::move(name)).first->second;
    }

    const std::string* groupName(gid_t gid) {
        auto it = gnames_.find(gid);
        if (it != gnames_.end()) return &it->second;
        std::string name;
        auto lookup = [gid](struct group* e, char* buf, size_t len, struct group** r) {
            return getgrgid_r(gid, e, buf, len, r);
        };
        if (!lookupName<struct group>(lookup, &name)) return nullptr;
        return &gnames_.emplace(gid, std::move(name)).first->second;
    }

    std::string prefix_;
    Logger& log_;
    std::unordered_map<uid_t, std::string> unames_;
    std::unordered_map<gid_t, std::string> gnames_;
};

}  // namespace

int runModesnap(const std::string& root, Logger& log) {
    Snapshot snapshot(root, log);
    return snapshot.run();
}

}  // namespace kestrun::modesnap
