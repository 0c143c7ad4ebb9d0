/*
 * Turns the stored device password and the script's run into a bind decision. splitDevicePassword
 * cuts the text, buildAuthorizationCommand adds the password as the last substitution word, and
 * authorizationOutcome maps the wait status. Exit codes 0, 1, 2 and 3 give unauthorized, go on,
 * password required and unknown; any other exit, a signal or a failed start gives BIND_ERROR.
 */
#include "devices/client_authorization.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "devices/bind_reply.h"

namespace kestrun {

DevicePasswordParts splitDevicePassword(const char* text, size_t size) {
    size_t n = strnlen(text, size);
    DevicePasswordParts parts;
    // A 40-character text gives a 32-character password and an 8-character client id. A text of 32
    // characters or fewer leaves the client id empty.
    parts.password.assign(text, n < 32 ? n : 32);
    if (n > 32) parts.clientId.assign(text + 32, n - 32 < 63 ? n - 32 : 63);
    return parts;
}

ShellCommand buildAuthorizationCommand(std::string_view text, std::span<const ShellWord> words,
                                       std::string_view password) {
    std::vector<ShellWord> all(words.begin(), words.end());
    all.push_back({"$PASSWORD$", password, true});
    return substituteShellWords(text, all);
}

int authorizationOutcome(int runResult, int waitStatus) {
    // runResult carries -errno, so it is negated for the message.
    if (runResult < 0) {
        logError("Error %d starting client authorization, %s", -runResult, strerror(-runResult));
        return BIND_ERROR;
    }
    if (WIFSIGNALED(waitStatus)) {
        int err = errno;
        logError("Error %d unhandled signal %d:%d running client authorization, %s", err,
                 waitStatus & 0xff, WTERMSIG(waitStatus), strerror(err));
        return BIND_ERROR;
    }
    if (!WIFEXITED(waitStatus)) {
        int err = errno;
        logError("Error %d running client authorization, %s", err, strerror(err));
        return BIND_ERROR;
    }
    switch (WEXITSTATUS(waitStatus)) {
        case 0:
            return BIND_UNAUTHORIZED;
        case 1:
            return kAuthorizationGoOn;
        case 2:
            return BIND_PASSWORD_REQUIRED;
        case 3:
            return BIND_UNKNOWN;
        default:
            logError("Unknown return value %d from clientAuthorization", WEXITSTATUS(waitStatus));
            return BIND_ERROR;
    }
}

}  // namespace kestrun
