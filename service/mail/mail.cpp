// Brevane Mail's addresses: ours, and the outside ones mail may go to; and how a time reads.
#include "mail/mail.h"

#include <strings.h>

#include <cstring>
#include <ctime>

#include "bv_deploy.h"

bool mail_our_domain(const std::string &address) {
    size_t at = address.rfind('@');
    if (at == std::string::npos) return false;
    const char *ours = BV_MAIL_DOMAIN;
    return address.size() - at - 1 == std::strlen(ours) &&
           strcasecmp(address.c_str() + at + 1, ours) == 0;
}

bool local_member(const std::string &address, std::string *member_id) {
    if (!mail_our_domain(address)) return false;
    size_t at = address.rfind('@');
    *member_id = address.substr(0, at);
    return member_id->find('\0') == std::string::npos && member_id_valid(member_id->c_str());
}

bool mail_outside_address(const std::string &address) {
    // Our own domain is never outside, whatever its local part: it would come back to us.
    if (address.empty() || address.size() > MAIL_TO_MAX || mail_our_domain(address)) return false;
    size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= address.size()) return false;
    // Plain local parts and domain names only: nothing that quoting, a route or a space would
    // have to carry, so the address goes to the relay as written.
    for (size_t i = 0; i < address.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(address[i]);
        bool letter =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (i < at) {
            if (!letter && !std::strchr("!#$%&'*+-/=?^_`{|}~.", ch)) return false;
        } else if (i > at) {
            if (!letter && ch != '-' && ch != '.') return false;
        }
    }
    std::string domain = address.substr(at + 1);
    return domain.find('.') != std::string::npos && domain.front() != '.' && domain.back() != '.' &&
           domain.find("..") == std::string::npos && address[0] != '.' && address[at - 1] != '.';
}

std::string date_text(long long seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    char text[32];
    if (!gmtime_r(&t, &parts) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts)) return "";
    return text;
}
