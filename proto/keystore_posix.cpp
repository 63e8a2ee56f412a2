// Settings-store seam over a per-user file: one value a line, replaced whole when a key closes.
#include "keystore.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The file, $XDG_CONFIG_HOME/brevane/settings, holds one value a line, "Name=type:payload\n":
//   sz:<text>       a text stored with its terminator (the usual form)
//   sz-bare:<text>  a text stored without a terminator, which the registry allows too
//   dword:<n>       a 32-bit number in signed decimal
//   binary:<hex>    bytes as pairs of hex digits
// In a text, "\\" is a backslash and "\xHH" any byte; the writer escapes every byte outside
// printable ASCII. Empty lines and lines starting with '#' are skipped. A line that breaks these
// rules, and a last line without its newline (a file cut short), are skipped alone: the rest of
// the file still reads. Of two lines with one name, the later wins.

namespace {
const int name_cap = 64;
const int path_cap = 4096;
const char file_name[] = "settings";
const char header[] =
    "# Brevane settings: one value a line, Name=type:value (sz, sz-bare, dword, binary)\n";

// A value's bytes live on the heap: neither the number of values nor their sizes has a fixed
// limit, so nothing in a file is dropped for want of room and lost at the next save.
struct ks_value {
    char name[name_cap];
    uint32_t type;
    uint32_t size;
    unsigned char *data;
};
}  // namespace

struct keystore {
    int count;
    int room;      // slots in values
    int writable;  // as the registry's KEY_WRITE: values may be set, not queried
    int dirty;     // set by ks_set; ks_close then writes the file
    ks_value *values;
    char dir[path_cap];
    char path[path_cap];
};

namespace {

const char hex_chars[] = "0123456789abcdef";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool name_char(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '=';
}

bool valid_name(const char *name) {
    if (name == nullptr || name[0] == '\0') return false;
    int n = 0;
    for (; name[n] != '\0'; ++n) {
        if (n >= name_cap - 1 || !name_char(static_cast<unsigned char>(name[n]))) return false;
    }
    return true;
}

// The parsers fill v->data, which the caller made large enough for the payload's bytes plus a
// terminator (payload length + 1 always is).
bool parse_text(const char *p, size_t n, bool terminated, ks_value *v) {
    uint32_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\\') {
            if (i + 1 < n && p[i + 1] == '\\') {
                i += 1;
            } else if (i + 3 < n && p[i + 1] == 'x' && hex_digit(p[i + 2]) >= 0 &&
                       hex_digit(p[i + 3]) >= 0) {
                c = static_cast<unsigned char>(hex_digit(p[i + 2]) * 16 + hex_digit(p[i + 3]));
                i += 3;
            } else {
                return false;
            }
        } else if (c < 0x20 || c == 0x7f) {
            return false;
        }
        v->data[out++] = c;
    }
    if (terminated) v->data[out++] = 0;
    v->size = out;
    return true;
}

bool parse_dword(const char *p, size_t n, ks_value *v) {
    size_t i = 0;
    bool negative = n > 0 && p[0] == '-';
    if (negative) i = 1;
    if (i == n || n - i > 10) return false;
    long long value = 0;
    for (; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + (p[i] - '0');
    }
    if (negative) value = -value;
    if (value < -2147483648LL || value > 4294967295LL) return false;
    uint32_t bits = static_cast<uint32_t>(value);
    memcpy(v->data, &bits, 4);
    v->size = 4;
    return true;
}

bool parse_binary(const char *p, size_t n, ks_value *v) {
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        int hi = hex_digit(p[i]);
        int lo = hex_digit(p[i + 1]);
        if (hi < 0 || lo < 0) return false;
        v->data[i / 2] = static_cast<unsigned char>(hi * 16 + lo);
    }
    v->size = static_cast<uint32_t>(n / 2);
    return true;
}

int find_value(const keystore *store, const char *name) {
    for (int i = 0; i < store->count; ++i) {
        if (strcasecmp(store->values[i].name, name) == 0) return i;
    }
    return -1;
}

void wipe_value(ks_value *v) {
    if (v->data != nullptr) {
        explicit_bzero(v->data, v->size);
        free(v->data);
    }
    v->data = nullptr;
    v->size = 0;
}

// Replaces the value of that name, or adds it, taking over v's bytes; false when memory ran out
// (v is then left to the caller).
bool put_value(keystore *store, ks_value *v) {
    int at = find_value(store, v->name);
    if (at >= 0) {
        wipe_value(&store->values[at]);
    } else {
        if (store->count == store->room) {
            int room = store->room > 0 ? store->room * 2 : 16;
            auto *grown =
                static_cast<ks_value *>(calloc(static_cast<size_t>(room), sizeof(ks_value)));
            if (grown == nullptr) return false;
            if (store->count > 0)
                memcpy(grown, store->values, static_cast<size_t>(store->count) * sizeof(ks_value));
            if (store->values != nullptr) {
                explicit_bzero(store->values, static_cast<size_t>(store->room) * sizeof(ks_value));
                free(store->values);
            }
            store->values = grown;
            store->room = room;
        }
        at = store->count++;
    }
    store->values[at] = *v;
    v->data = nullptr;
    return true;
}

// One line without its newline; an unsound line changes nothing.
void parse_line(keystore *store, const char *line, size_t n) {
    if (n == 0 || line[0] == '#') return;
    const char *eq = static_cast<const char *>(memchr(line, '=', n));
    if (eq == nullptr || eq == line || eq - line >= name_cap) return;
    ks_value v{};
    size_t name_len = static_cast<size_t>(eq - line);
    for (size_t i = 0; i < name_len; ++i) {
        if (!name_char(static_cast<unsigned char>(line[i]))) return;
        v.name[i] = line[i];
    }
    v.name[name_len] = '\0';
    const char *rest = eq + 1;
    size_t left = n - name_len - 1;
    const char *colon = static_cast<const char *>(memchr(rest, ':', left));
    if (colon == nullptr) return;
    size_t tag_len = static_cast<size_t>(colon - rest);
    const char *payload = colon + 1;
    size_t payload_len = left - tag_len - 1;
    auto is = [&](const char *tag) {
        return tag_len == strlen(tag) && memcmp(rest, tag, tag_len) == 0;
    };
    bool sound = false;
    v.type = is("dword") ? KS_DWORD : is("binary") ? KS_BINARY : KS_SZ;
    // Room for the longest reading of the payload: a text's bytes plus its terminator, or 4.
    v.data = static_cast<unsigned char *>(malloc(payload_len + 5));
    if (v.data == nullptr) return;
    if (is("sz") || is("sz-bare")) sound = parse_text(payload, payload_len, is("sz"), &v);
    if (is("dword")) sound = parse_dword(payload, payload_len, &v);
    if (is("binary")) sound = parse_binary(payload, payload_len, &v);
    if (!sound || !put_value(store, &v)) wipe_value(&v);
    explicit_bzero(&v, sizeof v);
}

void parse_file(keystore *store, const char *text, size_t n) {
    size_t start = 0;
    while (start < n) {
        const char *nl = static_cast<const char *>(memchr(text + start, '\n', n - start));
        if (nl == nullptr) break;  // cut short: the writer ends every line
        size_t end = static_cast<size_t>(nl - text);
        parse_line(store, text + start, end - start);
        start = end + 1;
    }
}

int status_of_errno(int err) {
    if (err == ENOENT || err == ENOTDIR) return KS_NOT_FOUND;
    if (err == EACCES || err == EPERM) return KS_ACCESS_DENIED;
    if (err == ENOMEM) return KS_NO_MEMORY;
    return KS_CANT_READ;
}

// Reads the whole file, however large. A store opened for writing fails on a read error rather
// than keep part of the file: its save would erase the rest.
int read_file(keystore *store) {
    // Non-blocking, so that a FIFO put in the file's place cannot hang the caller.
    int fd = open(store->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return status_of_errno(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return KS_CANT_READ;
    }
    size_t room = static_cast<size_t>(st.st_size) + 1;
    char *text = static_cast<char *>(malloc(room));
    if (text == nullptr) {
        close(fd);
        return KS_NO_MEMORY;
    }
    size_t got = 0;
    int status = KS_OK;
    for (;;) {
        if (got == room) {
            // The file grew while we read it: read on to its end.
            char *grown = static_cast<char *>(malloc(room * 2));
            if (grown == nullptr) {
                status = KS_NO_MEMORY;
                break;
            }
            memcpy(grown, text, got);
            explicit_bzero(text, got);
            free(text);
            text = grown;
            room *= 2;
        }
        ssize_t r = read(fd, text + got, room - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) status = KS_CANT_READ;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (status == KS_OK || (!store->writable && got > 0)) {
        // A read error mid-way still leaves the sound lines before it for reading.
        parse_file(store, text, got);
        status = KS_OK;
    }
    explicit_bzero(text, got);
    free(text);
    return status;
}

// One value's line into out, which has room for any value (see write_file); returns its length.
size_t put_value_line(char *out, const ks_value *v) {
    bool text = v->type == KS_SZ;
    bool terminated = text && v->size > 0 && v->data[v->size - 1] == 0;
    const char *tag = v->type == KS_DWORD    ? "dword"
                      : v->type == KS_BINARY ? "binary"
                      : terminated           ? "sz"
                                             : "sz-bare";
    size_t at = static_cast<size_t>(snprintf(out, name_cap + 16, "%s=%s:", v->name, tag));
    if (v->type == KS_DWORD) {
        int32_t number;
        memcpy(&number, v->data, 4);
        at += static_cast<size_t>(snprintf(out + at, 16, "%ld", static_cast<long>(number)));
    }
    uint32_t n = v->type == KS_DWORD ? 0 : terminated ? v->size - 1 : v->size;
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char c = v->data[i];
        if (text && c >= 0x20 && c < 0x7f) {
            if (c == '\\') out[at++] = '\\';
            out[at++] = static_cast<char>(c);
            continue;
        }
        if (text) {
            out[at++] = '\\';
            out[at++] = 'x';
        }
        out[at++] = hex_chars[c >> 4];
        out[at++] = hex_chars[c & 15];
    }
    out[at++] = '\n';
    return at;
}

bool write_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Writes the whole store to a private temporary file beside the settings file and renames it over
// the old one, so a reader sees the old file or the new one, never half of one.
int write_file(const keystore *store) {
    // Largest line: name, '=', tag, the value's bytes at four characters each, newline.
    size_t cap = sizeof header;
    for (int i = 0; i < store->count; ++i)
        cap += name_cap + 16 + 4 * static_cast<size_t>(store->values[i].size);
    char *text = static_cast<char *>(malloc(cap));
    if (text == nullptr) return KS_NO_MEMORY;
    size_t n = sizeof header - 1;
    memcpy(text, header, n);
    for (int i = 0; i < store->count; ++i) n += put_value_line(text + n, &store->values[i]);

    char temp[path_cap];
    int status = KS_CANT_WRITE;
    if (snprintf(temp, sizeof temp, "%s/.%s.XXXXXX", store->dir, file_name) < path_cap) {
        int fd = mkstemp(temp);
        if (fd >= 0) {
            bool ok = fchmod(fd, 0600) == 0 && write_all(fd, text, n) && fsync(fd) == 0;
            ok = close(fd) == 0 && ok;
            if (ok && rename(temp, store->path) == 0) {
                status = KS_OK;
                int dfd = open(store->dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dfd >= 0) {
                    fsync(dfd);  // the rename itself reaches the disk
                    close(dfd);
                }
            } else {
                unlink(temp);
            }
        }
    }
    explicit_bzero(text, n);
    free(text);
    return status;
}

void free_store(keystore *store) {
    for (int i = 0; i < store->count; ++i) wipe_value(&store->values[i]);
    free(store->values);
    // The copy may hold a protected password; leave nothing of it on the heap.
    explicit_bzero(store, sizeof *store);
    free(store);
}

int open_store(keystore **out, int create) {
    auto *store = static_cast<keystore *>(calloc(1, sizeof(keystore)));
    if (store == nullptr) return KS_NO_MEMORY;
    if (!ks_private_dir(store->dir, path_cap, create) ||
        snprintf(store->path, path_cap, "%s/%s", store->dir, file_name) >= path_cap) {
        free(store);
        return create ? KS_CANT_WRITE : KS_NOT_FOUND;
    }
    store->writable = create;
    int status = read_file(store);
    if (create && status == KS_NOT_FOUND) status = write_file(store);  // the key now exists
    if (status != KS_OK) {
        free_store(store);
        return status;
    }
    *out = store;
    return KS_OK;
}

bool make_private_dir(const char *path) {
    return mkdir(path, 0700) == 0 || errno == EEXIST;
}

}  // namespace

int ks_private_dir(char *dir, int capacity, int create) {
    if (dir == nullptr || capacity <= 0) return 0;
    dir[0] = '\0';
    char base[path_cap];
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
        if (snprintf(base, sizeof base, "%s", xdg) >= path_cap) return 0;
    } else {
        const char *home = getenv("HOME");
        char pwbuf[2048];
        passwd pw;
        passwd *found = nullptr;
        if (home == nullptr || home[0] != '/') {
            if (getpwuid_r(getuid(), &pw, pwbuf, sizeof pwbuf, &found) != 0 || found == nullptr)
                return 0;
            home = found->pw_dir;
        }
        if (home == nullptr || home[0] != '/') return 0;
        if (snprintf(base, sizeof base, "%s/.config", home) >= path_cap) return 0;
    }
    if (create && !make_private_dir(base)) return 0;
    int n = snprintf(dir, static_cast<size_t>(capacity), "%s/brevane", base);
    if (n < 0 || n >= capacity) {
        dir[0] = '\0';
        return 0;
    }
    if (create && !make_private_dir(dir)) return 0;
    return 1;
}

int ks_open_read(ks_key *key) {
    if (key == nullptr) return KS_INVALID;
    *key = nullptr;
    return open_store(key, 0);
}

int ks_create_write(ks_key *key) {
    if (key == nullptr) return KS_INVALID;
    *key = nullptr;
    return open_store(key, 1);
}

int ks_query(ks_key key, const char *name, uint32_t *type, unsigned char *data, uint32_t *size) {
    if (key == nullptr || name == nullptr || (data != nullptr && size == nullptr))
        return KS_INVALID;
    if (key->writable) return KS_ACCESS_DENIED;
    int at = find_value(key, name);
    if (at < 0) return KS_NOT_FOUND;
    const ks_value &v = key->values[at];
    if (type != nullptr) *type = v.type;
    if (size == nullptr) return KS_OK;
    uint32_t room = *size;
    *size = v.size;
    if (data == nullptr) return KS_OK;
    if (room < v.size) return KS_MORE_DATA;
    memcpy(data, v.data, v.size);
    return KS_OK;
}

int ks_set(ks_key key, const char *name, uint32_t type, const unsigned char *data, uint32_t size) {
    if (key == nullptr || !valid_name(name) || (data == nullptr && size > 0)) return KS_INVALID;
    if (type != KS_SZ && type != KS_BINARY && (type != KS_DWORD || size != 4)) return KS_INVALID;
    if (!key->writable) return KS_ACCESS_DENIED;
    ks_value v{};
    memcpy(v.name, name, strlen(name) + 1);
    v.type = type;
    v.size = size;
    v.data = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
    if (v.data == nullptr) return KS_NO_MEMORY;
    if (size > 0) memcpy(v.data, data, size);

    bool taken = put_value(key, &v);
    if (!taken) wipe_value(&v);
    explicit_bzero(&v, sizeof v);
    if (!taken) return KS_NO_MEMORY;
    key->dirty = 1;
    return KS_OK;
}

void ks_close(ks_key key) {
    if (key == nullptr) return;
    // One save is one replacement of the whole file, all of it or none of it.
    if (key->dirty) write_file(key);
    free_store(key);
}
