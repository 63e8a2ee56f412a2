/* Public interface of bvproto, the service client library: records and exports. */
#ifndef BVPROTO_H
#define BVPROTO_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(BVPROTO_BUILD)
/* The library's own build defines BVPROTO_BUILD to export these functions; any other Windows
   includer gets the import form. */
#define BVPROTO_API __declspec(dllexport)
#else
#define BVPROTO_API __declspec(dllimport)
#endif
/* Under __stdcall on 32-bit Windows the called function pops its own arguments, so the library and
   its callers must agree on this or the stack is corrupted. */
#define BVCALL __stdcall
#else
#define BVPROTO_API __attribute__((visibility("default")))
#define BVCALL
#endif

/* Record fields are int (32 bits on every supported platform) and fixed char arrays. */

typedef struct bv_config {
    /* Records cross the library boundary by pointer with no size or version field, so changing an
       array length or the field order means rebuilding the library and every caller together. */
    char host[128];
    char member_id[64];
    char password[64];
    char pop_number[32];
    char modem_name[64];
    int dock_mode;
    int mute_modem;
    int remember_pw;
} bv_config;

/* Sign-in, dialling and hanging up take this record as writable; the heartbeat and mail calls take
   it as const, so they rely on what an earlier call put there. */
typedef struct bv_session {
    int signed_in;
    int connected;
    char token[128];
    char member_id[64];
    char display_name[64];
    char email[128];
    char plan[24];
    char session_id[64];
    char assigned_ip[32];
    int inbox_unread;
    int inbox;
    int remaining_seconds;
    int baud_rate;
} bv_session;

typedef struct bv_diag_result {
    int http_ok;
    int pop3_ok;
    int smtp_ok;
    int modem_ok;
    char http_text[128];
    char pop3_text[128];
    char smtp_text[128];
    char modem_text[128];
} bv_diag_result;

typedef struct bv_mail_item {
    int id;
    int is_read;
    char sender[96];
    char subject[128];
} bv_mail_item;

BVPROTO_API void BVCALL bv_config_load(bv_config *config);
BVPROTO_API void BVCALL bv_config_save(const bv_config *config);
/* Returns zero on failure; the plugin calls it before it starts any probe thread and gives up on
   zero. */
BVPROTO_API int BVCALL bv_net_init(void);
/* The plugin calls this only after joining every probe thread, and skips it when one is still
   running. */
BVPROTO_API int BVCALL bv_net_shutdown(void);
BVPROTO_API int BVCALL bv_http_request(const char *host, int port, const char *method,
                                       const char *path, const char *token, const char *body,
                                       int *status, char *reply, int reply_cap);
BVPROTO_API int BVCALL bv_login(const char *host, const char *member_id, const char *password,
                                bv_session *session, char *err, int err_cap);
BVPROTO_API int BVCALL bv_dial_connect(const char *host, const char *pop_number,
                                       const char *modem_model, bv_session *session, char *err,
                                       int err_cap);
BVPROTO_API int BVCALL bv_dial_heartbeat(const char *host, const bv_session *session, int rx_delta,
                                         int tx_delta);
BVPROTO_API int BVCALL bv_dial_hangup(const char *host, bv_session *session);
/* max_items counts records, not bytes, unlike body_cap and err_cap in the calls below. */
BVPROTO_API int BVCALL bv_fetch_mail_list(const char *host, const bv_session *session,
                                          bv_mail_item *items, int max_items, int *unread);
BVPROTO_API int BVCALL bv_fetch_mail_body(const char *host, const bv_session *session, int id,
                                          char *body, int body_cap);
BVPROTO_API int BVCALL bv_send_mail(const char *host, const bv_session *session, const char *to,
                                    const char *subject, const char *body, char *err, int err_cap);
BVPROTO_API int BVCALL bv_probe_diagnostics(const char *host, bv_diag_result *result);

#ifdef __cplusplus
}
#endif

#endif /* BVPROTO_H */
