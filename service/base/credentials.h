// Secrets of the service: password hashes, bearer tokens, session identifiers, and the random
// bytes and hex text they are made of (libsodium).
#ifndef BVS_CREDENTIALS_H
#define BVS_CREDENTIALS_H

#include <cstddef>
#include <string>

const size_t CREDENTIAL_HASH_MAX = 128;  // an encoded Argon2id hash, terminator counted
const size_t TOKEN_TEXT_MAX = 65;        // 64 hex digits and the terminator
const size_t TOKEN_DIGEST_BYTES = 32;    // what the store keeps instead of the token
const size_t SESSION_ID_MAX = 32;        // "S" and 24 hex digits, terminator counted

// Starts libsodium once; false when it cannot.
bool credentials_start();

// Argon2id with the OWASP minimum (19 MiB, 2 passes). At most credentials_parallel() run at
// once, so many simultaneous sign-ins queue instead of taking 19 MiB each.
bool credential_hash(const char *password, char *out, size_t capacity);
bool credential_verify(const char *hash, const char *password);
// A hash of a random secret made at start, verified against for unknown member IDs so they
// cost what known ones do.
const char *credential_decoy();

// How many hashes and verifications may run at once, process-wide (at least 1; 2 until set).
// Hashes already waiting see a raised limit at once.
void credentials_set_parallel(int count);
int credentials_parallel();
// The most that ran at once since the previous call (or start); the count starts over.
int credentials_peak_reset();

// A fresh bearer token of 64 hex digits, and the digest under which the store keeps it.
void token_new(char *out, size_t capacity);
void token_digest(const char *token, unsigned char digest[TOKEN_DIGEST_BYTES]);

// A fresh session identifier: safe to echo verbatim inside a JSON string.
void session_id_new(char *out, size_t capacity);

// Bytes from the system's secure random source.
void random_bytes(unsigned char *bytes, size_t size);
// Hex text of bytes, and back (false unless text is exactly 2 * size hex digits).
std::string to_hex(const unsigned char *bytes, size_t size);
bool from_hex(const std::string &text, unsigned char *bytes, size_t size);

#endif
