// Transport: the byte stream beneath one connection.
//
// A service creates one for every accepted or connected socket, establishes it
// (setNoDelay, handshake) and hands it to addConnection, which owns it from
// then on. After that, read is called only by the connection's receive thread
// and write only by its transmit thread, at the same time; shutdown is called
// by the connection's removal while both may be blocked, and must make them
// return; close runs after both threads have been joined.
#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace kestrun {

class Transport {
  public:
    virtual ~Transport() = default;

    // TCP_NODELAY on; 0, or -1 with errno.
    virtual int setNoDelay() = 0;
    // Ends blocked reads and writes; the socket stays open.
    virtual void shutdown() = 0;
    // Local address of the socket; 0, or -1 with errno.
    virtual int getSockName(sockaddr* addr, socklen_t* len) = 0;
    // 1 when the stream is ready for frames, 0 when not.
    virtual int handshake() = 0;
    // Bytes read (at least 1), 0 when the peer closed the stream, negative
    // with errno set on failure. May return fewer bytes than asked.
    virtual int read(void* buf, size_t len) = 0;
    // Bytes written (at least 1), 0 or negative on failure. more: further
    // frames are waiting, the kernel may hold this one back to coalesce.
    virtual int write(const void* buf, size_t len, bool more) = 0;
    virtual void close() = 0;
    // The text for the connection's log line, at most size bytes with its NUL.
    virtual const char* describe(char* buf, size_t size) = 0;
};

// Drops a transport that never became a connection: shutdown, close, free.
void dropTransport(Transport* t);

}  // namespace kestrun
