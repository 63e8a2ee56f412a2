// Settings-store seam: the member's key of named, typed values (the registry, or a per-user file).
#ifndef BV_KEYSTORE_H
#define BV_KEYSTORE_H

#include <cstdint>

// An open key; the registry's HKEY on Windows, an in-memory copy of the settings file elsewhere.
struct keystore;
typedef keystore *ks_key;

// Value types, numbered as the registry numbers REG_SZ, REG_BINARY and REG_DWORD.
const uint32_t KS_SZ = 1;
const uint32_t KS_BINARY = 3;
const uint32_t KS_DWORD = 4;

// Statuses, numbered as the registry's error codes so the Windows seam passes them through.
const int KS_OK = 0;
const int KS_NOT_FOUND = 2;         // ERROR_FILE_NOT_FOUND: no such key or value
const int KS_ACCESS_DENIED = 5;     // ERROR_ACCESS_DENIED
const int KS_NO_MEMORY = 8;         // ERROR_NOT_ENOUGH_MEMORY
const int KS_INVALID = 87;          // ERROR_INVALID_PARAMETER
const int KS_MORE_DATA = 234;       // ERROR_MORE_DATA: the value is larger than the buffer
const int KS_CANT_READ = 1012;      // ERROR_CANTREAD
const int KS_CANT_WRITE = 1013;     // ERROR_CANTWRITE
const int KS_TYPE_MISMATCH = 1629;  // ERROR_DATATYPE_MISMATCH: found, but not of the wanted type

// Opens the member's key for reading (RegOpenKeyExA with KEY_READ). KS_NOT_FOUND on the first
// run, before anything was ever saved.
int ks_open_read(ks_key *key);

// Creates or opens the member's key for writing (RegCreateKeyExA, non-volatile, KEY_WRITE).
int ks_create_write(ks_key *key);

// Reads one value as RegQueryValueExA does: *type (may be null) gets its type; with data null,
// *size gets its byte count; else *size is the buffer's capacity on entry and the value's byte
// count on return, and KS_MORE_DATA means it did not fit (the buffer's bytes are then undefined).
// Value names match without regard to case, as in the registry.
int ks_query(ks_key key, const char *name, uint32_t *type, unsigned char *data, uint32_t *size);

// Writes one value, replacing any value of that name (RegSetValueExA); a text is passed with its
// terminator counted in size. Like the registry, the store may hold the value in memory until the
// key is closed; the settings file is then replaced whole in one step.
int ks_set(ks_key key, const char *name, uint32_t type, const unsigned char *data, uint32_t size);

// Closes a key from ks_open_read or ks_create_write, writing out what was set; a null key is
// ignored.
void ks_close(ks_key key);

// Single values by the settings store's rules (config.cpp), each on a key the caller has open;
// each returns the store's status, KS_TYPE_MISMATCH for a value of another type.
// A REG_SZ text into a field of that capacity, always terminated; a value of another type, or one
// whose bytes do not fit the field, leaves the field as it was.
int reg_read_string(ks_key key, const char *name, char *field, int capacity);
// A REG_DWORD of exactly 4 bytes into the field; anything else leaves it as it was.
int reg_read_dword(ks_key key, const char *name, int *field);
// The text as REG_SZ with its terminator; a null text is written empty.
int reg_write_string(ks_key key, const char *name, const char *text);
// The value as REG_DWORD, its 4 bytes in the platform's order.
int reg_write_dword(ks_key key, const char *name, int value);

// The file-backed store only: the per-user folder that holds the settings file and the data
// protection key ($XDG_CONFIG_HOME/brevane, else $HOME/.config/brevane). With create set, the
// missing folders are made, private to the user. Returns 1 when dir holds the path.
int ks_private_dir(char *dir, int capacity, int create);

#endif
