// One submission conversation on the submission port or its implicit-TLS port, or one LMTP
// conversation of the transfer agent: the socket side of smtp/'s state machine.
#ifndef BVS_SMTP_CONN_H
#define BVS_SMTP_CONN_H

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/server_state.h"

// Serves a seated submission connection (implicit TLS when its listener is), or LMTP on its
// port; early holds the client's bytes that came with a PROXY header.
void start_smtp(std::unique_ptr<connection_slot> slot, boost::asio::ip::tcp::socket socket,
                std::string early);

#endif
