/*
 * Runs the client side of a TLS session with mbedTLS over a socket it does not own. A private
 * Contexts struct holds every mbedTLS object for the session plus a gather buffer. handshake
 * configures and seeds them and must succeed before read, pending or writeAll are used. read and
 * the single-buffer writeAll retry WANT_READ and WANT_WRITE, so they block on the socket. The
 * iovec writeAll packs the caller's buffers into chunks of up to 16384 bytes and passes them to
 * the single-buffer writeAll.
 */
#include "tests/testclient/tls_stream.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestrun::testing {

// All state of one session: each object is initialised in the constructor and released in the
// destructor. net is never passed to mbedtls_net_free, so the descriptor is not closed here.
struct TlsStream::Contexts {
    mbedtls_net_context net;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt ca, cert;
    mbedtls_pk_context key;
    std::vector<unsigned char> gather;
    Contexts() {
        mbedtls_net_init(&net);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ssl_config_init(&config);
        mbedtls_ssl_init(&ssl);
        mbedtls_x509_crt_init(&ca);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
    }
    ~Contexts() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        mbedtls_x509_crt_free(&ca);
        mbedtls_x509_crt_free(&cert);
        mbedtls_pk_free(&key);
        // The socket belongs to the test client.
    }
};

TlsStream::TlsStream() : c_(std::make_unique<Contexts>()) {}
TlsStream::~TlsStream() = default;

namespace {

// Joins the step name and mbedtls_strerror's text, for example "seed: " followed by the message;
// the message is cut to fit the 200-byte buffer.
std::string errorText(const char* step, int r) {
    char text[200];
    mbedtls_strerror(r, text, sizeof text);
    return std::string(step) + ": " + text;
}

}  // namespace

// Steps run in a fixed order: seed the random generator, load client defaults, set verification,
// load the CA and the own certificate, pick the suite, set up, then handshake. The first step that
// fails returns an error text naming it, and later steps are skipped.
std::string TlsStream::handshake(int fd, const std::string& cert, const std::string& key,
                                 const std::string& ca) {
    Contexts& c = *c_;
    c.net.fd = fd;
    int r = mbedtls_ctr_drbg_seed(&c.drbg, mbedtls_entropy_func, &c.entropy, nullptr, 0);
    if (r != 0) return errorText("seed", r);
    r = mbedtls_ssl_config_defaults(&c.config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0) return errorText("config", r);
    mbedtls_ssl_conf_rng(&c.config, mbedtls_ctr_drbg_random, &c.drbg);
    // With an empty ca the server's certificate is not checked at all; otherwise the handshake
    // fails unless its chain verifies against the loaded CA.
    mbedtls_ssl_conf_authmode(&c.config,
                              ca.empty() ? MBEDTLS_SSL_VERIFY_NONE : MBEDTLS_SSL_VERIFY_REQUIRED);
    if (!ca.empty()) {
        if ((r = mbedtls_x509_crt_parse_file(&c.ca, ca.c_str())) != 0) return errorText("ca", r);
        mbedtls_ssl_conf_ca_chain(&c.config, &c.ca, nullptr);
    }
    if (!cert.empty()) {
        if ((r = mbedtls_x509_crt_parse_file(&c.cert, cert.c_str())) != 0) {
            return errorText("cert", r);
        }
        // The key is read only together with a certificate, and no password is passed for it.
        if ((r = mbedtls_pk_parse_keyfile(&c.key, key.c_str(), nullptr)) != 0) {
            return errorText("key", r);
        }
        if ((r = mbedtls_ssl_conf_own_cert(&c.config, &c.cert, &c.key)) != 0) {
            return errorText("own cert", r);
        }
    }
    // KESTRUND_TLS_CIPHERSUITE offers that one suite only (to compare suites).
    static int offered[2] = {0, 0};
    // offered is static because mbedTLS keeps the pointer to the suite list rather than a copy, so
    // the list must outlive the config; offered[1] stays 0 to end the list.
    if (const char* name = getenv("KESTRUND_TLS_CIPHERSUITE")) {
        offered[0] = mbedtls_ssl_get_ciphersuite_id(name);
        if (offered[0] == 0) return std::string("unknown ciphersuite ") + name;
        mbedtls_ssl_conf_ciphersuites(&c.config, offered);
    }
    if ((r = mbedtls_ssl_setup(&c.ssl, &c.config)) != 0) return errorText("setup", r);
    // Plain blocking send and receive on c.net, whose fd was set at the start of handshake; no
    // receive callback with a time-out is given.
    mbedtls_ssl_set_bio(&c.ssl, &c.net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    while ((r = mbedtls_ssl_handshake(&c.ssl)) != 0) {
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
            return errorText("handshake", r);
        }
    }
    return "";
}

// Bytes mbedTLS has already decrypted and buffered; a poll on the socket does not see them.
size_t TlsStream::pending() const {
    return mbedtls_ssl_get_bytes_avail(&c_->ssl);
}

// Both a zero return and the peer's close_notify are reported as 0, meaning closed; any other
// error becomes -1.
ssize_t TlsStream::read(void* buf, size_t len) {
    for (;;) {
        int r = mbedtls_ssl_read(&c_->ssl, static_cast<unsigned char*>(buf), len);
        if (r > 0) return r;
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
        return -1;
    }
}

// mbedtls_ssl_write may take only part of the buffer, so the loop advances by r. A return of 0
// counts as failure, so the loop cannot spin without progress.
bool TlsStream::writeAll(const void* buf, size_t len) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        int r = mbedtls_ssl_write(&c_->ssl, p, len);
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return true;
}

// Example: an 8-byte header, then a 40000-byte payload. The header is gathered. For the payload,
// fill = 16376 completes a 16384-byte chunk, which is written. Of the 23624 bytes left, whole =
// 16384 go out straight from the caller's buffer. The last 7240 bytes are gathered and flushed at
// the end.
bool TlsStream::writeAll(const iovec* iov, int count) {
    // Small buffers (frame and message headers) go into the record of the
    // data behind them, not into records of their own.
    constexpr size_t kRecord = 16384;
    std::vector<unsigned char>& g = c_->gather;
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const unsigned char*>(iov[i].iov_base);
        size_t n = iov[i].iov_len;
        if (g.size() + n <= kRecord) {
            g.insert(g.end(), p, p + n);
            continue;
        }
        size_t fill = kRecord - g.size();
        g.insert(g.end(), p, p + fill);
        if (!writeAll(g.data(), g.size())) return false;
        g.clear();
        p += fill;
        n -= fill;
        // Only whole multiples of kRecord skip the copy; the remainder stays gathered for the next
        // buffer.
        size_t whole = n - n % kRecord;
        if (whole > 0 && !writeAll(p, whole)) return false;
        g.assign(p + whole, p + n);
    }
    bool ok = g.empty() || writeAll(g.data(), g.size());
    g.clear();
    return ok;
}

}  // namespace kestrun::testing
