/*
 * Reads the permission record under a root and sets each listed path's nine mode bits, owner and
 * group again, only where they differ. Applier::run opens the record and the root directory, then
 * feeds each line to applyLine. applyLine parses the line, calls resolve to reach the path through
 * descriptors that never follow a symbolic link, then calls doChmod and doChown on the result.
 * Failures on single lines are logged and the run goes on; only open, read and close failures end
 * it with status 1. Uid and gid lookups are cached for the run.
 */
#include "tools/modeapply/modeapply.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/common/errno_text.h"
#include "tools/modeapply/line_reader.h"

namespace kestrun::modeapply {

namespace {

using tools::errnoText;

// Move-only owner of one descriptor, where -1 means none. A move leaves the source at -1, so one
// descriptor is closed by at most one destructor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The descriptor already held is closed first; resolve relies on this when the next directory
    // replaces the current parent.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    // Hands the descriptor back without closing it, so the caller can check close's result (run
    // does).
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// Keeps empty pieces and returns at least one: "a;;b" gives "a","","b"; "a;" gives "a",""; ""
// gives a single empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Octal text that must fit a signed 32-bit value; digits only, no sign.
int parseMode(const std::string& text, unsigned long* mode, std::string* errorText) {
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') {
            *errorText = "parsing \"" + text + "\": invalid syntax";
            return 0;
        }
        // Range is checked after every digit, so the value is rejected before it can grow past
        // 0x7fffffff. "0755" gives 0, 7, 61, 493.
        value = value * 8 + static_cast<unsigned long>(c - '0');
        if (value > 0x7fffffffUL) {
            *errorText = "parsing \"" + text + "\": value out of range";
            return 0;
        }
    }
    *mode = value;
    return 1;
}

// Calls a getpwnam_r-style function, doubling the scratch buffer from 1024 bytes on each ERANGE.
// Once the buffer is 1048576 bytes, a further ERANGE is reported through strerror. An err of 0
// with no result means the name is unknown.
template <typename Entry, typename Lookup>
int lookupId(Lookup lookup, unsigned* id, std::string* errorText, const char* kind,
             const std::string& name) {
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry;
        Entry* result = nullptr;
        int err = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0) {
            *errorText = strerror(err);
            return 0;
        }
        if (result == nullptr) {
            *errorText = std::string("unknown ") + kind + " " + name;
            return 0;
        }
        if constexpr (std::is_same_v<Entry, struct passwd>) {
            *id = result->pw_uid;
        } else {
            *id = result->gr_gid;
        }
        return 1;
    }
}

// Where one recorded path is changed: name relative to dir, or the root
// itself when name is empty.
struct Target {
    Fd parent;  // owned when the path lies below the root's top level
    // Either the root descriptor or parent's; this field never owns it.
    int dir = -1;
    std::string name;
    // Status of the last component, read without following links; doChmod and doChown compare
    // against it to skip paths that already match.
    struct stat st {};
};

class Applier {
  public:
    Applier(const std::string& root, Logger& log) : root_(root), prefix_(root), log_(log) {
        // "/" stays "/", any other root gets exactly one trailing "/".
        while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
        prefix_.push_back('/');
    }

    int run() {
        std::string recordPath = prefix_ + ".gitpermissions";
        Fd record(::open(recordPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (record.get() < 0) {
            log_.log(errnoText("open", recordPath, errno));
            return 1;
        }
        rootFd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (rootFd_.get() < 0) {
            log_.log(errnoText("open", root_, errno));
            return 1;
        }

        LineReader reader(record.get());
        unsigned lineCount = 0;
        for (;;) {
            std::string_view line;
            int r = reader.next(&line);
            if (r == 0) break;
            // lineCount has not counted this line yet, so lineCount + 1 is the overlong line's
            // number.
            if (r == LineReader::kLineTooLong) {
                log_.logf("read %s: line %u is longer than %zu bytes", recordPath.c_str(),
                          lineCount + 1, LineReader::kMaxLine);
                return 1;
            }
            if (r < 0) {
                // next reports read errors as a negative errno, so -r recovers it.
                log_.log(errnoText("read", recordPath, -r));
                return 1;
            }
            // Malformed lines are counted too, and Total reports this count.
            ++lineCount;
            applyLine(line, lineCount);
        }
        log_.logf("Total: %u", lineCount);
        // Without release, the destructor would close the record and ignore a close error.
        if (::close(record.release()) != 0) {
            log_.log(errnoText("close", recordPath, errno));
            return 1;
        }
        return 0;
    }

  private:
    // Example: "usr/bin/ls;regular file;755;root:root" splits into four fields, the owner into
    // "root","root", and the mode text becomes "0755". Fields and colons beyond these are ignored.
    // Each failure logs the path and then the reason, and ends work on this line only.
    void applyLine(std::string_view line, unsigned lineNumber) {
        std::vector<std::string_view> fields = split(line, ';');
        std::vector<std::string_view> owner;
        if (fields.size() >= 4) owner = split(fields[3], ':');
        // A NUL byte would cut the path short and name another file.
        if (owner.size() < 2 || line.find('\0') != std::string_view::npos) {
            log_.logf("line %u: not a path;type;mode;user:group record", lineNumber);
            return;
        }
        // Used only in messages; every change goes through resolve's descriptors.
        std::string path = prefix_ + std::string(fields[0]);
        std::string type(fields[1]);

        Target target;
        std::string error;
        int found = resolve(fields[0], path, &target, &error);
        if (found <= 0) {
            log_.log(path);
            log_.log((found == 0 ? " - failed to lstat: " : " - skipped: ") + error);
            return;
        }
        // Acting here would change the link where a file or directory was recorded.
        if (S_ISLNK(target.st.st_mode) && type != "symbolic link") {
            log_.log(path);
            log_.log(" - skipped: " + path + " is a symbolic link");
            return;
        }
        // chmod runs first; if it fails, the owner is left as it is.
        if (!doChmod(target, path, type, "0" + std::string(fields[2]), &error)) {
            log_.log(path);
            log_.log(" - " + error);
            return;
        }
        if (!doChown(target, path, std::string(owner[0]), std::string(owner[1]), &error)) {
            log_.log(path);
            log_.log(" - " + error);
        }
    }

    // Walks the recorded path from the root one component at a time, never
    // through a symbolic link, and reads the last component's status without
    // following it. 1: found; 0: a component is missing or unreadable (the
    // lstat error in *errorText); -1: a component is a symbolic link (its
    // path in *errorText).
    int resolve(std::string_view relative, const std::string& path, Target* target,
                std::string* errorText) {
        std::vector<std::string_view> components;
        for (std::string_view part : split(relative, '/')) {
            if (!part.empty() && part != ".") components.push_back(part);
        }
        target->dir = rootFd_.get();
        std::string walked = prefix_;
        // Every component but the last must be a real directory. For "usr/bin/ls" it opens "usr",
        // then "bin" relative to "usr", and leaves "ls" to fstatat.
        for (size_t i = 0; i + 1 < components.size(); ++i) {
            std::string component(components[i]);
            walked += component;
            // O_PATH with O_NOFOLLOW opens a symbolic link itself rather than its target, so the
            // fstat below sees S_ISLNK.
            Fd next(::openat(target->dir, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st;
            if (next.get() < 0 || ::fstat(next.get(), &st) != 0) {
                *errorText = errnoText("lstat", path, errno);
                return 0;
            }
            if (S_ISLNK(st.st_mode)) {
                *errorText = walked + " is a symbolic link";
                return -1;
            }
            if (!S_ISDIR(st.st_mode)) {
                *errorText = errnoText("lstat", path, ENOTDIR);
                return 0;
            }
            // Only the innermost directory stays open; the move closes the previous one.
            target->parent = std::move(next);
            target->dir = target->parent.get();
            walked += '/';
        }
        int r;
        // "", "." and "./" all leave no components, so the root itself is statted and name stays
        // empty.
        if (components.empty()) {
            r = ::fstat(target->dir, &target->st);
        } else {
            target->name = std::string(components.back());
            r = ::fstatat(target->dir, target->name.c_str(), &target->st, AT_SYMLINK_NOFOLLOW);
        }
        if (r != 0) {
            *errorText = errnoText("lstat", path, errno);
            return 0;
        }
        return 1;
    }

    int doChmod(const Target& target, const std::string& path, const std::string& type,
                const std::string& modeText, std::string* errorText) {
        // Links, device nodes, pipes and sockets are all recorded this way.
        if (type == "symbolic link") return 1;
        unsigned long mode;
        std::string parseError;
        if (!parseMode(modeText, &mode, &parseError)) {
            *errorText = "failed to parse mode: " + parseError;
            return 0;
        }
        // Bits above the nine are dropped: a recorded "4755" becomes 0755 here.
        const mode_t bits = static_cast<mode_t>(mode & 0777);
        const mode_t current = target.st.st_mode;
        // Only a regular file with no special bits and matching bits skips the call; directories
        // and other types are always changed. Example: st_mode 0100644 with record 644 skips;
        // 0104755 with 755 is changed, which clears set-user-id.
        if (S_ISREG(current) && (current & 07000) == 0 && (current & 0777) == bits) return 1;
        // Setting only the nine bits also clears set-user-id, set-group-id
        // and sticky, which the record does not hold.
        int r = target.name.empty()
                    ? ::fchmod(target.dir, bits)
                    : ::fchmodat(target.dir, target.name.c_str(), bits, AT_SYMLINK_NOFOLLOW);
        if (r != 0) {
            *errorText = "failed to chmod: " + errnoText("chmod", path, errno);
            return 0;
        }
        return 1;
    }

    int doChown(const Target& target, const std::string& path, const std::string& user,
                const std::string& group, std::string* errorText) {
        uid_t uid;
        gid_t gid;
        std::string lookupError;
        // The user is resolved first; if that fails, the group is not looked up.
        if (!userId(user, &uid, &lookupError)) {
            *errorText = "failed to lookup user '" + user + "': " + lookupError;
            return 0;
        }
        if (!groupId(group, &gid, &lookupError)) {
            log_.log(path);
            *errorText = "failed to lookup group '" + group + "': " + lookupError;
            return 0;
        }
        // The call is made only when the uid or the gid differs.
        if (uid == target.st.st_uid && gid == target.st.st_gid) return 1;
        int r = target.name.empty()
                    ? ::fchown(target.dir, uid, gid)
                    : ::fchownat(target.dir, target.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
        if (r != 0) {
            *errorText = "failed to chown: " + errnoText("lchown", path, errno);
            return 0;
        }
        return 1;
    }

    // Failed lookups are not cached: the next line asks again.
    int userId(const std::string& name, uid_t* uid, std::string* errorText) {
        auto it = uids_.find(name);
        if (it != uids_.end()) {
            *uid = it->second;
            return 1;
        }
        unsigned id;
        if (!lookupId<struct passwd>(getpwnam_r, &id, errorText, "user", name)) return 0;
        uids_.emplace(name, id);
        *uid = id;
        return 1;
    }

    int groupId(const std::string& name, gid_t* gid, std::string* errorText) {
        auto it = gids_.find(name);
        if (it != gids_.end()) {
            *gid = it->second;
            return 1;
        }
        unsigned id;
        if (!lookupId<struct group>(getgrnam_r, &id, errorText, "group", name)) return 0;
        gids_.emplace(name, id);
        *gid = id;
        return 1;
    }

    std::string root_;
    std::string prefix_;
    Logger& log_;
    Fd rootFd_;
    // Name-to-id caches filled by userId and groupId, kept for the whole run.
    std::unordered_map<std::string, uid_t> uids_;
    std::unordered_map<std::string, gid_t> gids_;
};

}  // namespace

int runModeapply(const std::string& root, Logger& log) {
    Applier applier(root, log);
    return applier.run();
}

}  // namespace kestrun::modeapply
