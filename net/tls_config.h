// The server-side TLS configuration a TLS service shares with all of its
// connections: the certificate chain and key from SSLCert, the CA chain and
// CRLs that verify client certificates, the random generator, and the cipher
// suites in the server's order of preference (ChaCha20-Poly1305 first).
//
// Every context is initialised by the constructor, so release (and the
// destructor) frees only what this object set up, whether or not load ran or
// stopped half-way. After load the configuration is only read: the
// connections' TLS contexts point at it from their threads, and the client
// authentication mode is set per connection, never written here, so no
// handshake writes what a running connection reads.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <vector>

namespace kestrun {

// The library's text for an error code, in buf.
const char* tlsErrorText(int code, char* buf, size_t size);
// The magnitude of a library error code, for the "-0x%04x" log texts.
unsigned tlsErrorMagnitude(int code);

class TlsConfig {
  public:
    TlsConfig();
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;

    // Reads the files named by SSLCert, SSLCAFile and SSLCRLFile (as main
    // stored them) and builds the server configuration; 1 on success, 0
    // after logging why not. Main thread only.
    [[nodiscard]] int load();
    // Frees every context and initialises them again.
    void release();

    const mbedtls_ssl_config* config() const { return &tlsConfig_; }

  private:
    void initContexts();
    void freeContexts();
    void preferChaCha20();

    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_ssl_config tlsConfig_;
    mbedtls_x509_crt ownCertificate_;
    mbedtls_x509_crt caChain_;
    mbedtls_x509_crl crlChain_;
    mbedtls_pk_context privateKey_;
    // The server's cipher suite order, 0-terminated; the configuration
    // points at it.
    std::vector<int> suites_;
};

}  // namespace kestrun
