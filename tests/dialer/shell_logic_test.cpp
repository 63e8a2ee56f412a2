// Shell helper logic: portal page addresses on the configured host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shell_logic.h"

TEST(PortalUrl, SchemeHostPath) {
    const char *paths[] = {"/", "/signup", "/mail"};
    for (const char *path : paths) {
        char url[BV_PORTAL_URL_CAP];
        format_portal_url(url, sizeof url, "127.0.0.42", path);
        EXPECT_EQ(std::string("http://127.0.0.42") + path, url);
    }
}

TEST(PortalUrl, LongestHostStaysWhole) {
    std::string host(127, 'h');
    char url[BV_PORTAL_URL_CAP];
    format_portal_url(url, sizeof url, host.c_str(), "/signup");
    EXPECT_EQ("http://" + host + "/signup", url);
}

TEST(PortalUrl, OverlongTextIsCutAt255) {
    std::string host(400, 'h');
    char url[BV_PORTAL_URL_CAP];
    memset(url, 'x', sizeof url);
    format_portal_url(url, sizeof url, host.c_str(), "/mail");
    EXPECT_EQ(255u, strlen(url));
    // The scheme takes 7 of the 255 characters, which leaves 248 for the host and none for the
    // path.
    EXPECT_EQ("http://" + std::string(248, 'h'), url);
}
