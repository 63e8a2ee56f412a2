// Failed sign-ins slow their member and their address down, for a while, with bounded memory.
#include "signin_guard.h"

namespace {

const int FREE_FAILURES = 5;                            // mistypes cost nothing
const long long MEMBER_CAP_MS = 30 * 1000;              // a member waits at most this long
const long long ADDRESS_CAP_MS = 15 * 60 * 1000;        // a guessing address waits up to this
const long long FORGET_MS = 60 * 60 * 1000;             // quiet for an hour: start afresh
const long long TRUST_MS = 30LL * 24 * 60 * 60 * 1000;  // a member's usual address, a month
const size_t MAX_ENTRIES = 100000;                      // per table, so a flood cannot grow it

// Runs before an insert, so a table stays within MAX_ENTRIES. Stale entries are swept only once
// the table is full; if none was stale, one entry goes, whichever begin() yields.
template <typename Table, typename Stale>
void make_room(Table *table, Stale stale) {
    if (table->size() < MAX_ENTRIES) return;
    for (auto it = table->begin(); it != table->end();)
        it = stale(it->second) ? table->erase(it) : std::next(it);
    if (table->size() >= MAX_ENTRIES) table->erase(table->begin());
}

long long left_ms(const std::unordered_map<std::string, guard_entry> &table, const std::string &key,
                  long long now_ms) {
    // Looked up with find, not operator[], so asking about an unknown key adds no entry.
    auto it = table.find(key);
    if (it == table.end() || it->second.until_ms <= now_ms) return 0;
    return it->second.until_ms - now_ms;
}

void count_failure(std::unordered_map<std::string, guard_entry> *table, const std::string &key,
                   long long now_ms, long long cap_ms) {
    // Room is made before the lookup: the sweep may erase this very key, which would leave e
    // dangling.
    make_room(table, [now_ms](const guard_entry &e) { return now_ms - e.last_ms > FORGET_MS; });
    guard_entry &e = (*table)[key];
    // Must precede the increment, so that a failure after a quiet hour counts as the first.
    if (now_ms - e.last_ms > FORGET_MS) e.failures = 0;
    ++e.failures;
    e.last_ms = now_ms;
    e.until_ms = now_ms + signin_delay_ms(e.failures, cap_ms);
}

}  // namespace

// The sixth failure costs 2000 ms and each further one doubles it: the tenth gives 2000 << 4 =
// 32000, which the member cap cuts to 30000. The address cap of 900000 takes over at the
// fifteenth, where 2000 << 9 is 1024000.
long long signin_delay_ms(int failures, long long cap_ms) {
    if (failures <= FREE_FAILURES) return 0;
    int doublings = failures - FREE_FAILURES - 1;
    // Bounds the shift, so a huge count cannot overflow the delay.
    if (doublings > 30) return cap_ms;
    long long delay = 2000LL << doublings;
    return delay < cap_ms ? delay : cap_ms;
}

long long signin_wait_ms(signin_guard *g, const std::string &address, const std::string &member,
                         long long now_ms) {
    std::lock_guard<std::mutex> hold(g->lock);
    long long wait = left_ms(g->addresses, address, now_ms);
    auto trusted = g->trusted.find(member + " " + address);
    bool usual = trusted != g->trusted.end() && now_ms - trusted->second < TRUST_MS;
    // A usual address skips only the member's hold; the address's own hold still counts. The
    // longer of the two wins, they are not added.
    if (!usual) {
        long long member_wait = left_ms(g->members, member, now_ms);
        if (member_wait > wait) wait = member_wait;
    }
    return wait;
}

void signin_failed(signin_guard *g, const std::string &address, const std::string &member,
                   long long now_ms) {
    std::lock_guard<std::mutex> hold(g->lock);
    count_failure(&g->addresses, address, now_ms, ADDRESS_CAP_MS);
    count_failure(&g->members, member, now_ms, MEMBER_CAP_MS);
}

void signin_passed(signin_guard *g, const std::string &address, const std::string &member,
                   long long now_ms) {
    std::lock_guard<std::mutex> hold(g->lock);
    g->addresses.erase(address);
    g->members.erase(member);
    make_room(&g->trusted, [now_ms](long long at) { return now_ms - at > TRUST_MS; });
    // The key must be built exactly as signin_wait_ms looks it up.
    g->trusted[member + " " + address] = now_ms;
}
