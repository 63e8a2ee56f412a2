// check_brevane's checks over the client library: a port's answer and the member's sign-in.
#ifndef BV_PLUGIN_PROBE_H
#define BV_PLUGIN_PROBE_H

#include "plugin_logic.h"

// Checks one port of host, the whole exchange (connect, sends, receives) ending within
// timeout_ms; fills *result.
void probe_port(const char *host, const check_target &target, int timeout_ms, check_result *result);

// Signs member in at host through the library's own sign-in call; fills *result.
void probe_login(const char *host, const member_login &member, check_result *result);

#endif
