// The mail ports' TLS context: built from the PEM files, swapped whole on SIGHUP.
#include "net/tls.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/signal_set.hpp>

#include "base/log.h"

namespace asio = boost::asio;

// Mozilla's "intermediate" TLS 1.2 ciphers; TLS 1.3's suites are OpenSSL's default three.
const char *const TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// lock guards current, which the SIGHUP handler replaces while connections are fetching it.
// hangups stays null until tls_watch().
struct tls_config {
    std::mutex lock;
    std::shared_ptr<asio::ssl::context> current;
    std::unique_ptr<asio::signal_set> hangups;
};

namespace {

// Reports the oldest error in OpenSSL's queue and clears the rest, so that a later failure is not
// explained by a stale one.
std::string openssl_error() {
    unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Touches nothing in the server: on failure it returns null with the reason in err, and whatever
// context is in use stays as it was.
std::shared_ptr<asio::ssl::context> build(const server_options &o, char *err, size_t err_cap) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX *h = context->native_handle();
    bool ok = SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(h, TLS12_CIPHERS) == 1 &&
              SSL_CTX_set1_groups_list(h, "X25519:prime256v1:secp384r1") == 1;
    SSL_CTX_set_options(h, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // The DHE suites in the cipher list need Diffie-Hellman parameters; this lets OpenSSL choose
    // them to suit the key.
    SSL_CTX_set_dh_auto(h, 1);
    if (!ok) {
        std::snprintf(err, err_cap, "TLS settings refused: %s", openssl_error().c_str());
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(h, o.tls_cert.c_str()) != 1) {
        std::snprintf(err, err_cap, "cannot read the certificate %s: %s", o.tls_cert.c_str(),
                      openssl_error().c_str());
        return nullptr;
    }
    // Comes after the certificate so that the key can be checked against it: a key of another
    // certificate, as when only one of the two files was replaced, is refused here.
    if (SSL_CTX_use_PrivateKey_file(h, o.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(h) != 1) {
        std::snprintf(err, err_cap, "cannot use the key %s: %s", o.tls_key.c_str(),
                      openssl_error().c_str());
        return nullptr;
    }
    return context;
}

void wait_for_hangup(server *srv) {
    // One async_wait serves one signal, so the handler arms the next at its end, after a failed
    // read as well. An error or a stopping server breaks the chain.
    srv->tls->hangups->async_wait([srv](const boost::system::error_code &ec, int) {
        if (ec || srv->stopping) return;
        char err[512] = "";
        // Built before the lock is taken, so a connection asking for the context waits only for
        // the pointer swap, not for file reading.
        auto fresh = build(srv->options, err, sizeof err);
        if (fresh) {
            std::lock_guard<std::mutex> hold(srv->tls->lock);
            srv->tls->current = fresh;
            log_at(log_level::notice, "SIGHUP: TLS certificate %s read again",
                   srv->options.tls_cert.c_str());
        } else {
            log_at(log_level::error, "SIGHUP: %s; the certificate before is kept", err);
        }
        wait_for_hangup(srv);
    });
}

}  // namespace

bool tls_open(server *srv, char *err, size_t err_cap) {
    const server_options &o = srv->options;
    if (o.tls_cert.empty() && o.tls_key.empty()) return true;
    if (o.tls_cert.empty() || o.tls_key.empty()) {
        std::snprintf(err, err_cap, "--tls-cert and --tls-key go together");
        return false;
    }
    auto context = build(o, err, err_cap);
    if (!context) return false;
    // Set only after a context was built, so a non-null srv->tls means there is one to serve.
    // Without a certificate it stays null, which tls_watch() and tls_current() test.
    srv->tls = std::make_shared<tls_config>();
    srv->tls->current = context;
    return true;
}

void tls_watch(server *srv) {
    if (!srv->tls) return;
    srv->tls->hangups = std::make_unique<asio::signal_set>(srv->ioc, SIGHUP);
    wait_for_hangup(srv);
}

std::shared_ptr<asio::ssl::context> tls_current(server *srv) {
    if (!srv->tls) return nullptr;
    std::lock_guard<std::mutex> hold(srv->tls->lock);
    // The caller gets its own shared_ptr, so a context replaced by SIGHUP lives until the last
    // connection using it lets go.
    return srv->tls->current;
}
