/*
 * Runs the shell scripts tied to client events. runClientEventScript gathers a connection's client
 * id, peer address and gate scripts through the connection list, substitutes them into the
 * command, runs it on the calling thread and turns the exit status into allow (1) or refuse (0).
 * The connect and disconnect starters copy their texts and submit the script to the thread pool
 * under the client's key, where runNotification runs it and only logs the outcome.
 */
#include "net/client_events.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "core/thread_group.h"
#include "net/connection_list.h"
#include "net/shell_command.h"

namespace kestrun {

ClientIdentity clientIdentity(ConnectionList& connections, uint16_t connectionId) {
    ClientIdentity who;
    sockaddr_storage peer = {};
    connections.withConnection(connectionId, [&](Connection& c) {
        MutexLock identity(&c.identityMu);
        memcpy(who.clientId, c.clientId, sizeof who.clientId);
        // The id is copied whole, so the last byte is forced to NUL: a client id filling all 64
        // bytes still ends as a C string of 63 characters.
        who.clientId[sizeof who.clientId - 1] = '\0';
        peer = c.peerAddress;
    });
    // The peer is copied under the identity lock and turned into text only after the lambda,
    // outside that lock; a failed conversion leaves ip empty.
    if (sockaddrToText(reinterpret_cast<const sockaddr*>(&peer), who.ip, sizeof who.ip) == nullptr)
        who.ip[0] = '\0';
    return who;
}

std::shared_ptr<GateScripts> connectionGateScripts(ConnectionList& connections,
                                                   uint16_t connectionId) {
    std::shared_ptr<GateScripts> gates;
    // Copying the shared pointer keeps the gates alive while the script runs, even if the
    // connection is dropped meanwhile.
    connections.withConnection(connectionId, [&gates](Connection& c) { gates = c.gateScripts; });
    return gates;
}

int runClientEventScript(ConnectionList& connections, const char* eventName,
                         const std::string& command, uint16_t connectionId) {
    ClientIdentity who = clientIdentity(connections, connectionId);
    std::vector<ShellWord> words{{"$CLIENT_ID$", who.clientId}};
    // $CLIENT_IP$ is offered only when the address had text.
    if (who.ip[0] != '\0') words.push_back({"$CLIENT_IP$", who.ip});
    ShellCommand built = substituteShellWords(command, words);

    std::shared_ptr<GateScripts> gates = connectionGateScripts(connections, connectionId);
    int status = 0;
    // Passing the gates ties the run to the connection; -ECANCELED below is how its removal shows.
    int r = runShellCommand(built, &status, gates.get());
    // The client is being removed: nobody is left to answer.
    if (r == -ECANCELED) return 0;
    if (r < 0) {
        logRepeated(LOG_ERR, connectionSource(connectionId), "Error %d starting %s, %s", -r,
                    eventName, strerror(-r));
        return 0;
    }
    if (WIFSIGNALED(status)) {
        int err = errno;
        logRepeated(LOG_ERR, connectionSource(connectionId),
                    "Error %d unhandled signal %d:%d running %s, %s", err, (status >> 8) & 0xff,
                    WTERMSIG(status), eventName, strerror(err));
        return 0;
    }
    int code = WEXITSTATUS(status);
    // Only exit status 1 allows; 0 refuses silently, and any other code, such as 2, refuses and is
    // logged.
    if (code == 1) return 1;
    if (code != 0) {
        logRepeated(LOG_ERR, connectionSource(connectionId), "Unknown return value %d from %s",
                    code, eventName);
    }
    return 0;
}

namespace {

void runNotification(const char* event, const ShellCommand& command) {
    int status = 0;
    int r = runShellCommand(command, &status);
    if (r < 0) {
        logError("Error %d starting \"%s\", %s", -r, command.text.c_str(), strerror(-r));
        return;
    }
    // Logged only once the script has started; its exit code is not examined, only a death by
    // signal.
    logInfo("%s '%s'", event, command.text.c_str());
    if (WIFSIGNALED(status)) {
        int err = errno;
        logError("Error %d running \"%s\", %s", err, command.text.c_str(), strerror(err));
    }
}

}  // namespace

void startClientConnectScript(ThreadGroup& pool, uint64_t client, const char* addressText,
                              uint16_t connectionId, const std::string& command) {
    // Copied now because the work runs later on the pool, when addressText may no longer be valid.
    std::string address = addressText;
    std::string id = std::to_string(connectionId);
    (void)pool.submit(
        client,
        [address, id, cmd = command] {
            // Each value is offered under two names, so scripts using either name get the same
            // address and id.
            ShellWord words[] = {{"$ADDRESS$", address},
                                 {"$CLIENT_IP$", address},
                                 {"$ID$", id},
                                 {"$CONNECTION_ID$", id}};
            runNotification("onClientConnect", substituteShellWords(cmd, words));
        },
        nullptr);
}

void startClientDisconnectScript(ThreadGroup& pool, uint64_t client, uint16_t connectionId,
                                 const char* reason, const std::string& command,
                                 const char* clientId, const char* addressText) {
    std::string why = reason;
    // strnlen bounds the read to the 64 bytes of a ClientIdentity id, so an unterminated id is cut
    // there rather than read past.
    std::string clientText(clientId, strnlen(clientId, 64));
    std::string address = addressText;
    std::string id = std::to_string(connectionId);
    (void)pool.submit(
        client,
        [why, cmd = command, clientText = std::move(clientText), address, id] {
            ShellWord words[] = {{"$REASON$", why},
                                 {"$CLIENT_IP$", address},
                                 {"$CLIENT_ID$", clientText},
                                 {"$ID$", id},
                                 {"$CONNECTION_ID$", id}};
            runNotification("onClientDisconnect", substituteShellWords(cmd, words));
        },
        nullptr);
}

}  // namespace kestrun
