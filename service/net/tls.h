// TLS for the mail ports: the certificate and key (PEM) in an OpenSSL context of TLS 1.2 and
// 1.3 only with Mozilla's "intermediate" ciphers, read at start and again on SIGHUP, so a
// renewed certificate is served to the next connection without a restart.
#ifndef BVS_TLS_H
#define BVS_TLS_H

#include <cstddef>
#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "net/server_state.h"

// Reads options' --tls-cert and --tls-key into srv (nothing when neither is given); false with
// the reason in err when they cannot be used.
bool tls_open(server *srv, char *err, size_t err_cap);
// Reads them again on each SIGHUP while srv runs (a failed read keeps the certificate before).
void tls_watch(server *srv);
// The context a new connection uses now; null when the service has no certificate.
std::shared_ptr<boost::asio::ssl::context> tls_current(server *srv);

#endif
