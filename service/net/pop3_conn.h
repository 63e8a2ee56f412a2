// One POP3 conversation on the POP3 or POP3S port: the socket side of pop3/'s state machine.
#ifndef BVS_POP3_CONN_H
#define BVS_POP3_CONN_H

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/server_state.h"

// Serves a seated POP3 connection (POP3S when its listener is); early holds the client's bytes
// that came with a PROXY header.
void start_pop3(std::unique_ptr<connection_slot> slot, boost::asio::ip::tcp::socket socket,
                std::string early);

#endif
