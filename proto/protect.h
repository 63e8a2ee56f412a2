// Per-user data protection seam: seals the remembered password for this user on this machine.
#ifndef BV_PROTECT_H
#define BV_PROTECT_H

// Seals plain[0..plain_len) into sealed (capacity sealed_cap); *sealed_len gets the blob's size.
// Returns 1 on success, else 0 with *sealed_len 0.
int protect_seal(const unsigned char *plain, int plain_len, unsigned char *sealed, int sealed_cap,
                 int *sealed_len);

// Opens a blob from protect_seal into plain (capacity plain_cap); *plain_len gets its size.
// Returns 0, with *plain_len 0, for a blob sealed by another user or on another machine, a
// damaged or cut blob, or one larger than plain_cap.
int protect_open(const unsigned char *sealed, int sealed_len, unsigned char *plain, int plain_cap,
                 int *plain_len);

// Wipes a buffer that held a secret, in a way the compiler may not leave out.
void protect_wipe(void *data, int length);

// Test hook: the file that names this machine (by default /etc/machine-id). Null restores the
// default. Windows binds protection to the user's logon and the machine itself and ignores it.
void protect_use_machine_id_file(const char *path);

#endif
