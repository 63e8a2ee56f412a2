// The request log's view of a target: everything from an '=' of the query to the next '&' is
// left out, so whatever a client puts in a query's values stays out of the log.
#include "net/request_log.h"

#include <cstring>

std::string request_log_target(const char *target) {
    const char *question = std::strchr(target, '?');
    if (!question) return target;
    std::string shown(target, static_cast<size_t>(question - target) + 1);
    bool in_value = false;
    for (const char *p = question + 1; *p; ++p) {
        if (*p == '&')
            in_value = false;
        else if (*p == '=')
            in_value = true;
        if (!in_value) shown += *p;
    }
    return shown;
}
