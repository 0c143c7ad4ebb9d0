// The client side of TLS inside the test client's own process (mbedTLS), for
// the programs that run where no other TLS peer exists: the rig guest's bind
// client and the bind benchmark. Blocking socket; one thread at a time.
// KESTRUND_TLS_CIPHERSUITE (a suite name) makes it offer that suite alone.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <memory>
#include <string>

namespace kestrun::testing {

class TlsStream {
  public:
    TlsStream();
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // The TLS client handshake on a connected socket (not owned). cert/key:
    // the client certificate to show, when not empty; ca: verify the server
    // against it, when not empty. An error text, or "" when established.
    std::string handshake(int fd, const std::string& cert, const std::string& key,
                          const std::string& ca);
    // Bytes of a record already decrypted and not yet read.
    size_t pending() const;
    // At least one byte, 0 when the server closed, -1 on failure.
    ssize_t read(void* buf, size_t len);
    // Writes everything; false on failure.
    bool writeAll(const void* buf, size_t len);
    // Writes the buffers in order, gathered into records; false on failure.
    bool writeAll(const iovec* iov, int count);

  private:
    struct Contexts;
    std::unique_ptr<Contexts> c_;
};

}  // namespace kestrun::testing
