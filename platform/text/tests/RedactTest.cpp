#include "platform/text/Redact.h"

#include <gtest/gtest.h>

TEST(RedactTest, SecretNamesAreMaskedInAnyAsciiCase)
{
    struct Case {
        const wchar_t* name;
        bool secret;
    } cases[] = {
        {L"password", true},       {L"ProxyPassword", true}, {L"DBPWD", true},
        {L"client_secret", true},  {L"AuthToken", true},     {L"TOKEN_URL", true},
        {L"StoredCredentials", true}, {L"pAsSwOrD2", true},  {L"", false},
        {L"ServerUrl", false},     {L"pass", false},         {L"p_w_d", false},
        {L"tok", false},           {L"Secre", false},        {L"credentia", false},
        {L"PassPhrase", true},     {L"passwd", true},        {L"passport", false},
        // Only ASCII letters fold: a dotless capital I stays what it is.
        {L"T\u0130KEN", false},
    };
    for (const Case& c : cases) {
        const std::wstring name = c.name;
        const std::string narrow(name.begin(), name.end());
        EXPECT_EQ(c.secret, Platform::IsSecretName(name)) << narrow;
        EXPECT_EQ(c.secret ? L"********" : L"value", Platform::RedactValue(name, L"value")) << narrow;
        if (name.find(L'\u0130') == std::wstring::npos) {
            EXPECT_EQ(c.secret, Platform::IsSecretName(std::string_view(narrow))) << narrow;
            EXPECT_EQ(c.secret ? "********" : "value", Platform::RedactValue(std::string_view(narrow), "value"))
                << narrow;
        }
    }
    EXPECT_EQ(std::wstring(Platform::kRedactedMask), Platform::RedactValue(L"Pwd", L""));
    EXPECT_EQ(L"", Platform::RedactValue(L"Name", L""));
}
