/*
 * Builds the server-side mbedtls configuration from the files the settings name. load parses the
 * certificate, CA chain, CRLs and key, seeds the generator, and then fills the configuration and
 * its cipher suite order; it returns 1 only when every step succeeds. release frees whatever a
 * load left behind and prepares the contexts for another load.
 */
#include "net/tls_config.h"

#include <mbedtls/error.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "core/log.h"
#include "core/settings.h"

namespace kestrun {

const char* tlsErrorText(int code, char* buf, size_t size) {
    mbedtls_strerror(code, buf, size);
    return buf;
}

unsigned tlsErrorMagnitude(int code) {
    // For example, -10 and 10 both give 10, which %04x prints as 000a.
    return static_cast<unsigned>(code < 0 ? -code : code);
}

TlsConfig::TlsConfig() {
    initContexts();
}

TlsConfig::~TlsConfig() {
    freeContexts();
}

void TlsConfig::initContexts() {
    mbedtls_x509_crt_init(&ownCertificate_);
    mbedtls_x509_crt_init(&caChain_);
    mbedtls_ssl_config_init(&tlsConfig_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_pk_init(&privateKey_);
    mbedtls_x509_crl_init(&crlChain_);
}

void TlsConfig::freeContexts() {
    mbedtls_x509_crt_free(&ownCertificate_);
    mbedtls_x509_crt_free(&caChain_);
    mbedtls_ssl_config_free(&tlsConfig_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_pk_free(&privateKey_);
    mbedtls_x509_crl_free(&crlChain_);
}

void TlsConfig::release() {
    // Initialising again after freeing leaves the contexts as they were after construction, ready
    // for another load.
    freeContexts();
    initContexts();
}

// ChaCha20-Poly1305 first, then the library's own order, whatever order a
// build or version of the library has: its AES is plain C where the CPU has
// no AES instructions, the small boards this server is for. The server's
// order decides among what a client offers; a client that offers only AES
// still gets it.
void TlsConfig::preferChaCha20() {
    static constexpr int kFirst[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
                                     MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256};
    // The library's list ends with 0.
    const int* supported = mbedtls_ssl_list_ciphersuites();
    auto isSupported = [&](int id) {
        for (const int* p = supported; *p != 0; ++p) {
            if (*p == id) return true;
        }
        return false;
    };
    suites_.clear();
    // Preferred suites that this build lacks are left out.
    for (int id : kFirst) {
        if (isSupported(id)) suites_.push_back(id);
    }
    for (const int* p = supported; *p != 0; ++p) {
        // The preferred suites are already placed, so they are skipped here and none appears
        // twice.
        if (std::find(std::begin(kFirst), std::end(kFirst), *p) == std::end(kFirst)) {
            suites_.push_back(*p);
        }
    }
    // The terminator ends the list for the library. Example: a library list A, ECDHE-RSA-ChaCha, B
    // gives ECDHE-RSA-ChaCha, A, B, 0.
    suites_.push_back(0);
    // The configuration keeps this pointer, so suites_ must not change while any connection uses
    // the configuration.
    mbedtls_ssl_conf_ciphersuites(&tlsConfig_, suites_.data());
}

int TlsConfig::load() {
    const ServerSettings& s = serverSettings();
    char text[255];
    // Without SSLCert, load fails and logs nothing.
    if (!s.sslCert) return 0;
    const char* cert = s.sslCert->c_str();
    int r = mbedtls_x509_crt_parse_file(&ownCertificate_, cert);
    if (r != 0) {
        logError("Error -0x%04x loading SSL Certificate file %s, %s", tlsErrorMagnitude(r), cert,
                 tlsErrorText(r, text, sizeof text));
        return 0;
    }
    if (s.sslCaFile) {
        const char* ca = s.sslCaFile->c_str();
        r = mbedtls_x509_crt_parse_file(&caChain_, ca);
        if (r != 0) {
            logError("Error %d loading SSL CA file %s, %s", static_cast<int>(tlsErrorMagnitude(r)),
                     ca, tlsErrorText(r, text, sizeof text));
            return 0;
        }
        // CRLs only mean something against a CA chain; without one the file
        // is not read at all.
        if (s.sslCrlFile) {
            const char* crl = s.sslCrlFile->c_str();
            r = mbedtls_x509_crl_parse_file(&crlChain_, crl);
            if (r != 0) {
                logError("Error -0x%04x loading SSL CRL file %s, %s", tlsErrorMagnitude(r), crl,
                         tlsErrorText(r, text, sizeof text));
                return 0;
            }
        }
        // CRLs are passed only when SSLCRLFile is set.
        mbedtls_ssl_conf_ca_chain(&tlsConfig_, &caChain_, s.sslCrlFile ? &crlChain_ : nullptr);
    }
    // The key is read from the certificate file, so that file must hold both, and no password is
    // given.
    r = mbedtls_pk_parse_keyfile(&privateKey_, cert, nullptr);
    if (r != 0) {
        logError("Error -0x%04x loading SSL Certificate (key) file %s, %s", tlsErrorMagnitude(r),
                 cert, tlsErrorText(r, text, sizeof text));
        return 0;
    }
    // Seeded from the entropy source, with no personalization string.
    r = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    if (r != 0) {
        logError("Error -0x%04x seeding the SSL random generator, %s", tlsErrorMagnitude(r),
                 tlsErrorText(r, text, sizeof text));
        return 0;
    }
    r = mbedtls_ssl_config_defaults(&tlsConfig_, MBEDTLS_SSL_IS_SERVER,
                                    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0) {
        logError("Error -0x%04x setting SSL config defaults, %s", tlsErrorMagnitude(r),
                 tlsErrorText(r, text, sizeof text));
        return 0;
    }
    // Every connection's handshake draws its randomness through this generator.
    mbedtls_ssl_conf_rng(&tlsConfig_, mbedtls_ctr_drbg_random, &drbg_);
    preferChaCha20();
    // Pairs the parsed certificate chain with its key for the handshake.
    r = mbedtls_ssl_conf_own_cert(&tlsConfig_, &ownCertificate_, &privateKey_);
    if (r != 0) {
        logError("Error -0x%04x setting SSL config own cert, %s", tlsErrorMagnitude(r),
                 tlsErrorText(r, text, sizeof text));
        return 0;
    }
    return 1;
}

}  // namespace kestrun
