#include "devices/client_authorization.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "net/shell_command.h"

extern char** environ;

namespace kestrun {

namespace {

// Stands in for the reference while the other words are quoted: letters
// only, so every quoting context writes it as is (inside single quotes,
// or bare within a "${...}" default).
constexpr std::string_view kSentinel = "KESTRUNDPASSWORDREFERENCE";

std::string sentinelFor(std::string_view text) {
    std::string s(kSentinel);
    while (text.find(s) != std::string_view::npos) s += 'X';
    return s;
}

}  // namespace

DevicePasswordParts splitDevicePassword(const char* text, size_t size) {
    size_t n = strnlen(text, size);
    DevicePasswordParts parts;
    parts.password.assign(text, n < 32 ? n : 32);
    if (n > 32) parts.clientId.assign(text + 32, n - 32 < 63 ? n - 32 : 63);
    return parts;
}

std::string buildAuthorizationCommand(std::string_view text, std::span<const ShellWord> words) {
    std::string sentinel = sentinelFor(text);
    std::vector<ShellWord> all(words.begin(), words.end());
    all.push_back({"$PASSWORD$", sentinel});
    std::string command = substituteShellWords(text, all);
    // Where the sentinel came out single-quoted, the quotes become double
    // ones around the reference; a bare one sits inside "${...}" already.
    std::string reference = std::string("${") + kPasswordVariable + "}";
    command = replaceAll(command, "'" + sentinel + "'", "\"" + reference + "\"");
    return replaceAll(command, sentinel, reference);
}

int runAuthorizationCommand(const std::string& command, const std::string& password,
                            int* waitStatus) {
    std::string entry = std::string(kPasswordVariable) + "=" + password;
    std::vector<char*> envp;
    size_t prefix = strlen(kPasswordVariable) + 1;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // An inherited variable of that name must not stand in for the
        // client's password.
        if (strncmp(*e, entry.c_str(), prefix) != 0) envp.push_back(*e);
    }
    envp.push_back(entry.data());
    envp.push_back(nullptr);

    int result = runShellCommand(command, waitStatus, envp.data());
    // Wipe the copy the server made.
    explicit_bzero(entry.data(), entry.size());
    return result;
}

int authorizationOutcome(int runResult, int waitStatus) {
    if (runResult < 0) {
        logError("Error %d starting client authorization, %s", -runResult, strerror(-runResult));
        return -1;
    }
    if (WIFSIGNALED(waitStatus)) {
        int err = errno;
        logError("Error %d unhandled signal %d:%d running client authorization, %s", err,
                 waitStatus & 0xff, WTERMSIG(waitStatus), strerror(err));
        return -1;
    }
    if (!WIFEXITED(waitStatus)) {
        int err = errno;
        logError("Error %d running client authorization, %s", err, strerror(err));
        return -1;
    }
    switch (WEXITSTATUS(waitStatus)) {
        case 0:
            return -4;
        case 1:
            return kAuthorizationGoOn;
        case 2:
            return -7;
        case 3:
            return -8;
        default:
            logError("Unknown return value %d from clientAuthorization", WEXITSTATUS(waitStatus));
            return -1;
    }
}

}  // namespace kestrun
