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

// What the HTTP logging shows of a URL or proxy: no user part, and no value
// of a query parameter that signs or authorises the request.
TEST(UrlRulesTest, LoggedUrlsHideCredentialsAndSignedQueries)
{
    const std::pair<const wchar_t*, const wchar_t*> rows[] = {
        {L"http://u:p@host:8080/x?a=b@c", L"http://***@host:8080/x?a=b@c"},
        {L"u:p@proxy:3128", L"***@proxy:3128"},
        {L"http://host/x@y", L"http://host/x@y"},
        {L"https://a@b:c@host/", L"https://***@host/"},
        {L"proxy:3128", L"proxy:3128"},
        {L"", L""},
        {L"https://cdn.example/f.bin?sv=2021&sig=AbC%2B&se=1#frag",
         L"https://cdn.example/f.bin?sv=2021&sig=********&se=1#frag"},
        {L"https://s3.example/k?X-Amz-Credential=AKIA%2F1&X-Amz-Date=1&X-Amz-Signature=beef",
         L"https://s3.example/k?X-Amz-Credential=********&X-Amz-Date=1&X-Amz-Signature=********"},
        {L"https://h/p?token=t0k&access_token=a&apikey=k&page=2",
         L"https://h/p?token=********&access_token=********&apikey=********&page=2"},
        {L"https://h/p?SIG=x&signed=1&design=y&sig=&", L"https://h/p?SIG=********&signed=1&design=y&sig=&"},
        {L"https://h/p#x?sig=kept", L"https://h/p#x?sig=kept"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(std::wstring(row.second), Platform::RedactUrlForLog(row.first)) << row.first;
}

TEST(UrlRulesTest, UrlsInADocumentAreRedactedInPlace)
{
    const std::pair<const wchar_t*, const wchar_t*> rows[] = {
        {L"<File Src=\"https://u:pw@h/a?x=1&amp;sig=s1\" Name='http://h/b?token=t2'/> a@b ftp://c@d",
         L"<File Src=\"https://***@h/a?x=1&amp;sig=********\" Name='http://h/b?token=********'/> a@b ftp://***@d"},
        {L"MF node: http://u:p@h/f?X-Amz-Signature=9 f.bin", L"MF node: http://***@h/f?X-Amz-Signature=******** f.bin"},
        {L"no url: mail@example.test, ://x@y", L"no url: mail@example.test, ://x@y"},
        {L"", L""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(std::wstring(row.second), Platform::RedactUrlsInText(row.first)) << row.first;
}
