// What the request log shows of a request: its target without the values of its query, so a
// token or password a client put there never reaches the log.
#ifndef BVS_REQUEST_LOG_H
#define BVS_REQUEST_LOG_H

#include <string>

// The target's path as sent, then, when it has a query, '?' and the query's names without
// their values: "/api/mail?folder=inbox&token=..." is "/api/mail?folder&token".
std::string request_log_target(const char *target);

#endif
