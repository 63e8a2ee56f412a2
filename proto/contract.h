// Service contract: paths, request bodies, ports and greetings, in one place for client and
// service.
#ifndef BV_CONTRACT_H
#define BV_CONTRACT_H

#define BV_HTTP_PORT 80
#define BV_POP3_PORT 110
#define BV_SMTP_PORT 587
#define BV_MODEM_PORT 5600

#define BV_PATH_LOGIN "/api/login"
#define BV_PATH_DIAL "/api/dial"
#define BV_PATH_HEARTBEAT "/api/heartbeat"
#define BV_PATH_HANGUP "/api/hangup"
#define BV_PATH_MAIL_LIST "/api/mail?folder=inbox"
#define BV_PATH_MAIL_VIEW "/api/mail/view"
#define BV_PATH_MAIL_VIEW_FMT "/api/mail/view?id=%d"
#define BV_PATH_MAIL_SEND "/api/mail/send"
#define BV_PATH_HEALTH "/api/health.json"

// The %s values land between the quotes as they are, so they must be JSON-escaped first; a raw
// quote would end the string early.
#define BV_BODY_LOGIN_FMT "{\"member_id\":\"%s\",\"password\":\"%s\",\"client\":\"vc6-win32\"}"
// The baud rate is spelled out here and again in BV_BAUD_RATE; change both together.
#define BV_BODY_DIAL_FMT \
    "{\"pop_number\":\"%s\",\"modem_model\":\"%s\",\"baud_rate\":50666,\"transport\":\"vc6\"}"
#define BV_BODY_HEARTBEAT_FMT \
    "{\"session_id\":\"%s\",\"rx_delta\":%d,\"tx_delta\":%d,\"ad_imp_delta\":1}"
#define BV_BODY_HANGUP_FMT "{\"session_id\":\"%s\"}"
#define BV_BODY_SEND_FMT "{\"to\":\"%s\",\"subject\":\"%s\",\"body\":\"%s\"}"

#define BV_BAUD_RATE 50666
#define BV_DEFAULT_REMAINING_SECONDS 36000

#define BV_QUIT_LINE "QUIT\r\n"
// check_greeting sends this before reading the modem port; the POP3 and SMTP ports speak first.
#define BV_MODEM_HELLO "BVHELLO\r\n"
// Compared with the start of the greeting only: "220 ready" passes for SMTP, "554 busy" does not.
#define BV_POP3_PASS_PREFIX "+OK"
#define BV_SMTP_PASS_PREFIX "220"
#define BV_MODEM_PASS_PREFIX "BVOK"

#endif
