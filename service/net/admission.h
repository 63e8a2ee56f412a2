// Who gets a member port's seats: the per-address cap, seats, the queue for one, and room made
// on a full port by ending a waiting connection of the heaviest address; what a full port says.
#ifndef BVS_ADMISSION_H
#define BVS_ADMISSION_H

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/server_state.h"

// Sizes every port's seats and its queue from its budget's limit.
void admission_open(server *srv);
// Connections a port may hold before it stops accepting: its seats and, on a member port, its
// queue and as many again for connections being ended or not yet counted under their client (a
// proxy's before its header).
int admission_ceiling(const server *srv, port_kind kind);

// Admits a member-port connection under its client (slot->address, its client_key): turned
// away when that client already has its cap of connections; otherwise seated, and started. A
// full port seats it in the place of the oldest waiting connection of the address holding the
// most seats, when that address holds at least two more than the newcomer's; failing that the
// newcomer is queued for the next free seat, or turned away busy when the queue is full too.
void admit_client(std::unique_ptr<connection_slot> slot, boost::asio::ip::tcp::socket socket,
                  std::string early = std::string());
// The connection now waits for its client's bytes: it may be ended to make room.
void seat_waiting(connection_slot *slot);
// The connection has a request to work on or an answer to write, so it keeps its seat; false
// when it was already chosen to make room, and must end.
bool seat_busy(connection_slot *slot);
// The connection is answered or closed: its client's count and its seat are given back at
// once, the seat to the longest-queued connection still within its deadline, so the client's
// next connection finds them free. Once; the slot's end calls it too.
void admission_release(connection_slot *slot);
// The server stops: every queued connection is told busy, since no seat will come.
void admission_close(server *srv);

// Sends the port's busy answer (what a port says to a client it has no room for, in that port's
// own language) without waiting (what does not fit is dropped) and closes.
void turn_away(boost::asio::ip::tcp::socket *socket, port_kind kind);

#endif
