// Settings store: the member's bv_config, loaded from and saved to the per-user key of values.
#include "bv_deploy.h"
#include "bvproto.h"
#include "keystore.h"
#include "protect.h"
#include "text.h"

#include <cstring>

namespace {
const char default_pop_number[] = "212-555-0199";
const char default_modem_name[] = "USRobotics 56K V.90 Sportster";

// The largest text field of bv_config is 128; reads go through a local buffer of this size.
const int text_value_cap = 256;
// Room for a protected password: a Windows blob of a 63-character password is a few hundred bytes.
const int blob_cap = 2048;

// Length of the text in a field, cut to capacity minus one when it has no terminator.
int field_length(const char *field, int capacity) {
    const void *end = memchr(field, '\0', static_cast<size_t>(capacity));
    return end != nullptr ? static_cast<int>(static_cast<const char *>(end) - field) : capacity - 1;
}

// Writes a record field as REG_SZ, terminated within its capacity whatever the caller left in it.
int write_field(ks_key key, const char *name, const char *field, int capacity) {
    char text[text_value_cap];
    copy_cut(text, capacity < text_value_cap ? capacity : text_value_cap, field);
    return reg_write_string(key, name, text);
}

// The remembered password. A text (an earlier install's plain form) follows the text rule; a value
// of another type leaves the default as for every other value; a protected blob that does not
// open leaves the password empty, never the default and never garbage.
int read_saved_password(ks_key key, bv_config *config) {
    uint32_t type = 0;
    uint32_t size = 0;
    int status = ks_query(key, "SavedPass", &type, nullptr, &size);
    if (status != KS_OK) return status;
    if (type == KS_SZ)
        return reg_read_string(key, "SavedPass", config->password, sizeof config->password);
    if (type != KS_BINARY) return KS_TYPE_MISMATCH;

    clear_text(config->password, sizeof config->password);
    unsigned char blob[blob_cap];
    size = sizeof blob;
    status = ks_query(key, "SavedPass", &type, blob, &size);
    if (status == KS_OK && type == KS_BINARY) {
        unsigned char plain[blob_cap];
        int plain_len = 0;
        if (protect_open(blob, static_cast<int>(size), plain, sizeof plain - 1, &plain_len)) {
            plain[plain_len] = '\0';
            copy_cut(config->password, sizeof config->password,
                     reinterpret_cast<const char *>(plain));
        }
        protect_wipe(plain, sizeof plain);
    }
    return status;
}

// Stores the password protected; should protection fail, the empty text is stored instead, so
// neither the password in clear nor a password remembered before is left behind.
void write_saved_password(ks_key key, const bv_config *config) {
    if (config->remember_pw == 0) {
        reg_write_string(key, "SavedPass", "");
        return;
    }
    unsigned char blob[blob_cap];
    int blob_len = 0;
    int length = field_length(config->password, sizeof config->password);
    if (protect_seal(reinterpret_cast<const unsigned char *>(config->password), length, blob,
                     sizeof blob, &blob_len)) {
        ks_set(key, "SavedPass", KS_BINARY, blob, static_cast<uint32_t>(blob_len));
    } else {
        reg_write_string(key, "SavedPass", "");
    }
    protect_wipe(blob, sizeof blob);
}
}  // namespace

// The field is not the query's buffer: a failed or mistyped query may have written into that
// buffer, and a field must keep its default then. One rule covers a value of another type and a
// value whose byte count is above the capacity (terminator included): both leave the field as it
// was. A text of exactly capacity bytes without terminator is cut to capacity minus one.
int reg_read_string(ks_key key, const char *name, char *field, int capacity) {
    if (field == nullptr || capacity <= 0 || capacity > text_value_cap) return KS_INVALID;
    unsigned char local[text_value_cap];
    memset(local, 0, sizeof local);
    uint32_t type = 0;
    uint32_t size = static_cast<uint32_t>(capacity);
    int status = ks_query(key, name, &type, local, &size);
    if (status == KS_OK && type != KS_SZ) status = KS_TYPE_MISMATCH;
    if (status == KS_OK) {
        if (size < static_cast<uint32_t>(capacity)) local[size] = '\0';
        local[capacity - 1] = '\0';
        copy_cut(field, capacity, reinterpret_cast<const char *>(local));
    }
    protect_wipe(local, sizeof local);  // SavedPass in plain text passes through here
    return status;
}

int reg_read_dword(ks_key key, const char *name, int *field) {
    if (field == nullptr) return KS_INVALID;
    unsigned char bytes[4] = {0, 0, 0, 0};
    uint32_t type = 0;
    uint32_t size = sizeof bytes;
    int status = ks_query(key, name, &type, bytes, &size);
    if (status == KS_OK && (type != KS_DWORD || size != sizeof bytes)) status = KS_TYPE_MISMATCH;
    if (status == KS_OK) memcpy(field, bytes, sizeof bytes);
    return status;
}

int reg_write_string(ks_key key, const char *name, const char *text) {
    if (text == nullptr) text = "";
    return ks_set(key, name, KS_SZ, reinterpret_cast<const unsigned char *>(text),
                  static_cast<uint32_t>(strlen(text) + 1));
}

int reg_write_dword(ks_key key, const char *name, int value) {
    unsigned char bytes[4];
    memcpy(bytes, &value, sizeof bytes);
    return ks_set(key, name, KS_DWORD, bytes, sizeof bytes);
}

extern "C" BVPROTO_API void BVCALL bv_config_load(bv_config *config) {
    if (config == nullptr) return;
    memset(config, 0, sizeof *config);
    copy_cut(config->host, sizeof config->host, BV_DEFAULT_HOST);
    copy_cut(config->member_id, sizeof config->member_id, BV_DEMO_MEMBER_ID);
    copy_cut(config->password, sizeof config->password, BV_DEMO_PASSWORD);
    copy_cut(config->pop_number, sizeof config->pop_number, default_pop_number);
    copy_cut(config->modem_name, sizeof config->modem_name, default_modem_name);
    config->dock_mode = 0;
    config->mute_modem = 0;
    config->remember_pw = 1;

    ks_key key = nullptr;
    if (ks_open_read(&key) == KS_OK) {
        reg_read_string(key, "Host", config->host, sizeof config->host);
        reg_read_string(key, "MemberID", config->member_id, sizeof config->member_id);
        reg_read_string(key, "PopNumber", config->pop_number, sizeof config->pop_number);
        reg_read_string(key, "ModemName", config->modem_name, sizeof config->modem_name);
        reg_read_dword(key, "DockMode", &config->dock_mode);
        reg_read_dword(key, "MuteModem", &config->mute_modem);
        reg_read_dword(key, "RememberPw", &config->remember_pw);
        if (config->remember_pw != 0) {
            read_saved_password(key, config);
        } else {
            clear_text(config->password, sizeof config->password);
        }
        ks_close(key);
    }
    // The host alone gets a second chance: without one, nothing can be reached.
    if (config->host[0] == '\0') copy_cut(config->host, sizeof config->host, BV_DEFAULT_HOST);
}

extern "C" BVPROTO_API void BVCALL bv_config_save(const bv_config *config) {
    if (config == nullptr) return;
    ks_key key = nullptr;
    if (ks_create_write(&key) != KS_OK) return;
    // A failed write does not stop the ones after it.
    write_field(key, "Host", config->host, sizeof config->host);
    write_field(key, "MemberID", config->member_id, sizeof config->member_id);
    write_field(key, "PopNumber", config->pop_number, sizeof config->pop_number);
    write_field(key, "ModemName", config->modem_name, sizeof config->modem_name);
    reg_write_dword(key, "DockMode", config->dock_mode);
    reg_write_dword(key, "MuteModem", config->mute_modem);
    reg_write_dword(key, "RememberPw", config->remember_pw);
    write_saved_password(key, config);
    ks_close(key);
}
