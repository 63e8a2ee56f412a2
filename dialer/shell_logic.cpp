// Shell helper logic: the address of a portal page on the configured host.
#include "shell_logic.h"

#include <cstdio>

void format_portal_url(char *url, int url_cap, const char *host, const char *path) {
    if (url == nullptr || url_cap <= 0) return;
    snprintf(url, static_cast<size_t>(url_cap), "http://%s%s", host != nullptr ? host : "",
             path != nullptr ? path : "");
    url[url_cap - 1] = '\0';
}
