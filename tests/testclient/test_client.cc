/*
 * Speaks the server's framed protocol as a test client over one of three channels: a TCP socket,
 * an in-process TLS stream, or a socketpair to a spawned openssl or python TLS bridge. frame()
 * builds outgoing messages by putting a message header and payload behind an 8-byte size header,
 * optionally compressing them with LZ4. Incoming frames pass through readExact and readFrame.
 * read, waitFor, waitClosed and keepAlive share backlog_, a queue of frames read but not yet
 * wanted, so a message skipped while waiting for another is still handed out later. PingAnswerer
 * runs keepAlive on its own thread.
 */
#include "tests/testclient/test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "net/frame.h"
#include "tests/support/temp_dir.h"
#include "tests/testclient/kestrund_process.h"

extern char** environ;

namespace kestrun::testing {

int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Gives monotonic milliseconds, unaffected by wall-clock changes; for example, 12 s and
    // 345678901 ns give 12345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string TestMessage::text() const {
    size_t n = 0;
    while (n < payload.size() && payload[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(payload.data()), n);
}

TestClient::~TestClient() {
    close();
}

void TestClient::close() {
    // The TLS state goes first, while the socket it was handshaken on is still open.
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Buffered frames belong to the old connection and are discarded with it.
    backlog_.clear();
    if (peerPid_ > 0) {
        // A spawned TLS bridge is terminated and reaped, so no zombie is left behind; fd_ was this
        // client's end of its socketpair.
        kill(peerPid_, SIGTERM);
        waitpid(peerPid_, nullptr, 0);
        peerPid_ = -1;
    }
}

bool TestClient::startPeer(std::vector<std::string> args) {
    // Any earlier connection and bridge are torn down first.
    close();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    // The bridge's stderr file lives in one temporary directory, made on first use; later bridges
    // append to the same file.
    if (peerLog_.empty()) peerLog_ = makeTempDir("kestrund-tlspeer-") + "/stderr";
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The bridge's stdin and stdout are both sv[1], so it reads the plaintext to send and writes
    // what it received on one socket.
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, peerLog_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    int err = posix_spawn(&peerPid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (err != 0) {
        ::close(sv[0]);
        peerPid_ = -1;
        return false;
    }
    fd_ = sv[0];
    return true;
}

std::string TestClient::tlsPeerLog() const {
    // The built-in stream's handshake error comes first, followed by whatever a bridge wrote to
    // its stderr.
    if (peerLog_.empty()) return tlsError_;
    return tlsError_ + readFile(peerLog_);
}

bool TestClient::connectTls(const std::string& host, uint16_t port, const TlsPeer& peer) {
    std::string target = host + ":" + std::to_string(port);
    // The built-in path does TLS in this process over a plain TCP socket. The other tools run as a
    // child that does TLS and passes plaintext over the socketpair.
    if (peer.tool == TlsPeer::Tool::kBuiltIn) {
        if (!connect(host, port)) return false;
        auto tls = std::make_unique<TlsStream>();
        // An empty string from handshake means success; otherwise the text is kept for tlsPeerLog
        // and the socket is closed.
        tlsError_ = tls->handshake(fd_, peer.cert, peer.key, peer.ca);
        if (!tlsError_.empty()) {
            close();
            return false;
        }
        tls_ = std::move(tls);
        return true;
    }
    std::vector<std::string> args;
    if (peer.tool == TlsPeer::Tool::kOpenssl) {
        // -quiet: only the stream on standard output, no commands read from
        // standard input, and the connection stays up after its end of file.
        args = {"/usr/bin/openssl", "s_client", "-connect", target, "-quiet", "-nocommands"};
        if (!peer.cert.empty()) args.insert(args.end(), {"-cert", peer.cert, "-key", peer.key});
        // With a CA, -verify_return_error makes a failed server check abort the handshake instead
        // of only being reported.
        if (!peer.ca.empty()) args.insert(args.end(), {"-CAfile", peer.ca, "-verify_return_error"});
    } else {
        args = {"/usr/bin/python3", KESTRUND_TLS_BRIDGE, "--connect", target};
        if (!peer.cert.empty()) args.insert(args.end(), {"--cert", peer.cert, "--key", peer.key});
        if (!peer.ca.empty()) args.insert(args.end(), {"--ca", peer.ca});
    }
    return startPeer(std::move(args));
}

bool TestClient::listenTls(uint16_t port, const TlsPeer& peer) {
    // The bridge listens instead of connecting, for a server that dials out; the test still talks
    // to it over the socketpair.
    std::vector<std::string> args = {"/usr/bin/python3", KESTRUND_TLS_BRIDGE, "--listen",
                                     std::to_string(port)};
    if (!peer.cert.empty()) args.insert(args.end(), {"--cert", peer.cert, "--key", peer.key});
    if (!peer.ca.empty()) args.insert(args.end(), {"--ca", peer.ca});
    return startPeer(std::move(args));
}

void TestClient::adopt(int fd) {
    close();
    // The client takes ownership of fd: close() and the destructor will close it.
    fd_ = fd;
}

bool TestClient::connect(const std::string& host, uint16_t port, int timeoutMs,
                         const std::string& from) {
    close();
    // The deadline bounds the retries over all resolved addresses together; getaddrinfo runs only
    // once, before it.
    int64_t deadline = nowMs() + timeoutMs;
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
    bool ok = false;
    // Each pass tries every address in resolver order and stops at the first that connects.
    while (!ok && nowMs() < deadline) {
        for (addrinfo* ai = list; ai != nullptr && !ok; ai = ai->ai_next) {
            int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) continue;
            if (!from.empty()) {
                sockaddr_storage local = {};
                auto* in = reinterpret_cast<sockaddr_in*>(&local);
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
                local.ss_family = static_cast<sa_family_t>(ai->ai_family);
                // from must be a literal of the target address's family, or that address is
                // skipped; the port left at 0 lets the kernel choose the source port.
                bool parsed = ai->ai_family == AF_INET
                                  ? inet_pton(AF_INET, from.c_str(), &in->sin_addr) == 1
                                  : inet_pton(AF_INET6, from.c_str(), &in6->sin6_addr) == 1;
                if (!parsed || bind(fd, reinterpret_cast<sockaddr*>(&local), ai->ai_addrlen) != 0) {
                    ::close(fd);
                    continue;
                }
            }
            if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
                int one = 1;
                // TCP_NODELAY sends small frames at once instead of holding them to coalesce with
                // later writes.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fd_ = fd;
                ok = true;
            } else {
                ::close(fd);
            }
        }
        // The server may still be starting: wait for its listener.
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    freeaddrinfo(list);
    return ok;
}

bool TestClient::writeStream(const iovec* iov, int count) {
    if (tls_) return tls_->writeAll(iov, count);
    // Copied so that entries can be advanced after a partial send without touching the caller's
    // array.
    std::vector<iovec> v(iov, iov + count);
    size_t first = 0;
    while (first < v.size()) {
        msghdr msg = {};
        msg.msg_iov = v.data() + first;
        msg.msg_iovlen = v.size() - first;
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t k = static_cast<size_t>(n);
        while (first < v.size() && k >= v[first].iov_len) k -= v[first++].iov_len;
        if (first < v.size()) {
            v[first].iov_base = static_cast<uint8_t*>(v[first].iov_base) + k;
            v[first].iov_len -= k;
        }
    }
    return true;
}

ssize_t TestClient::readStream(void* buf, size_t len) {
    if (tls_) return tls_->read(buf, len);
    for (;;) {
        ssize_t n = recv(fd_, buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
        // Errors other than EINTR become -1; 0 is the peer's end of file.
        return n < 0 ? -1 : n;
    }
}

bool TestClient::sendRaw(const void* bytes, size_t length) {
    if (tls_) return tls_->writeAll(bytes, length);
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        ssize_t n = ::send(fd_, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> TestClient::frame(uint8_t type, const void* payload, uint32_t length,
                                       const Context& context, uint32_t deviceAddress,
                                       bool compress) {
    // The message is the header copied as a struct, followed by the payload; the frame header is
    // prepended to it afterwards.
    std::vector<uint8_t> message(kMessageHeaderSize + length);
    MessageHeader h{};
    h.type = type;
    h.context0.set(context[0]);
    h.context1.set(context[1]);
    h.context2.set(context[2]);
    h.context3.set(context[3]);
    h.context4.set(context[4]);
    h.deviceAddress.set(deviceAddress);
    h.payloadLength.set(length);
    memcpy(message.data(), &h, sizeof h);
    if (length > 0) memcpy(message.data() + kMessageHeaderSize, payload, length);

    // The frame header holds the whole message's uncompressed size and, when compressed, the
    // compressed size. readFrame takes a compressed size of 0 to mean a raw body.
    FrameHeader sizes{};
    sizes.uncompressedSize.set(static_cast<uint32_t>(message.size()));
    // The first 8 bytes are a placeholder for the size header, filled in at the end.
    std::vector<uint8_t> frame(8);
    if (compress) {
        // The buffer is first sized to LZ4's worst case, then cut down to the bytes actually
        // written.
        int bound = LZ4_compressBound(static_cast<int>(message.size()));
        frame.resize(8 + static_cast<size_t>(bound));
        int n = LZ4_compress_default(reinterpret_cast<const char*>(message.data()),
                                     reinterpret_cast<char*>(frame.data() + 8),
                                     static_cast<int>(message.size()), bound);
        // A failed compression yields an empty frame, which send reports as failure.
        if (n <= 0) return {};
        frame.resize(8 + static_cast<size_t>(n));
        sizes.compressedSize.set(static_cast<uint32_t>(n));
    } else {
        frame.insert(frame.end(), message.begin(), message.end());
    }
    // The size header is written last, once the compressed size is known.
    memcpy(frame.data(), &sizes, sizeof sizes);
    return frame;
}

bool TestClient::send(uint8_t type, const void* payload, uint32_t length, const Context& context,
                      uint32_t deviceAddress, bool compress) {
    std::vector<uint8_t> f = frame(type, payload, length, context, deviceAddress, compress);
    return !f.empty() && sendRaw(f.data(), f.size());
}

TestClient::ReadStatus TestClient::readExact(void* dst, size_t length, int64_t deadlineMs) {
    auto* p = static_cast<uint8_t*>(dst);
    while (length > 0) {
        int64_t left = deadlineMs - nowMs();
        // The deadline is absolute, so it covers all the partial reads together.
        if (left <= 0) return ReadStatus::kTimeout;
        // Bytes the TLS layer decrypted already are not on the socket.
        if (!tls_ || tls_->pending() == 0) {
            pollfd pfd{fd_, POLLIN, 0};
            // poll waits only for the time left; EINTR loops back and recomputes that time.
            int r = poll(&pfd, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return ReadStatus::kTimeout;
        }
        ssize_t n = tls_ ? tls_->read(p, length) : recv(fd_, p, length, 0);
        // EINTR and EAGAIN retry the loop, which waits again; end of file or any other error
        // counts as closed.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return ReadStatus::kClosed;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return ReadStatus::kOk;
}

std::optional<TestMessage> TestClient::readFrame(int64_t deadlineMs, bool* closed) {
    FrameHeader fh;
    // Only the first byte waits for the caller's deadline: a time-out in the
    // middle of a header would lose the bytes read and the stream's framing.
    ReadStatus s = readExact(&fh, 1, deadlineMs);
    if (s == ReadStatus::kOk) {
        // The rest of the header gets 30 s beyond the caller's deadline, so a short time-out never
        // cuts a frame apart.
        s = readExact(reinterpret_cast<uint8_t*>(&fh) + 1, sizeof fh - 1, deadlineMs + 30000);
    }
    if (s != ReadStatus::kOk) {
        *closed = s == ReadStatus::kClosed;
        return std::nullopt;
    }
    const uint32_t sizes[2] = {fh.compressedSize.get(), fh.uncompressedSize.get()};
    // A nonzero compressed size means the body is that many LZ4 bytes; zero means the body is the
    // raw message, uncompressedSize bytes long.
    size_t bodyLength = sizes[0] != 0 ? sizes[0] : sizes[1];
    std::vector<uint8_t> body(bodyLength);
    // A frame once begun is read to its end: the server writes it in one go.
    s = readExact(body.data(), body.size(), deadlineMs + 30000);
    if (s != ReadStatus::kOk) {
        *closed = s == ReadStatus::kClosed;
        return std::nullopt;
    }
    std::vector<uint8_t> message;
    if (sizes[0] != 0) {
        message.resize(sizes[1]);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                                    reinterpret_cast<char*>(message.data()),
                                    static_cast<int>(body.size()), static_cast<int>(sizes[1]));
        // A body that does not decompress to exactly the announced size leaves the stream
        // unusable, so it is reported as closed.
        if (n != static_cast<int>(sizes[1])) {
            *closed = true;
            return std::nullopt;
        }
    } else {
        message = std::move(body);
    }
    // A message shorter than its header cannot be parsed, and is likewise reported as closed.
    if (message.size() < kMessageHeaderSize) {
        *closed = true;
        return std::nullopt;
    }
    TestMessage m;
    memcpy(&m.header, message.data(), kMessageHeaderSize);
    m.payload.assign(message.begin() + kMessageHeaderSize, message.end());
    m.compressed = sizes[0] != 0;
    return m;
}

std::optional<TestMessage> TestClient::read(int timeoutMs) {
    // Frames kept aside by waitFor or keepAlive are returned first, oldest first, without touching
    // the socket.
    if (!backlog_.empty()) {
        TestMessage m = std::move(backlog_.front());
        backlog_.erase(backlog_.begin());
        return m;
    }
    bool closed = false;
    auto m = readFrame(nowMs() + timeoutMs, &closed);
    // With autoPong set, a ping read here is answered and is still returned to the caller.
    if (m && autoPong && m->header.type == MSG_PING) send(MSG_PONG, nullptr, 0);
    return m;
}

std::optional<TestMessage> TestClient::waitFor(uint8_t type, std::optional<Context> context,
                                               int timeoutMs) {
    auto matches = [&](const TestMessage& m) {
        return m.header.type == type && (!context || m.context() == *context);
    };
    // A match already in the backlog is taken without waiting; the other frames keep their order.
    for (size_t i = 0; i < backlog_.size(); ++i) {
        if (matches(backlog_[i])) {
            TestMessage m = std::move(backlog_[i]);
            backlog_.erase(backlog_.begin() + static_cast<long>(i));
            return m;
        }
    }
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        bool closed = false;
        auto m = readFrame(deadline, &closed);
        // A time-out and a close both give nullopt; frames read meanwhile stay in the backlog.
        if (!m) return std::nullopt;
        if (autoPong && m->header.type == MSG_PING) send(MSG_PONG, nullptr, 0);
        if (matches(*m)) return m;
        // Frames that do not match, answered pings included, are queued for later reads.
        backlog_.push_back(std::move(*m));
    }
}

bool TestClient::waitClosed(int timeoutMs) {
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        bool closed = false;
        auto m = readFrame(deadline, &closed);
        // Only a close within the deadline gives true, and a time-out gives false; frames that
        // arrive meanwhile are discarded.
        if (!m) return closed;
    }
}

bool TestClient::keepAlive(int timeoutMs) {
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        bool closed = false;
        auto m = readFrame(deadline, &closed);
        // Gives true when time ran out with the connection still open, and false once it closed or
        // a frame could not be decoded.
        if (!m) return !closed;
        // Pings are answered whatever autoPong says; every other frame waits in the backlog.
        if (m->header.type == MSG_PING) {
            send(MSG_PONG, nullptr, 0);
        } else {
            backlog_.push_back(std::move(*m));
        }
    }
}

PingAnswerer::PingAnswerer(TestClient* client) {
    // The thread calls keepAlive in a loop, reading the socket and appending to the client's
    // backlog_, until it is stopped or the connection closes.
    thread_ = std::thread([this, client] {
        // Short reads, so that the destructor is not kept waiting.
        while (!stop_.load()) {
            // When idle, keepAlive returns after about 50 ms, and stop_ is checked again.
            if (!client->keepAlive(50)) {
                closed_ = true;
                return;
            }
        }
    });
}

PingAnswerer::~PingAnswerer() {
    stop_ = true;
    // Setting stop_ before the join ends the loop within about one keepAlive period.
    thread_.join();
}

std::optional<TestMessage> TestClient::hello(const std::string& clientId, const std::string& host,
                                             std::array<uint8_t, 3> version) {
    // The client id goes at offset 0 and the host at 64, each cut to 63 bytes so a zero byte
    // always follows within its 64-byte field; the 3 version bytes go at 128.
    uint8_t payload[131] = {};
    memcpy(payload, clientId.data(), clientId.size() < 63 ? clientId.size() : 63);
    memcpy(payload + 64, host.data(), host.size() < 63 ? host.size() : 63);
    memcpy(payload + 128, version.data(), 3);
    // waitFor below accepts only a reply that carries this same context.
    Context ctx{0x11, 0x22, 0x33, 0x44, 0x55};
    if (!send(MSG_HELLO, payload, sizeof payload, ctx)) return std::nullopt;
    return waitFor(MSG_HELLO_REPLY, ctx);
}

}  // namespace kestrun::testing
