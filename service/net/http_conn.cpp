// One HTTP/1.0 conversation on Asio: read one bounded request before its deadline, answer it on
// a worker (sign-ins on the hashing pool, which gives up when the client would have; a route
// that needs nothing from the store on this thread), write the reply in one go, close.
// Memory is bounded by design: a connection reads its head into at most HEAD_ALLOWANCE bytes of
// its own, and a body that needs more is read only when the service-wide request budget has room
// for it; otherwise the request is answered 503 at once. The head is framed as it arrives, each
// line once, and a client that sends it in tiny pieces is read at a measured pace, so it costs
// a few reads, not one a byte.
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>

#include "api/api.h"
#include "base/log.h"
#include "http/http_frame.h"
#include "http/reply.h"
#include "net/admission.h"
#include "net/conversation.h"
#include "net/proxy_protocol.h"
#include "net/request_log.h"
#include "net/signin_queue.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const size_t READ_CHUNK = 4096;
// What any connection may hold without asking the budget: the longest head, and with it the
// small bodies of sign-ins, polls and most mail.
const size_t HEAD_ALLOWANCE = FRAME_HEAD_MAX;
const size_t DRAIN_CHUNK = 4096;
// After this many reads of one request, a read that brought fewer than SMALL_READ bytes is
// followed by a pause, so the bytes of a client that dribbles gather in the kernel meanwhile.
const int FREE_READS = 4;
const size_t SMALL_READ = 512;
const long long PAUSE_MS = 10;
// How long a closing connection keeps reading what the peer still sends, and how much.
const long long DRAIN_MS = 1000;
// ...and ends sooner once the peer has sent nothing for this long: a client that stopped sending
// loses nothing by the close, and a stalled one gives its place back at once.
const long long DRAIN_IDLE_MS = 100;
const size_t DRAIN_BYTES = 256 * 1024;
// What a busy instance asks its client to wait before trying again.
const int BUSY_RETRY_S = 2;

// "Busy", and when to try again.
http_reply reply_busy(bool signin, int retry_s = BUSY_RETRY_S) {
    http_reply reply =
        signin ? reply_signin_busy() : reply_refusal(503, "The service is busy. Please try again.");
    reply.headers.emplace_back("Retry-After", std::to_string(retry_s));
    return reply;
}

// Whether reply is the store's "not available", which an overloaded instance makes too: its
// requests run out of the store's time while they wait for cores, not for the database.
bool unreachable_reply(const http_reply &reply) {
    static const std::string text = reply_unreachable().body;
    return reply.status == 503 && reply.body == text;
}

// A route's work that waited for a core this long, or a tenth of it and a quarter of its time,
// was slowed by the machine, not by its database.
const long long STARVED_NS = 100LL * 1000 * 1000;

// Nanoseconds the calling thread has waited for a core since it started (Linux's schedstat,
// which counts time runnable but not running, never time blocked on the database); 0 when the
// system does not say.
struct schedstat_file {
    int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);  // this thread's own
    ~schedstat_file() {
        if (fd >= 0) ::close(fd);
    }
};

long long core_wait_now_ns() {
    thread_local schedstat_file file;
    if (file.fd < 0) return 0;
    char text[96];
    ssize_t got = ::pread(file.fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    text[got] = '\0';
    unsigned long long ran = 0, waited = 0;
    return std::sscanf(text, "%llu %llu", &ran, &waited) == 2 ? static_cast<long long>(waited) : 0;
}

// A work's start reads the figure at most this often per thread: a reading this old moves the
// start back by at most as much, far inside what counts as starved.
const long long CORE_WAIT_SAMPLE_US = 2000;

// The thread's figure as of at most CORE_WAIT_SAMPLE_US ago, and when it was read.
struct core_wait_sample {
    long long waited_ns = 0;
    long long at_us = -CORE_WAIT_SAMPLE_US;
};

core_wait_sample core_wait_recent() {
    thread_local core_wait_sample last;
    long long now = monotonic_us();
    if (now - last.at_us >= CORE_WAIT_SAMPLE_US) last = core_wait_sample{core_wait_now_ns(), now};
    return last;
}

// Where a route's work on a pool thread began, to tell afterwards whether cores were short.
struct work_start {
    core_wait_sample sampled = core_wait_recent();
    long long at_us = monotonic_us();
};

// Whether the work since start waited for cores long enough to have run out of the store's
// time for that reason.
bool starved_since(const work_start &start) {
    long long waited = core_wait_now_ns() - start.sampled.waited_ns;
    long long took_ns = (monotonic_us() - start.sampled.at_us) * 1000;
    return waited >= STARVED_NS || (waited >= STARVED_NS / 10 && waited * 4 >= took_ns);
}

enum class phase { reading, working, writing, draining, closed };

struct http_conn : conversation, std::enable_shared_from_this<http_conn> {
    asio::steady_timer pause;  // between the small reads of a dribbling client; the drain's idle
    int reads = 0;             // reads of this request so far
    phase now = phase::reading;
    long long started_us = 0;  // for the latency figures, finer than the deadlines need
    std::string in;            // bytes of the request so far, read straight into it
    http_framer framer;
    size_t want = HEAD_ALLOWANCE;  // bytes in holds at most: the allowance, then the request
    long long charged = 0;         // bytes taken from the service's request budget
    std::unique_ptr<char[]> junk;  // what a closing connection reads and drops, while it does
    size_t drained = 0;
    http_request request{};
    api_request call;
    const route *row = nullptr;
    http_reply reply;
    const char *label = "other";
    std::string head;  // the reply's head, then its body, written as one
    std::string body;
    std::shared_ptr<const std::string> wire;  // in their place: the bytes of a shared reply
    size_t sent = 0;                          // of head and body
    bool whole = false;    // the request was read to its last byte and no further
    bool reading = false;  // in read_more's loop: a further read is taken there
    bool read_again = false;
    // The request must have arrived by then; the deadline is set only once it is waited for, so
    // a request read at once costs no timer.
    std::chrono::steady_clock::time_point read_by;
    bool read_deadline_set = false;

    http_conn(std::unique_ptr<connection_slot> s, tcp::socket sock, std::string early)
        : conversation(std::move(s), std::move(sock)),
          pause(socket.get_executor()),
          in(std::move(early)) {}
    ~http_conn() {
        if (!srv()->tearing_down) release_budget();
    }

    bool admin() const { return kind() == port_kind::admin; }

    void start() {
        started_us = monotonic_us();
        read_by = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(srv()->options.client_timeout_ms);
        seat_waiting(slot.get());
        if (in.empty())
            read_more();
        else
            consider(in.size());  // the client's first bytes came with the proxy's header
    }

    void on_deadline() {
        if (now == phase::reading) {
            metrics_refusal(&srv()->metrics, refusal::request_deadline);
            boost::system::error_code ignored;
            socket.cancel(ignored);
            refuse(408, "The request did not arrive in time.");
            return;
        }
        if (now == phase::working) return;  // the worker answers; its own waits are bounded
        close();                            // a reader too slow for our reply, or the drain
    }

    // Reads into the free end of in, never past what the request may hold, straight from the
    // socket while it has bytes, then waits for more. A read asked for from within the loop
    // (by consider) is taken by the loop, so a long request does not nest calls.
    void read_more() {
        if (reading) {
            read_again = true;
            return;
        }
        reading = true;
        do {
            read_again = false;
            if (now != phase::reading) break;
            size_t room = want - in.size();
            if (room > READ_CHUNK) room = READ_CHUNK;
            // Read through the thread's buffer, so the request keeps only what it sent: most
            // are a few hundred bytes, read at once.
            thread_local char chunk[READ_CHUNK];
            ssize_t n = ::recv(socket.native_handle(), chunk, room, 0);
            int error = n < 0 ? errno : 0;
            if (n > 0) {
                size_t got = static_cast<size_t>(n);
                if (in.capacity() < in.size() + got)
                    in.reserve(std::min(want, std::max(in.size() + got, 2 * in.capacity())));
                in.append(chunk, got);
                on_read(boost::system::error_code(), static_cast<size_t>(n));
            } else if (n == 0) {
                on_read(asio::error::eof, 0);
            } else if (error == EINTR) {
                read_again = true;
            } else if (error == EAGAIN || error == EWOULDBLOCK) {
                wait_within_deadline();
                socket.async_wait(tcp::socket::wait_read,
                                  [self = shared_from_this()](const boost::system::error_code &ec) {
                                      if (self->now != phase::reading) return;  // answered
                                      if (ec)
                                          self->on_read(ec, 0);
                                      else
                                          self->read_more();
                                  });
            } else {
                on_read(boost::system::error_code(error, boost::system::system_category()), 0);
            }
        } while (read_again);
        reading = false;
    }

    void wait_within_deadline() {
        if (read_deadline_set) return;
        read_deadline_set = true;
        deadline.expires_at(read_by);
        deadline.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
            if (!ec) self->on_deadline();
        });
    }

    void read_later() {
        wait_within_deadline();
        pause.expires_after(std::chrono::milliseconds(PAUSE_MS));
        pause.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
            if (!ec && self->now == phase::reading) self->read_more();
        });
    }

    // Takes what the body needs beyond the allowance from the service's budget; false when it
    // has no room.
    bool charge_budget(size_t total) {
        if (total <= HEAD_ALLOWANCE) return true;
        long long need = static_cast<long long>(total - HEAD_ALLOWANCE);
        long long budget = srv()->options.request_buffer_bytes;
        if (srv()->request_bytes.fetch_add(need) + need > budget) {
            srv()->request_bytes -= need;
            return false;
        }
        charged = need;
        return true;
    }

    void release_budget() {
        if (charged == 0) return;
        srv()->request_bytes -= charged;
        charged = 0;
    }

    void on_read(const boost::system::error_code &ec, size_t n) {
        if (now != phase::reading) return;
        if (ec) {
            if (!in.empty()) log_line("%s - incomplete request dropped", slot->peer);
            close();
            return;
        }
        consider(n);
    }

    // Frames what has arrived (n bytes of it just now).
    void consider(size_t n) {
        if (!slot->via_proxy && proxy_looks(in.data(), in.size()) == proxy_look::yes) {
            refuse(400, "A PROXY header is taken only from the service's own load balancers.");
            return;
        }
        bool head_known = framer.head_done;
        frame_state state = framer_feed(&framer, in.data(), in.size(), &request);
        if (!head_known && framer.head_done && state != frame_state::bad &&
            state != frame_state::too_large && state != frame_state::head_too_large) {
            size_t total = request.head_length + request.content_length;
            if (!charge_budget(total)) {
                refuse(503, "The service is busy. Please try again.", BUSY_RETRY_S);
                return;
            }
            if (total > want) {
                want = total;
                in.reserve(total);  // once, to the byte: no doubling past what was announced
            }
        }
        if (state == frame_state::more && in.size() < want) {
            if (++reads > FREE_READS && n < SMALL_READ)
                read_later();
            else
                read_more();
            return;
        }
        if (state == frame_state::more) state = frame_state::head_too_large;  // cannot happen
        switch (state) {
        case frame_state::done: dispatch(); return;
        case frame_state::too_large: refuse(413, request.why); return;
        case frame_state::head_too_large: refuse(431, request.why); return;
        default: refuse(400, request.why[0] ? request.why : "malformed request"); return;
        }
    }

    // Chosen, while it waited for its request, to give its seat on a full port to a client of
    // an address holding fewer: told busy and closed.
    void make_room() {
        if (now != phase::reading) return;
        log_line("%s - ended to seat a client of a lighter address (%lld ms)", slot->peer,
                 monotonic_ms() - started);
        turn_away(&socket, kind());
        close();
    }

    // Whether the request goes on to be answered: not when the connection was chosen to make
    // room meanwhile.
    bool keep_seat() {
        if (seat_busy(slot.get())) return true;
        make_room();
        return false;
    }

    // The request answered without its route; retry_s, when given, says when to try again.
    void refuse(int status, const char *why, int retry_s = 0) {
        if (!keep_seat()) return;
        reply = reply_refusal(status, why);
        if (retry_s > 0) reply.headers.emplace_back("Retry-After", std::to_string(retry_s));
        log_line("%s - %d %s (%lld ms)", slot->peer, status, why, monotonic_ms() - started);
        metrics_request(&srv()->metrics, admin() ? "admin" : "unframed", status,
                        monotonic_us() - started_us);
        write_reply();
    }

    // The route's row says where it runs: the worker pool, or the sign-in pool after its
    // gate (looked up off the network threads, since holds live in the database).
    void dispatch() {
        if (!keep_seat()) return;
        now = phase::working;
        row = route_find(request, admin());
        label = admin() ? "admin" : route_label(request);
        call.head = &request;
        call.body = in.data() + request.head_length;
        whole = in.size() == request.head_length + request.content_length;
        if (route_is_local(*row, request)) {
            answer_here();
            return;
        }
        if (row->shared) {
            if (store_reads_local(srv()->db) && slot->http_thread >= 0)
                join_local_run();
            else
                share_run();
            return;
        }
        auto self = shared_from_this();
        asio::post(*srv()->work, [self] { self->admit(); });
    }

    // A route that needs nothing from the store, answered on this thread at once.
    void answer_here() {
        api_context context = make_context();
        if (route_admit(*row, &context, &call, &reply)) reply = route_answer(*row, &context, call);
        finish_request();
    }

    // A sign-in the pool would not take: busy, and when its address spent its budget of hashes,
    // when to come back.
    void signin_refused(signin_admission why) {
        server *s = srv();
        if (why == signin_admission::spent) {
            metrics_refusal(&s->metrics, refusal::signin_budget);
            reply = reply_busy(true, signin_budget_retry_s(&s->signins, slot->address));
        } else {
            metrics_refusal(&s->metrics, refusal::signin_queue);
            reply = reply_busy(true);
        }
    }

    // An overloaded instance is not an unavailable database: the store's "not available" made
    // while the route's work waited for cores is "busy", with when to try again.
    void busy_if_starved(const work_start &start) {
        if (unreachable_reply(reply) && starved_since(start))
            reply = reply_busy(row->pool == route_pool::signin);
    }

    void admit() {
        server *s = srv();
        const work_start start;
        api_context context = make_context();
        // A storm's sign-ins that could not be answered in time, and those of an address that
        // spent its budget of hashes, are told "busy" before they cost the database a look-up
        // of their holds.
        signin_admission may = signin_admission::yes;
        if (row->pool == route_pool::signin &&
            (may = signin_may_wait(&s->signins, slot->address, started)) != signin_admission::yes) {
            signin_refused(may);
            auto self = shared_from_this();
            asio::post(socket.get_executor(), [self] { self->finish_request(); });
            return;
        }
        bool admitted = route_admit(*row, &context, &call, &reply);
        if (admitted && row->pool == route_pool::signin) {
            auto self = shared_from_this();
            may = signin_enqueue(&s->signins, slot->address, started,
                                 [self] { self->hash_signin(); });
            if (may == signin_admission::yes) return;
            signin_refused(may);
        } else if (admitted) {
            reply = route_answer(*row, &context, call);
        }
        busy_if_starved(start);
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self] { self->finish_request(); });
    }

    // Waits on this thread for the route's run at the end of the loop's turn, starting one when
    // none is due.
    void join_local_run() {
        server *s = srv();
        local_routes &here = s->http_lines[slot->http_thread];
        std::vector<std::shared_ptr<void>> &waiting = here.by_row[row];
        waiting.push_back(shared_from_this());
        if (waiting.size() > 1) return;
        const route *r = row;
        asio::post(socket.get_executor(), [s, &here, r] { run_local(s, &here, r); });
    }

    // On the HTTP thread: the route run once without waiting (the store reads a file) for the
    // requests that came in this turn; if the store would have had to wait, a worker's run
    // answers them instead, the answer made here dropped.
    static void run_local(server *s, local_routes *here, const route *r) {
        std::vector<std::shared_ptr<void>> now;
        now.swap(here->by_row[r]);
        if (now.empty()) return;
        auto first = std::static_pointer_cast<http_conn>(now.front());
        if (store_try_now_begin(s->db)) {
            api_context context = first->make_context();
            http_reply made;
            if (route_admit(*r, &context, &first->call, &made))
                made = route_answer(*r, &context, first->call);
            if (store_try_now_end()) {
                const shared_reply answer = shared_reply_of(made);
                for (const std::shared_ptr<void> &waiter : now)
                    std::static_pointer_cast<http_conn>(waiter)->finish_shared(answer);
                return;
            }
        }
        for (const std::shared_ptr<void> &waiter : now)
            std::static_pointer_cast<http_conn>(waiter)->share_run();
    }

    // One reply for the requests of a run: its head and body as one string, built once, and
    // what their figures and access lines tell of it.
    struct shared_reply {
        std::shared_ptr<const std::string> wire;
        int status = 200;
        size_t body_bytes = 0;
    };

    static shared_reply shared_reply_of(const http_reply &answer) {
        auto wire = std::make_shared<std::string>();
        reply_head(answer, wire.get());
        wire->append(answer.body);
        return {std::move(wire), answer.status, answer.body.size()};
    }

    // Waits for the route's next run, starting one when none is going.
    void share_run() {
        shared_routes &all = srv()->shared;
        bool first = false;
        {
            std::lock_guard<std::mutex> hold(all.lock);
            shared_route &line = all.by_row[row];
            line.waiting.push_back(shared_from_this());
            first = !line.running;
            line.running = true;
        }
        if (!first) return;
        server *s = srv();
        const route *r = row;
        asio::post(*s->work, [s, r] { run_shared(s, r); });
    }

    // On a worker: runs the route for the requests waiting now, then again while more came
    // meanwhile. Each connection finishes on its own thread, one hand-over per thread.
    static void run_shared(server *s, const route *r) {
        for (;;) {
            std::vector<std::shared_ptr<void>> now;
            {
                std::lock_guard<std::mutex> hold(s->shared.lock);
                shared_route &line = s->shared.by_row[r];
                if (line.waiting.empty()) {
                    line.running = false;
                    return;
                }
                now.swap(line.waiting);
            }
            auto first = std::static_pointer_cast<http_conn>(now.front());
            const work_start start;
            api_context context = first->make_context();
            if (route_admit(*r, &context, &first->call, &first->reply))
                first->reply = route_answer(*r, &context, first->call);
            first->busy_if_starved(start);
            const shared_reply answer = shared_reply_of(first->reply);
            std::vector<std::vector<std::shared_ptr<http_conn>>> by_thread;
            for (const std::shared_ptr<void> &waiter : now) {
                auto c = std::static_pointer_cast<http_conn>(waiter);
                auto same = std::find_if(by_thread.begin(), by_thread.end(), [&](const auto &g) {
                    return g.front()->socket.get_executor() == c->socket.get_executor();
                });
                if (same == by_thread.end())
                    by_thread.push_back({c});
                else
                    same->push_back(c);
            }
            for (auto &group : by_thread) {
                auto where = group.front()->socket.get_executor();
                asio::post(where, [group = std::move(group), answer] {
                    for (const auto &c : group) c->finish_shared(answer);
                });
            }
        }
    }

    // On the sign-in pool, in its turn.
    void hash_signin() {
        server *owner = srv();
        if (owner->stopping) return;
        if (!signin_in_time(&owner->signins, started)) {
            // Its client has given up by now: a hash for nobody would only delay the next.
            metrics_refusal(&owner->metrics, refusal::signin_gave_up);
            reply = reply_busy(true);
        } else {
            api_context context = make_context();
            const work_start start;
            reply = route_answer(*row, &context, call);
            signin_cost_add(&owner->signins, monotonic_us() - start.at_us);
            busy_if_starved(start);
        }
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self] { self->finish_request(); });
    }

    api_context make_context() {
        api_context context;
        context.db = srv()->db;
        context.metrics = &srv()->metrics;
        context.address = slot->address;
        context.via_trusted_proxy = slot->via_proxy;  // only then is X-Forwarded-Proto believed
        if (!srv()->options.relay.host.empty()) context.relay = &srv()->options.relay;
        return context;
    }

    // The answered request's figures and access line.
    void account(int status, size_t body_bytes) {
        if (!admin()) metrics_request(&srv()->metrics, label, status, monotonic_us() - started_us);
        if (log_lines_on())
            log_line("%s \"%s %s\" %d %zu (%lld ms)", slot->peer, request.method,
                     request_log_target(request.target).c_str(), status, body_bytes,
                     monotonic_ms() - started);
    }

    void finish_request() {
        account(reply.status, reply.body.size());
        write_reply();
    }

    void finish_shared(const shared_reply &answer) {
        account(answer.status, answer.body_bytes);
        wire = answer.wire;
        reply = http_reply();
        start_writing();
    }

    void write_reply() {
        reply_head(reply, &head);
        body = std::move(reply.body);
        reply = http_reply();
        start_writing();
    }

    void start_writing() {
        now = phase::writing;
        call = api_request();
        std::string().swap(in);  // the request is no longer needed while the reply goes out
        framer_reset(&framer);
        release_budget();
        sent = 0;
        write_more(false);
    }

    // Writes what is left of head and body straight to the socket; when it takes no more, waits
    // until it does, the reply's whole write bounded by one client deadline from then.
    void write_more(bool waited) {
        const std::string &first = wire ? *wire : head;
        const size_t total = first.size() + body.size();
        while (sent < total) {
            iovec parts[2];
            int count = 0;
            if (sent < first.size())
                parts[count++] = {const_cast<char *>(&first[sent]), first.size() - sent};
            size_t body_from = sent > first.size() ? sent - first.size() : 0;
            if (body_from < body.size())
                parts[count++] = {&body[body_from], body.size() - body_from};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<size_t>(count);
            ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL);
            if (n >= 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                close();
                return;
            }
            if (!waited)
                deadline_after(this, srv()->options.client_timeout_ms, &http_conn::on_deadline);
            socket.async_wait(tcp::socket::wait_write,
                              [self = shared_from_this()](const boost::system::error_code &ec) {
                                  if (ec || self->now != phase::writing) {
                                      self->close();
                                      return;
                                  }
                                  self->write_more(true);
                              });
            return;
        }
        on_written();
    }

    // A request read to its last byte, with nothing more from its client: closed at once, as
    // nothing unread can turn the close into a reset. Otherwise our side is shut, what the peer
    // still sends is read and dropped for a short while, so the reply is not lost to a reset;
    // then the socket is closed.
    void on_written() {
        if (now != phase::writing) {
            close();
            return;
        }
        if (whole) {
            char next;
            ssize_t n = ::recv(socket.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                close();
                return;
            }
        }
        now = phase::draining;
        junk.reset(new char[DRAIN_CHUNK]);
        // Answered: the seat and the place under its address go back before the client can see
        // the end of the reply and connect again. The drain holds only its port's room.
        admission_release(slot.get());
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        deadline_after(this, DRAIN_MS, &http_conn::on_deadline);
        drain();
    }

    void drain() {
        pause.expires_after(std::chrono::milliseconds(DRAIN_IDLE_MS));
        pause.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
            if (!ec && self->now == phase::draining) self->close();
        });
        socket.async_read_some(
            asio::buffer(junk.get(), DRAIN_CHUNK),
            [self = shared_from_this()](const boost::system::error_code &ec, size_t n) {
                self->drained += n;
                if (ec || self->drained >= DRAIN_BYTES)
                    self->close();
                else
                    self->drain();
            });
    }

    void close() {
        if (now == phase::closed) return;
        now = phase::closed;
        deadline.cancel();
        pause.cancel();
        admission_release(slot.get());  // now, not once the cancelled waits have run
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};

}  // namespace

void start_http(std::unique_ptr<connection_slot> slot, tcp::socket socket, std::string early) {
    conversation_start(
        std::make_shared<http_conn>(std::move(slot), std::move(socket), std::move(early)));
}
