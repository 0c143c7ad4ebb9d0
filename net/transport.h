// Transport: the byte stream beneath one connection.
//
// A service creates one for every accepted or connected socket, establishes it
// (setNoDelay, handshake) and hands it to addConnection, which owns it from
// then on. After that, read is called only by the connection's receive thread
// and the writes only by the one thread that holds the connection's write
// turn (its transmit thread, or a sender writing without waiting); shutdown is
// called by the connection's removal while both may be blocked, and must make
// them return; close runs after both threads have been joined.
//
// A read and a write overlap: the receive thread sits in read for as long as
// the client is quiet while the transmit thread writes. Every kind must allow
// that. Plain TCP does (one socket, two directions); a kind whose library
// keeps one context for both directions (TLS) serialises its calls itself and
// must never hold that lock across a wait for data, or a quiet client would
// hold back every write.
//
// Results never rely on errno: failures are returned as -errno (or, for a
// kind that wraps a library, a negative code of its own mapped to -errno
// where one fits), so that a TLS layer that clobbers errno between the system
// call and the caller cannot change what the caller sees.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

namespace kestrun {

class Transport {
  public:
    virtual ~Transport() = default;

    // TCP_NODELAY on; 0, or -errno.
    virtual int setNoDelay() = 0;
    // Ends blocked reads and writes; the socket stays open.
    virtual void shutdown() = 0;
    // Local address of the socket; 0, or -errno.
    virtual int getSockName(sockaddr* addr, socklen_t* len) = 0;
    // 1 when the stream is ready for frames, 0 when not.
    virtual int handshake() = 0;
    // How many bytes the peer has sent during the handshake; 0 when the kind
    // does not tell.
    virtual size_t heardBytes() const { return 0; }
    // Bytes read (at least 1), 0 when the peer closed the stream, -errno on
    // failure (-EAGAIN and -EINTR are repeated by the caller; -EPROTO: the
    // stream's own protocol failed and nothing more can come). May return
    // fewer bytes than asked.
    virtual int read(void* buf, size_t len) = 0;
    // As read, returning as soon as any bytes are there; read may wait for
    // all len of them.
    virtual int readAvailable(void* buf, size_t len) { return read(buf, len); }
    // As readAvailable, into the buffers in order as one stream of bytes. The
    // default reads into the first non-empty buffer only.
    virtual int readvAvailable(const iovec* iov, int count);
    // Bytes that have arrived and a read would return at once; 0 when the
    // kind does not tell (or on failure).
    virtual size_t waitingBytes() { return 0; }
    // Bytes written (at least 1), 0 when the stream is closed, -errno on
    // failure. more: further frames are waiting, the kernel may hold this one
    // back to coalesce. May write fewer bytes than asked.
    virtual int write(const void* buf, size_t len, bool more) = 0;
    // As write, for the buffers in order, as one stream of bytes. The default
    // writes the first non-empty buffer only, which is a legal partial write:
    // the caller continues with the rest.
    virtual int writev(const iovec* iov, int count, bool more);
    // Whether writevNow works: a kind that can take bytes without waiting for
    // the peer lets a sender write a reply itself when nothing else is
    // queued, saving the hand-over to the transmit thread.
    virtual bool writesWithoutWaiting() const { return false; }
    // As writev, without waiting: what the stream takes at once, -EAGAIN when
    // it takes nothing.
    virtual int writevNow(const iovec* iov, int count);
    virtual void close() = 0;
    // For a connection whose peer has left: ends blocked reads and writes and
    // closes the descriptor as soon as no thread uses it, so that its number
    // comes back before the removal runs; every call after it fails. A kind
    // that cannot guard its number keeps it until close.
    virtual void closeEarly() {}
    // Whether the descriptor is still open (closeEarly or close not done).
    virtual bool holdsDescriptor() const { return true; }
    // A stream the server opened to a reverse client (a host the
    // administrator listed), not one a client opened.
    virtual bool reverse() const { return false; }
    // The text for the connection's log line, at most size bytes with its NUL.
    virtual const char* describe(char* buf, size_t size) = 0;
};

// Drops a transport that never became a connection: shutdown, close, free.
void dropTransport(Transport* t);

}  // namespace kestrun
