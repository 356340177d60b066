#include "platform/text/UrlRules.h"

#include "platform/text/Utf.h"

#include <gtest/gtest.h>

TEST(UrlRulesTest, OnlyHttpsOrLiteralLoopbackHttpIsAllowed)
{
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://mgmt.example/files/a.bin", true},
        {"HTTPS://mgmt.example", true},
        {"https://user:pw@mgmt.example:8443/x", true},
        {"https://", false},
        {"https://:443/x", false},
        {"https://user@/x", false},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1/x", true},
        {"HTTP://127.0.0.1:8080/x?y#z", true},
        {"http://[::1]:9/x", true},
        {"http://[::1]", true},
        {"http://127.0.0.1:/x", false},
        {"http://127.0.0.1:8o/x", false},
        {"http://127.0.0.1:80@mgmt.example/", false},
        {"http://user:pw@127.0.0.1/", false},
        {"http://127.0.0.1.mgmt.example/", false},
        {"http://127.0.0.10/", false},
        {"http://localhost/", false},
        {"http://[::1]x/", false},
        {"http://[::1/", false},
        {"http://127.0.0.1\\@mgmt.example/", false},
        {"http://h/a", false},
        {"ftp://mgmt.example/", false},
        {" https://mgmt.example/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::IsHttpsOrLoopbackHttp(std::string(c.url)), c.allowed) << c.url;
        EXPECT_EQ(Platform::IsHttpsOrLoopbackHttp(Platform::Utf8ToWide(c.url)), c.allowed) << c.url;
    }
}

TEST(UrlRulesTest, RedactionDropsOnlyTheUserPart)
{
    struct Case {
        const char* url;
        const char* logged;
    } cases[] = {
        {"https://user:s3cret@mgmt.example/a?b=c@d", "https://mgmt.example/a?b=c@d"},
        {"http://u:p@ss@127.0.0.1:80/x", "http://127.0.0.1:80/x"},
        {"https://token@mgmt.example", "https://mgmt.example"},
        {"https://mgmt.example/path@x", "https://mgmt.example/path@x"},
        {"no url here: a@b", "no url here: a@b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::RedactUrlCredentials(std::string(c.url)), c.logged);
        EXPECT_EQ(Platform::RedactUrlCredentials(Platform::Utf8ToWide(c.url)), Platform::Utf8ToWide(c.logged));
    }
}
