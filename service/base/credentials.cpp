// Secrets of the service on libsodium: Argon2id hashes, random tokens, token digests, hex.
#include "base/credentials.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <sodium.h>

namespace {

// Argon2id at 19 MiB and 2 passes: the OWASP minimum, about 30 ms here.
const unsigned long long HASH_PASSES = 2;
const size_t HASH_MEMORY = 19u * 1024u * 1024u;

// Makes the decoy once even if credentials_start() is called again; later calls report the same
// decoy_ready, so a failed hash is not tried again.
std::once_flag decoy_made;
char decoy_hash[crypto_pwhash_STRBYTES];
bool decoy_ready = false;

// hash_mutex guards the three counters below; hash_free is signalled when a place frees up or the
// limit is set.
std::mutex hash_mutex;
std::condition_variable hash_free;
int hashes_running = 0;
int hashes_at_once = 2;  // until the service sets it from its options
int hashes_peak = 0;

// Holds one of the hashes_at_once places for its lifetime: declared just before the libsodium
// call, it waits for a place and gives it back when the function returns.
struct hash_slot {
    hash_slot() {
        std::unique_lock<std::mutex> lock(hash_mutex);
        hash_free.wait(lock, [] { return hashes_running < hashes_at_once; });
        ++hashes_running;
        if (hashes_running > hashes_peak) hashes_peak = hashes_running;
    }
    ~hash_slot() {
        std::lock_guard<std::mutex> lock(hash_mutex);
        --hashes_running;
        hash_free.notify_one();
    }
};

// Writes up to 32 random bytes as hex, fewer when out is too small: a capacity of 10 gives 4
// bytes, so 8 digits and the terminator. Capacity must be at least 1. The cut comes first because
// sodium_bin2hex aborts on a buffer too short for digits and terminator.
void random_hex(char *out, size_t capacity, size_t bytes) {
    unsigned char raw[32];
    if (bytes > sizeof raw) bytes = sizeof raw;
    if (capacity < bytes * 2 + 1) bytes = (capacity - 1) / 2;
    random_bytes(raw, bytes);
    sodium_bin2hex(out, capacity, raw, bytes);
    sodium_memzero(raw, sizeof raw);
}

}  // namespace

bool credentials_start() {
    // sodium_init() returns 1 when the library is already started, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return false;
    std::call_once(decoy_made, [] {
        char secret[65];
        random_hex(secret, sizeof secret, 32);
        decoy_ready = crypto_pwhash_str(decoy_hash, secret, std::strlen(secret), HASH_PASSES,
                                        HASH_MEMORY) == 0;
        sodium_memzero(secret, sizeof secret);
    });
    return decoy_ready;
}

const char *credential_decoy() {
    return decoy_hash;
}

void credentials_set_parallel(int count) {
    std::lock_guard<std::mutex> lock(hash_mutex);
    hashes_at_once = count < 1 ? 1 : count;
    hash_free.notify_all();  // a raised limit lets more of the waiting ones in
}

int credentials_parallel() {
    std::lock_guard<std::mutex> lock(hash_mutex);
    return hashes_at_once;
}

int credentials_peak_reset() {
    std::lock_guard<std::mutex> lock(hash_mutex);
    int peak = hashes_peak;
    // Restarts from the hashes still running, not from 0: with a peak of 5 and 2 running, it
    // returns 5 and counts on from 2.
    hashes_peak = hashes_running;
    return peak;
}

bool credential_hash(const char *password, char *out, size_t capacity) {
    if (capacity < crypto_pwhash_STRBYTES) return false;
    hash_slot slot;
    return crypto_pwhash_str(out, password, std::strlen(password), HASH_PASSES, HASH_MEMORY) == 0;
}

bool credential_verify(const char *hash, const char *password) {
    char stored[crypto_pwhash_STRBYTES] = {};  // the call reads a full-size buffer
    size_t length = std::strlen(hash);
    if (length >= sizeof stored) return false;
    std::memcpy(stored, hash, length);
    hash_slot slot;
    // Passes and memory are read from the stored hash, so hashes made with other costs still
    // verify.
    return crypto_pwhash_str_verify(stored, password, std::strlen(password)) == 0;
}

void token_new(char *out, size_t capacity) {
    random_hex(out, capacity, 32);
}

void token_digest(const char *token, unsigned char digest[TOKEN_DIGEST_BYTES]) {
    // Unkeyed and taken over the hex text, so the same token gives the same digest each time and
    // can be found by it.
    crypto_generichash(digest, TOKEN_DIGEST_BYTES, reinterpret_cast<const unsigned char *>(token),
                       std::strlen(token), nullptr, 0);
}

void session_id_new(char *out, size_t capacity) {
    if (capacity < 2) {
        if (capacity == 1) out[0] = '\0';
        return;
    }
    out[0] = 'S';
    random_hex(out + 1, capacity - 1, 12);
}

void random_bytes(unsigned char *bytes, size_t size) {
    randombytes_buf(bytes, size);
}

std::string to_hex(const unsigned char *bytes, size_t size) {
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, size);
    out.pop_back();
    return out;
}

bool from_hex(const std::string &text, unsigned char *bytes, size_t size) {
    // On false, bytes may already be partly written.
    size_t got = 0;
    return text.size() == size * 2 &&
           sodium_hex2bin(bytes, size, text.c_str(), text.size(), nullptr, &got, nullptr) == 0 &&
           got == size;
}
