// What every conversation on an accepted socket starts with: its slot, its socket and one
// deadline on the socket's strand, and the start itself, which lets admission end it there.
#ifndef BVS_CONVERSATION_H
#define BVS_CONVERSATION_H

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "net/admission.h"
#include "net/server_state.h"

struct conversation {
    std::unique_ptr<connection_slot> slot;
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer deadline;
    long long started = 0;  // monotonic ms when it started on its strand

    conversation(std::unique_ptr<connection_slot> s, boost::asio::ip::tcp::socket sock)
        : slot(std::move(s)), socket(std::move(sock)), deadline(socket.get_executor()) {}

    server *srv() const { return slot->srv; }
    port_kind kind() const { return slot->port->kind; }

    // Logs the session's end and closes it. Its client's count and seat are given back before
    // the client sees the close, so its next connection finds them free.
    void close_session(const char *name, int commands, const char *why) {
        log_line("%s %s %d command(s), %s (%lld ms)", slot->peer, name, commands, why,
                 monotonic_ms() - started);
        admission_release(slot.get());
        boost::system::error_code ignored;
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

// Sets c's deadline ms from now, in place of any before it: passed runs on c's strand when it
// comes, not when it is cancelled or set again.
template <class conn>
void deadline_after(conn *c, long long ms, void (conn::*passed)()) {
    c->deadline.expires_after(std::chrono::milliseconds(ms));
    c->deadline.async_wait(
        [self = c->shared_from_this(), passed](const boost::system::error_code &ec) {
            if (!ec) (self.get()->*passed)();
        });
}

// Runs c's start on its socket's strand. When seated, c may be chosen to make room on a full
// port: its slot's evict then calls c's make_room on that strand, if c still lives.
template <class conn>
void conversation_start(std::shared_ptr<conn> c) {
    auto strand = c->socket.get_executor();
    c->slot->evict = [strand, weak = std::weak_ptr<conn>(c)] {
        boost::asio::post(strand, [weak] {
            if (auto live = weak.lock()) live->make_room();
        });
    };
    boost::asio::post(strand, [c] {
        c->started = monotonic_ms();
        c->start();
    });
}

#endif
