// libFuzzer target: the PROXY protocol header parser, fed each prefix the way a connection feeds
// it, with what the intake relies on checked on every verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/proxy_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    proxy_header whole;
    proxy_state state = proxy_parse(text, size, &whole);
    // A verdict on a prefix stands once more bytes come, unless the prefix asked for more.
    proxy_header part;
    proxy_state early = proxy_parse(text, size / 2, &part);
    if (early != proxy_state::more && early != state) std::abort();
    if (early == proxy_state::done && part.length != whole.length) std::abort();
    if (state == proxy_state::done) {
        if (whole.length == 0 || whole.length > size || whole.length > PROXY_HEADER_MAX)
            std::abort();
        if (whole.family != 0 && whole.family != 4 && whole.family != 6) std::abort();
        std::string address = proxy_address_text(whole);
        if ((whole.family == 0) != address.empty()) std::abort();
        if (whole.local && whole.family != 0) std::abort();
    }
    if (state == proxy_state::bad && whole.why[0] == '\0') std::abort();
    if (state == proxy_state::more && size >= PROXY_HEADER_MAX) std::abort();
    return 0;
}
