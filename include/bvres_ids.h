/* Identifiers of the resource module bvres.dll, shared by the dialer, the check tool and the
 * module. */
#ifndef BVRES_IDS_H
#define BVRES_IDS_H

#define IDI_APP 101

#define IDB_BANNER 201
#define IDB_ADSTRIP 202

#define IDS_SND_DIAL 301
#define IDS_SND_CONNECT 302
#define IDS_SND_NEWMAIL 303

#define IDD_SIGNIN 401
#define IDD_MAIL 402
#define IDD_COMPOSE 403

#define IDC_MEMBER_ID 1002
#define IDC_PASSWORD 1003
#define IDC_ACCESS_NUMBER 1004
#define IDC_HOST 1005
#define IDC_MUTE 1006
#define IDC_REMEMBER_PW 1007
#define IDC_CONNECT 1008
#define IDC_SIGNUP 1009
#define IDC_DIAGNOSTICS 1010
#define IDC_STATUS 1011

#define IDC_MAIL_LIST 1101
#define IDC_MAIL_VIEW 1102
#define IDC_MAIL_REFRESH 1103
#define IDC_MAIL_COMPOSE 1104
#define IDC_WEB_MAIL 1105

#define IDC_MAIL_TO 1201
#define IDC_MAIL_SUBJECT 1202
#define IDC_MAIL_BODY 1203
#define IDC_SEND 1204

#endif /* BVRES_IDS_H */
