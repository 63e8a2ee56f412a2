// The sign-in rule every door shares (the API and the portal today, POP3 and SMTP AUTH next):
// failed sign-ins hold back the ID and the address that made them, every attempt costs a hash
// (a decoy's for an ID nobody has), and a failure is counted where the member will see it.
//   signin.cpp  the holds, the check and its counting
#ifndef BVS_SIGNIN_H
#define BVS_SIGNIN_H

#include <string>

#include "base/metrics.h"
#include "store/store.h"

// What a sign-in came to.
struct signin_outcome {
    int status = 0;     // 200, 401, 429 or 503
    std::string text;   // the refusal's text
    member_row member;  // on 200
};

// Before the queue for a hash: true (429 and its text, or 503) while failed sign-ins hold this
// ID or the address.
bool signin_held(store *db, service_metrics *metrics, const std::string &address,
                 const std::string &member_id, const std::string &password, signin_outcome *out);
// Who gives the password: a visitor naming an ID, or a member already signed in confirming its
// own (the password change), whose mistypes the holds count but the member's page does not tell
// back to it as somebody's failed sign-ins.
enum class signin_by { visitor, member };

// On the hashing pool: the holds again, the hash (a decoy's for an unknown ID, at the same
// cost), and the failure counted or the holds cleared.
signin_outcome signin_check(store *db, service_metrics *metrics, const std::string &address,
                            const std::string &member_id, const std::string &password,
                            signin_by by = signin_by::visitor);

#endif
