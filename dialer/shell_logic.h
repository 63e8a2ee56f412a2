// Shell helper logic without window handles: the portal page URL.
#ifndef BVDIAL_SHELL_LOGIC_H
#define BVDIAL_SHELL_LOGIC_H

#define BV_PORTAL_URL_CAP 256

// Formats "http://host/path" into url (capacity url_cap), cut and always terminated.
void format_portal_url(char *url, int url_cap, const char *host, const char *path);

#endif
