// How failed sign-ins hold back their member and their address: the delays and how long they
// are remembered. The counts themselves live in the store, shared by every instance.
#ifndef BVS_SIGNIN_GUARD_H
#define BVS_SIGNIN_GUARD_H

const long long SIGNIN_MEMBER_CAP_MS = 30 * 1000;        // a member waits at most this long
const long long SIGNIN_ADDRESS_CAP_MS = 15 * 60 * 1000;  // a guessing address waits up to this
const long long SIGNIN_FORGET_MS = 60 * 60 * 1000;       // quiet for an hour: start afresh
const long long SIGNIN_TRUST_MS = 30LL * 24 * 60 * 60 * 1000;  // a member's usual address

// The longest member ID and password a sign-in takes; anything longer is checked against nothing
// real, so the members file and --add-member refuse a password over this at start.
const unsigned long SIGNIN_MEMBER_ID_MAX = 64;
const unsigned long SIGNIN_PASSWORD_MAX = 256;

// The delay after n failures in a row: none for the first few, then doubling up to a cap.
long long signin_delay_ms(int failures, long long cap_ms);

#endif
