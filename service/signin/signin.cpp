// The sign-in rule: holds after failed sign-ins, the hash of every attempt, the counting.
#include "signin/signin.h"

#include "base/credentials.h"

namespace {

// The same words as the HTTP doors' 503 of a database out of reach.
const char *const UNREACHABLE_TEXT =
    "The service is not available right now. Please try again later.";

// IDs and passwords of a length and form a member can have; anything else is checked against
// nothing real (and fails at the same cost).
bool plain_credentials(const std::string &member_id, const std::string &password) {
    return member_id.size() <= 64 && password.size() <= 256 &&
           member_id.find('\0') == std::string::npos && password.find('\0') == std::string::npos;
}

}  // namespace

bool signin_held(store *db, service_metrics *metrics, const std::string &address,
                 const std::string &member_id, const std::string &password, signin_outcome *out) {
    std::string guard_key = plain_credentials(member_id, password) ? member_id : std::string("?");
    long long wait = store_signin_wait(db, address, guard_key);
    if (wait < 0) {
        // The holds could not be read: a sign-in never goes ahead unheld.
        out->status = 503;
        out->text = UNREACHABLE_TEXT;
        return true;
    }
    if (wait == 0) return false;
    metrics_refusal(metrics, refusal::signin_throttled);
    out->status = 429;
    out->text = "Too many failed sign-ins. Please wait " + std::to_string((wait + 999) / 1000) +
                " seconds and try again.";
    return true;
}

signin_outcome signin_check(store *db, service_metrics *metrics, const std::string &address,
                            const std::string &member_id, const std::string &password,
                            signin_by by) {
    signin_outcome out;
    bool plain = plain_credentials(member_id, password);
    std::string guard_key = plain ? member_id : std::string("?");
    // Again after the wait for a hash: failures counted meanwhile hold this one back too.
    if (signin_held(db, metrics, address, member_id, password, &out)) return out;
    ++metrics->signins;
    bool known = plain && store_find_member(db, member_id.c_str(), &out.member);
    if (store_unreachable()) {  // the database's failure, never a failed sign-in
        out.status = 503;
        out.text = UNREACHABLE_TEXT;
        return out;
    }
    // An unknown ID costs a hash all the same, so timing does not tell which IDs exist.
    bool verified = credential_verify(known ? out.member.hash.c_str() : credential_decoy(),
                                      plain ? password.c_str() : "");
    if (!known || !verified) {
        ++metrics->signin_failures;
        store_signin_failed(db, address, guard_key);
        if (known && by == signin_by::visitor)
            store_signin_unseen_add(db, out.member.id);  // shown on the member's page
        out.status = 401;
        out.text = "Invalid Member ID or password.";
        return out;
    }
    store_signin_passed(db, address, out.member.id);
    out.status = 200;
    return out;
}
