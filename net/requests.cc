// Connection-level requests: hello, the fixed answers, server rename,
// forwarding between clients, and device passwords.
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/client_id_map.h"
#include "core/command_line.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/client_events.h"
#include "net/client_text.h"
#include "net/connection_list.h"
#include "net/detached_threads.h"
#include "net/dispatch.h"
#include "net/forward_ledger.h"
#include "net/network_requests.h"
#include "net/shell_command.h"

namespace kestrun {

namespace {

// The hello reply's payload size; the last byte written, r[723], is its final byte.
constexpr size_t kHelloReplyLength = 724;
// Covers the 128-byte name field at offset 0 and the 37-byte serial field at 128; bytes from 165
// on are not written by buildServerInfoMessage.
constexpr size_t kServerInfoLength = 192;
constexpr uint8_t kVersion[3] = {4, 7, 8};

// With no platform default the empty string is used, so getStringProperty always gets a valid C
// string as its default.
const char* defaultServerName() {
    const char* name = platformInfo().defaultServerName;
    return name != nullptr ? name : "";
}

std::string systemHostname() {
    // gethostname is given 254 of the 255 bytes, and byte 254 is zeroed after it, so a name the
    // call truncated without a terminator still ends there.
    char host[255] = {};
    if (gethostname(host, 254) != 0) {
        int err = errno;
        logError("Error %d calling gethostname, %s", err, strerror(err));
        return "";
    }
    host[254] = '\0';
    return host;
}

// The Hostname setting, or the system's host name while it is "$HOSTNAME$".
std::string hostnameSetting(size_t maxLength) {
    // The literal "$HOSTNAME$" is both the default and the marker that the system's name is
    // wanted; any other value is used as it stands, cut to maxLength.
    std::string host = getStringProperty("Hostname", "$HOSTNAME$").value_or("");
    if (host == "$HOSTNAME$") host = systemHostname();
    if (host.size() > maxLength) host.resize(maxLength);
    return host;
}

std::string serverName() {
    std::string name = getStringProperty("ServerName", defaultServerName()).value_or("");
    // Only one marker is replaced: a name holding both "$HOSTNAME$" and "$SERIAL$" keeps the
    // "$SERIAL$" text.
    if (name.find("$HOSTNAME$") != std::string::npos) {
        name = replaceAll(name, "$HOSTNAME$", hostnameSetting(254));
    } else if (name.find("$SERIAL$") != std::string::npos) {
        name = replaceAll(name, "$SERIAL$", serverSettings().serialNumber);
    }
    // Cut to 127 characters so the name and its terminator fit the 128-byte fields putText fills.
    if (name.size() > 127) name.resize(127);
    return name;
}

// Copies at most size - 1 bytes and always writes a terminator, so a 37-byte field holds up to 36
// characters of the serial number.
void putText(uint8_t* field, size_t size, const std::string& text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(field, text.data(), n);
    field[n] = 0;
}

// The connection's clientKey; its own key when it is gone.
uint64_t clientKeyOf(ConnectionList& connections, uint16_t connectionId) {
    // Starts from the key of the connection's source and is overwritten by the connection's own
    // clientKey when the connection is still in the list.
    uint64_t client = clientKey(connectionSource(connectionId));
    connections.withConnection(connectionId,
                               [&client](const Connection& c) { client = c.clientKey; });
    return client;
}

void copyField(char* dst, size_t size, const uint8_t* src, size_t srcSize) {
    // strnlen keeps the read within srcSize even when the field has no terminator; the result is
    // then clamped to size - 1 so dst ends with one.
    size_t n = strnlen(reinterpret_cast<const char*>(src), srcSize);
    if (n > size - 1) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

// A payload of at least 64 bytes carries the client id, at least 128 adds the host name at offset
// 64, and at least 131 the 3-byte version at 128; a shorter hello sets only what it covers and
// still gets the full reply.
void NetworkRequests::handleHelloRequest(uint16_t connectionId, const MessageHeader* m) {
    const uint8_t* p = messagePayload(m);
    if (m->payloadLength.get() >= 64) {
        char id[64];
        copyField(id, sizeof id, p, 64);
        // A mapped id replaces the received one; snprintf cuts it to 63 characters so the 64-byte
        // copy below stays terminated.
        if (auto mapped = mapClientId(id)) snprintf(id, sizeof id, "%s", mapped->c_str());
        connections_.withConnection(connectionId, [&](Connection& c) {
            MutexLock identity(&c.identityMu);
            memcpy(c.clientId, id, sizeof id);
        });
    }
    if (m->payloadLength.get() >= 128) {
        connections_.withConnection(connectionId, [&](Connection& c) {
            MutexLock identity(&c.identityMu);
            copyField(c.clientHostname, sizeof c.clientHostname, p + 64, 64);
            if (m->payloadLength.get() >= 131) memcpy(c.clientVersion, p + 128, 3);
        });
    }

    // Reply layout, by offset: 0 the value 8, 1 the server name (128 bytes), 129 the serial (37),
    // 168 the connection's uuid (16), 184 the three version bytes, 187 the remote admin flag, 188
    // the host name (256), 444 the interface name (255), 723 the kernel flag.
    MessagePtr reply(allocReply(m, MSG_HELLO_REPLY, kHelloReplyLength));
    uint8_t* r = messagePayload(reply.get());
    r[0] = 8;
    putText(r + 1, 128, serverName());
    putText(r + 129, 37, serverSettings().serialNumber);
    // If the connection is gone, the uuid and interface name fields keep whatever allocReply left
    // in them.
    connections_.withConnection(connectionId, [&](Connection& c) {
        memcpy(r + 168, c.uuid, 16);
        memcpy(r + 444, c.interfaceName, 255);
    });
    memcpy(r + 184, kVersion, 3);
    r[187] = serverSettings().remoteAdmin ? 1 : 0;
    putText(r + 188, 256, hostnameSetting(255));
    r[723] = platformInfo().kernelAtLeast315 ? 1 : 0;
    connections_.sendMessage(connectionId, std::move(reply));
}

void NetworkRequests::handleEchoRequest(uint16_t connectionId, const MessageHeader* m) {
    // The reply has an empty payload; the request's payload is not echoed back.
    connections_.sendMessage(connectionId, MessagePtr(allocReply(m, MSG_ECHO_REPLY, 0)));
}

void NetworkRequests::handleType10Request(uint16_t connectionId, const MessageHeader*) {
    // A new message with an empty payload rather than a reply built from m.
    connections_.sendMessage(connectionId, MessagePtr(allocMessage(MSG_TYPE_11, 0)));
}

void NetworkRequests::handleType33Request(uint16_t connectionId, const MessageHeader* m) {
    // A reply with a 12-byte payload that this handler does not fill.
    connections_.sendMessage(connectionId, MessagePtr(allocReply(m, MSG_TYPE_34, 12)));
}

void NetworkRequests::handleType68Request(uint16_t, const MessageHeader*) {}

MessagePtr buildTextMessage(const char* text) {
    size_t n = strlen(text);
    // The payload has one byte more than the text, and only the text is copied into it.
    MessagePtr m(allocMessage(MSG_TEXT, static_cast<uint32_t>(n + 1)));
    memcpy(messagePayload(m.get()), text, n);
    return m;
}

MessagePtr buildServerInfoMessage() {
    MessagePtr m(allocMessage(MSG_SERVER_INFO, kServerInfoLength));
    uint8_t* p = messagePayload(m.get());
    putText(p, 128, serverName());
    putText(p + 128, 37, serverSettings().serialNumber);
    return m;
}

void NetworkRequests::rename(const std::string& name) {
    // The new name is broadcast to every connection only when setProperty returns 1; any other
    // result leaves the clients unaware of a change.
    if (setProperty("ServerName", name.c_str()) != 1) return;
    connections_.broadcastMessage(buildServerInfoMessage());
}

void NetworkRequests::renameServerThread(uint16_t connectionId, const std::string& name) {
    // With no OnServerRename script the rename happens directly; with one, the script's exit
    // status decides.
    std::optional<std::string> script = getRawStringProperty("OnServerRename");
    if (!script) {
        rename(name);
        return;
    }
    ClientIdentity who = clientIdentity(connections_, connectionId);
    std::string id = std::to_string(connectionId);
    std::vector<ShellWord> words{
        {"$NEW_NAME$", name}, {"$CLIENT_ID$", who.clientId}, {"$CONNECTION_ID$", id}};
    // $CLIENT_IP$ is only substituted when the connection's address is known.
    if (who.ip[0] != '\0') words.push_back({"$CLIENT_IP$", who.ip});
    ShellCommand command = substituteShellWords(*script, words);

    int status = 0;
    int r = runShellCommand(command, &status, &renameScripts_);
    // The server is stopping.
    if (r == -ECANCELED) return;
    if (r < 0) {
        logError("Error %d starting onServerRename \"%s\", %s", -r, command.text.c_str(),
                 strerror(-r));
        return;
    }
    if (WIFSIGNALED(status)) {
        int err = errno;
        logError("Error %d (%s) unhandled signal %d:%d running onRenameServer", err, strerror(err),
                 (status >> 8) & 0xff, WTERMSIG(status));
        return;
    }
    // Exit status 1 accepts the rename and 2 refuses it with a text message to the asker; any
    // other status does nothing.
    if (WEXITSTATUS(status) == 1) {
        rename(name);
    } else if (WEXITSTATUS(status) == 2) {
        connections_.sendMessage(connectionId, buildTextMessage("INSUFFICIENT_PERMISSIONS_MSG"));
    }
}

void NetworkRequests::handleRenameServerRequest(uint16_t connectionId, const MessageHeader* m) {
    // The name is limited to 127 characters, the same length serverName cuts to.
    ClientText text = clientText(m, 127);
    if (!text.acceptable(false)) {
        logRepeatedWarning(connectionId,
                           "Warning, refusing server rename to \"%s\" from connection %u",
                           std::string(text.text).c_str(), connectionId);
        return;
    }
    std::string name(text.text);
    (void)scripts_.submit(
        clientKeyOf(connections_, connectionId),
        [this, connectionId, name] { renameServerThread(connectionId, name); }, nullptr);
}

void NetworkRequests::handleForwardToClientRequest(uint16_t connectionId, const MessageHeader* m) {
    static constexpr uint8_t kZeroUuid[16] = {};
    // A payload shorter than the 16-byte target uuid is ignored without a reply.
    if (m->payloadLength.get() < 16) return;
    const uint8_t* target = messagePayload(m);
    // The all-zero uuid is what every connection has when the generator
    // failed; it names nobody.
    if (memcmp(target, kZeroUuid, 16) == 0) return;
    // Copied before the list's lock is taken: a forward may be a large frame.
    // What the sender's client (its address) holds at the target counts, not
    // what this one connection does.
    ForwardLedger& ledger = connections_.forwardLedger();
    MessagePtr copy = ledger.copyToForward(clientKeyOf(connections_, connectionId), m);
    uint16_t targetId = 0;
    size_t waiting = 0;
    bool dropped = false;
    // Only the first connection whose uuid matches is the target; a uuid no connection has drops
    // the forward silently.
    connections_.withFirst(
        [target](const Connection& c) { return memcmp(c.uuid, target, 16) == 0; },
        [&](Connection& c) {
            if (!c.acceptsMessages) return;
            // To itself: the client's own bytes, as any reply it does not read.
            if (c.id == connectionId) {
                (void)c.queueTransmit(copy);
                return;
            }
            // Another's: counted against the sender's client, and never a
            // reason to remove the target.
            targetId = c.id;
            // When the ledger refuses, queueTransmit is never tried; with kKeep the target's own
            // bound refuses the copy rather than condemning the target.
            dropped = !ledger.admit(copy, c.id, &waiting) ||
                      !c.queueTransmit(copy, Connection::Overflow::kKeep);
        });
    // Not queued: released here, outside the list's lock.
    if (dropped) {
        logRepeatedWarning(connectionId,
                           "Warning, dropping a forward from connection %u to connection %u: "
                           "%zu bytes forwarded to it wait to be sent",
                           connectionId, targetId, waiting);
    }
}

void NetworkRequests::handleSetDevicePasswordRequest(uint16_t connectionId,
                                                     const MessageHeader* m) {
    // A password longer than 127 bytes is logged and not stored, but the reply below is still sent
    // in either case.
    if (m->payloadLength.get() > 127) {
        char address[16];
        snprintf(address, sizeof address, "%u", m->deviceAddress.get());
        logRepeated(LOG_ERR, connectionSource(connectionId),
                    "Password for device %s is too long, max %d chars", address, 127);
    } else {
        int stored = 0;
        bool open = connections_.withConnection(connectionId, [&](Connection& c) {
            MutexLock identity(&c.identityMu);
            stored = c.devicePasswords.set(m->deviceAddress.get(), messagePayload(m),
                                           m->payloadLength.get());
        });
        // A closed connection gives no warning; an open one whose store did not return 1 is told
        // the count of devices that already hold a password.
        if (open && stored != 1) {
            logRepeatedWarning(
                connectionId,
                "Warning, refusing password for device %u from connection %u: %zu devices "
                "hold one",
                m->deviceAddress.get(), connectionId, DevicePasswords::kMaxCount);
        }
    }
    MessagePtr reply(allocMessage(MSG_SET_DEVICE_PASSWORD_REPLY, 0));
    // The reply carries only the device address, so the client learns which device the request was
    // for but not whether the password was stored.
    reply->deviceAddress = m->deviceAddress;
    connections_.sendMessage(connectionId, std::move(reply));
}

void NetworkRequests::handleCustomEventRequest(uint16_t connectionId, const MessageHeader* m) {
    kestrun::handleCustomEventRequest(connectionId, m);
}

void NetworkRequests::registerHandlers(DispatchTable& table) {
    table.set<&NetworkRequests::handleHelloRequest>(MSG_HELLO, *this);
    // Echo and pong are registered through setNeverWaiting; every other request type here goes
    // through set.
    table.setNeverWaiting<&NetworkRequests::handleEchoRequest>(MSG_ECHO, *this);
    table.set<&NetworkRequests::handleType10Request>(MSG_TYPE_10, *this);
    table.setNeverWaiting<&NetworkRequests::handlePongRequest>(MSG_PONG, *this);
    table.set<&NetworkRequests::handleType33Request>(MSG_TYPE_33, *this);
    table.set<&NetworkRequests::handleRenameServerRequest>(MSG_RENAME_SERVER, *this);
    table.set<&NetworkRequests::handleForwardToClientRequest>(MSG_FORWARD_TO_CLIENT, *this);
    table.set<&NetworkRequests::handleCustomEventRequest>(MSG_CUSTOM_EVENT, *this);
    table.set<&NetworkRequests::handleAddReverseClientRequest>(MSG_ADD_REVERSE_CLIENT, *this);
    table.set<&NetworkRequests::handleRemoveReverseClientRequest>(MSG_REMOVE_REVERSE_CLIENT, *this);
    table.set<&NetworkRequests::handleGetReverseClientsRequest>(MSG_GET_REVERSE_CLIENTS, *this);
    table.set<&NetworkRequests::handleSetDevicePasswordRequest>(MSG_SET_DEVICE_PASSWORD, *this);
    table.set<&NetworkRequests::handleType68Request>(MSG_TYPE_68, *this);
}

}  // namespace kestrun
