// Throttling of failed sign-ins per member and per client address, with growing delays.
#ifndef BVS_SIGNIN_GUARD_H
#define BVS_SIGNIN_GUARD_H

#include <mutex>
#include <string>
#include <unordered_map>

struct guard_entry {
    int failures = 0;
    long long until_ms = 0;  // no sign-in is tried before this
    long long last_ms = 0;   // the last failure, for forgetting
};

struct signin_guard {
    std::mutex lock;
    std::unordered_map<std::string, guard_entry> members;
    std::unordered_map<std::string, guard_entry> addresses;
    // "member address" pairs that signed in lately: a member's own usual address is never held
    // back by failures others cause on that member.
    std::unordered_map<std::string, long long> trusted;
};

// How long this sign-in must still wait (0 when it may go ahead).
long long signin_wait_ms(signin_guard *g, const std::string &address, const std::string &member,
                         long long now_ms);
void signin_failed(signin_guard *g, const std::string &address, const std::string &member,
                   long long now_ms);
void signin_passed(signin_guard *g, const std::string &address, const std::string &member,
                   long long now_ms);

// The delay after n failures in a row: none for the first few, then doubling up to a cap.
long long signin_delay_ms(int failures, long long cap_ms);

#endif
