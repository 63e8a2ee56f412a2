// The PROXY header parser on a table of real headers of both versions and of broken ones, and
// the look of a header from a peer that should not send one.
#include <gtest/gtest.h>

#include <string>

#include "net/proxy_protocol.h"
#include "net/server.h"

namespace {

// The explicit length of 12 keeps the NUL in the fifth place and all that follows it. Built from
// the bare literal, the string would end after the first four bytes.
const std::string V2_SIG("\r\n\r\n\0\r\nQUIT\n", 12);

// Takes ints so that values above 127, such as 192 or 0x9C, can stand in a braced list. Each is
// cast to one char, and zero bytes are kept because they are pushed one at a time.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// One row of the table. For a row that expects more or bad, only the state is compared, so its
// remaining fields are just filled with zeros.
struct parse_case {
    const char *name;
    std::string input;
    proxy_state state;
    // 4 or 6, or 0 when the header is valid but names no address, as with UNKNOWN, UNSPEC and
    // LOCAL.
    int family;
    // The source address and, below it, the source port; the destination in the header is not
    // compared.
    const char *address;
    int port;
    size_t length;  // for done
    // True only for the v2 LOCAL command (0x20). UNKNOWN and UNSPEC also lack an address but must
    // leave it false.
    bool local;
};

TEST(ProxyProtocol, ParsesEveryFormAndRefusesWhatIsNotExactlyIt) {
    const std::string v1_4 = "PROXY TCP4 192.0.2.7 198.51.100.1 40001 80\r\n";
    // 0x21 is version 2 with the PROXY command, 0x11 is TCP over IPv4, and 0x000C announces 12
    // bytes: two addresses of 4 and two ports of 2. The source port is 0x9C41 = 40001. With the 16
    // fixed bytes the header is 28 long.
    const std::string v2_inet =
        V2_SIG + bytes({0x21, 0x11, 0x00, 0x0C, 192, 0, 2, 7, 198, 51, 100, 1, 0x9C, 0x41, 0, 80});
    // Here the announced length is 0x24 = 36, two addresses of 16 bytes and two ports of 2, which
    // makes 52 in all.
    const std::string v2_inet6 =
        V2_SIG + bytes({0x21, 0x21, 0x00, 0x24, 0x20, 0x01, 0x0d, 0xb8, 0,    0,    0, 0,  0, 0,
                        0,    0,    0,    0,    0,    7,    0x20, 0x01, 0x0d, 0xb8, 0, 0,  0, 0,
                        0,    0,    0,    0,    0,    0,    0,    1,    0x9C, 0x41, 0, 110});
    // The v1 limit is 107 bytes with CR LF. "PROXY UNKNOWN " is 14, so 91 more plus CR LF makes
    // 107 and passes, while 92 makes 108 and fails. Without a CR, 105 bytes may still be
    // completed, but 106 can't be, so the parser must refuse at once instead of waiting. In the
    // TLV row the length 0x13 = 19 is 12 bytes of addresses and 7 of TLV, and all 35 bytes count
    // as header.
    const parse_case cases[] = {
        {"v1 TCP4 with the request after it", v1_4 + "GET / HTTP/1.0\r\n\r\n", proxy_state::done, 4,
         "192.0.2.7", 40001, v1_4.size(), false},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 40001 110\r\n", proxy_state::done, 6,
         "2001:db8::7", 40001, 46, false},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", proxy_state::done, 0, "", 0, 15, false},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ::1 ::1 1 2\r\n", proxy_state::done, 0, "", 0,
         27, false},
        {"v1 cut short", "PROXY TCP4 192.0.2.7 198.", proxy_state::more, 0, "", 0, 0, false},
        {"v1 before its LF", v1_4.substr(0, v1_4.size() - 1), proxy_state::more, 0, "", 0, 0,
         false},
        {"prefix of the signature", "PROX", proxy_state::more, 0, "", 0, 0, false},
        {"v1 bare LF", "PROXY TCP4 192.0.2.7 198.51.100.1 40001 80\n", proxy_state::bad, 0, "", 0,
         0, false},
        {"v1 CR without LF", "PROXY TCP4 192.0.2.7 198.51.100.1 40001 80\rX", proxy_state::bad, 0,
         "", 0, 0, false},
        {"v1 port out of range", "PROXY TCP4 192.0.2.7 198.51.100.1 70000 80\r\n", proxy_state::bad,
         0, "", 0, 0, false},
        {"v1 port with a leading zero", "PROXY TCP4 192.0.2.7 198.51.100.1 0800 80\r\n",
         proxy_state::bad, 0, "", 0, 0, false},
        {"v1 v6 address under TCP4", "PROXY TCP4 2001:db8::7 198.51.100.1 1 80\r\n",
         proxy_state::bad, 0, "", 0, 0, false},
        {"v1 double space", "PROXY TCP4  192.0.2.7 198.51.100.1 1 80\r\n", proxy_state::bad, 0, "",
         0, 0, false},
        {"v1 extra field", "PROXY TCP4 192.0.2.7 198.51.100.1 1 80 9\r\n", proxy_state::bad, 0, "",
         0, 0, false},
        {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 198.51.100.1 1 80\r\n", proxy_state::bad, 0,
         "", 0, 0, false},
        {"v1 longer than 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n",
         proxy_state::bad, 0, "", 0, 0, false},
        {"v1 of exactly 107 bytes", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n",
         proxy_state::done, 0, "", 0, 107, false},
        {"v1 of 108 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", proxy_state::bad, 0,
         "", 0, 0, false},
        {"v1 of 108 bytes before its LF", "PROXY UNKNOWN " + std::string(92, 'x') + "\r",
         proxy_state::bad, 0, "", 0, 0, false},
        {"v1 of 106 bytes without its CR", "PROXY UNKNOWN " + std::string(92, 'x'),
         proxy_state::bad, 0, "", 0, 0, false},
        {"v1 of 105 bytes without its CR", "PROXY UNKNOWN " + std::string(91, 'x'),
         proxy_state::more, 0, "", 0, 0, false},
        {"no header at all", "GET / HTTP/1.0\r\n\r\n", proxy_state::bad, 0, "", 0, 0, false},
        {"v2 INET", v2_inet + "BVHELLO\r\n", proxy_state::done, 4, "192.0.2.7", 40001, 28, false},
        {"v2 INET6", v2_inet6, proxy_state::done, 6, "2001:db8::7", 40001, 52, false},
        {"v2 LOCAL (a health check)", V2_SIG + bytes({0x20, 0x00, 0x00, 0x00}), proxy_state::done,
         0, "", 0, 16, true},
        {"v2 with a TLV after the addresses",
         V2_SIG + bytes({0x21, 0x11, 0x00, 0x13, 192,  0,    2,    7,   198, 51,  100, 1,
                         0x9C, 0x41, 0,    80,   0x01, 0x00, 0x04, 'a', 'b', 'c', 'd'}),
         proxy_state::done, 4, "192.0.2.7", 40001, 35, false},
        {"v2 UNSPEC", V2_SIG + bytes({0x21, 0x00, 0x00, 0x00}), proxy_state::done, 0, "", 0, 16,
         false},
        {"v2 fixed part only", V2_SIG + bytes({0x21, 0x11}), proxy_state::more, 0, "", 0, 0, false},
        {"v2 addresses cut short", v2_inet.substr(0, 20), proxy_state::more, 0, "", 0, 0, false},
        {"v2 version 1", V2_SIG + bytes({0x11, 0x11, 0x00, 0x0C}), proxy_state::bad, 0, "", 0, 0,
         false},
        {"v2 unknown command", V2_SIG + bytes({0x22, 0x11, 0x00, 0x0C}), proxy_state::bad, 0, "", 0,
         0, false},
        {"v2 datagram",
         V2_SIG + bytes({0x21, 0x12, 0x00, 0x0C, 192, 0, 2, 7, 198, 51, 100, 1, 0, 1, 0, 80}),
         proxy_state::bad, 0, "", 0, 0, false},
        {"v2 INET block too short", V2_SIG + bytes({0x21, 0x11, 0x00, 0x04, 192, 0, 2, 7}),
         proxy_state::bad, 0, "", 0, 0, false},
        {"v2 longer than taken", V2_SIG + bytes({0x21, 0x11, 0x10, 0x00}), proxy_state::bad, 0, "",
         0, 0, false},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        proxy_header header;
        // The size is passed along because v2 inputs contain NUL bytes.
        proxy_state state = proxy_parse(c.input.data(), c.input.size(), &header);
        // A wrong state ends the test here, since the fields below mean nothing without the right
        // one.
        ASSERT_EQ(static_cast<int>(state), static_cast<int>(c.state)) << header.why;
        // A refusal has to carry a reason.
        if (state == proxy_state::bad) {
            EXPECT_STRNE(header.why, "");
        }
        if (state != proxy_state::done) continue;
        // Counts the header alone: in the first row it is 44, although a request follows in the
        // same buffer.
        EXPECT_EQ(header.length, c.length);
        EXPECT_EQ(header.family, c.family);
        EXPECT_EQ(proxy_address_text(header), c.address);
        EXPECT_EQ(header.port, c.port);
        EXPECT_EQ(header.local, c.local);
    }
}

TEST(ProxyProtocol, CapKeysAreTheIPv4AddressOrOneKeyPerIPv6Slash64) {
    // Parses one header line and returns the key made from its source address. The check inside is
    // an EXPECT because an ASSERT returns without a value and can't be used in a lambda that
    // returns a string.
    auto key = [](const std::string &line) {
        proxy_header header;
        EXPECT_EQ(static_cast<int>(proxy_parse(line.data(), line.size(), &header)),
                  static_cast<int>(proxy_state::done))
            << line;
        boost::system::error_code bad;
        // Family 0 has no address to turn into a key, so it gives an empty one.
        return header.family
                   ? client_key(boost::asio::ip::make_address(proxy_address_text(header), bad), 64)
                   : std::string();
    };
    EXPECT_EQ(key("PROXY TCP4 192.0.2.7 198.51.100.1 1 80\r\n"), "192.0.2.7");
    // An IPv4-mapped IPv6 address must give the same key as the plain IPv4 one, so a client can't
    // count as two by changing its form.
    EXPECT_EQ(key("PROXY TCP6 ::ffff:192.0.2.7 ::1 1 80\r\n"), "192.0.2.7");
    // These two differ only in the last 64 bits and share a key; the next pair differs in the
    // fourth group, inside the first 64, and must not.
    EXPECT_EQ(key("PROXY TCP6 2001:db8:0:1::7 ::1 1 80\r\n"),
              key("PROXY TCP6 2001:db8:0:1::9 ::1 1 80\r\n"));
    EXPECT_NE(key("PROXY TCP6 2001:db8:0:1::7 ::1 1 80\r\n"),
              key("PROXY TCP6 2001:db8:0:2::7 ::1 1 80\r\n"));
    EXPECT_EQ(key("PROXY UNKNOWN\r\n"), "");
}

// Maybe means that the bytes so far are a prefix of a header, which includes no bytes at all. Yes
// for v1 needs the space after PROXY, so "PROXYX" is no. "\r\n\r\nQUIT" is no because its fifth
// byte is not the signature's NUL.
TEST(ProxyProtocol, HeadersAreRecognisedFromTheirFirstBytes) {
    const struct {
        std::string input;
        proxy_look look;
    } cases[] = {
        {"PROXY TCP4 ", proxy_look::yes}, {"PROXY ", proxy_look::yes},
        {"PROX", proxy_look::maybe},      {"", proxy_look::maybe},
        {V2_SIG, proxy_look::yes},        {V2_SIG.substr(0, 5), proxy_look::maybe},
        {"PROXYX", proxy_look::no},       {"GET / HTTP/1.0\r\n", proxy_look::no},
        {"BVHELLO\r\n", proxy_look::no},  {"\r\n\r\nQUIT", proxy_look::no},
    };
    for (const auto &c : cases)
        EXPECT_EQ(static_cast<int>(proxy_looks(c.input.data(), c.input.size())),
                  static_cast<int>(c.look))
            << c.input;
}

}  // namespace
