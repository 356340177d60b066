/*
 * Checks that proxy credentials kept as sealed XML in the registry are read back, and that bad
 * values are refused. StoreXml encodes and seals the text, Store writes the bytes, and
 * ReadStoredProxyCredentials takes the way back. A CProxyPolicy picks up the stored values while
 * it is constructed, so a test must store them before it creates the policy.
 */
#include "utilities/StoredCredentials.h"

#include "platform/registry/Registry.h"
#include "platform/crypto/SealedBlob.h"
#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"
#include "utilities/ProxyPolicy.h"

#include <gtest/gtest.h>

using namespace QvTest;

namespace {

class StoredCredentialsTest : public CTempRootTest {
protected:
    // Writes the bytes unsealed, which lets a test store values the reader must refuse.
    void Store(const std::string& bytes)
    {
        Platform::CRegKey key;
        ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Norvik", key));
        ASSERT_EQ(0u, key.SetBinary(L"QvnAuthInfo", bytes.data(), bytes.size()));
    }
    // The XML is sealed as UTF-16LE. The default entropy is the one the reader accepts; passing
    // another gives a blob that is well formed but cannot be opened.
    void StoreXml(const std::wstring& xml, const char* entropy = "Mudrakes")
    {
        std::string sealed;
        ASSERT_TRUE(Platform::SealData(Platform::WideToUtf16Le(xml), entropy, sealed));
        Store(sealed);
    }
};

} // namespace

TEST_F(StoredCredentialsTest, ReadsSealedXmlAndCutsDomainAtFirstDot)
{
    struct Row {
        const wchar_t* domain;
        const wchar_t* expected;
    };
    // A domain without a dot stays whole, and letter case is kept. The password shows that XML
    // entities are decoded.
    for (const Row& row : {Row{L"corp.example.com", L"corp"}, Row{L"CORP", L"CORP"}}) {
        StoreXml(std::wstring(L"<WinAuthInfo><WinUserName>j\u00f6rg</WinUserName><WinPassword>p&amp;w</WinPassword>"
                              L"<WinDomain>") + row.domain + L"</WinDomain></WinAuthInfo>");
        std::wstring domain, user, password;
        ASSERT_TRUE(ReadStoredProxyCredentials(domain, user, password));
        EXPECT_EQ(row.expected, domain);
        EXPECT_EQ(L"j\u00f6rg", user);
        EXPECT_EQ(L"p&w", password);
    }
    // A policy copy takes them in place of its own.
    CProxyPolicy policy(true, 0, L"p:1", L"", L"policyUser", L"policyPw", L"NTLM", L"POLICY");
    // The last row stored CORP, so that is the domain here. The authentication type is not part of
    // the stored data and stays the policy's own.
    EXPECT_EQ(L"j\u00f6rg", policy.GetUserName());
    EXPECT_EQ(L"p&w", policy.GetPassword());
    EXPECT_EQ(L"CORP", policy.GetDomain());
    EXPECT_EQ(L"NTLM", policy.GetAuthType());
}

TEST_F(StoredCredentialsTest, MissingOrForeignValuesGiveFalseAndLeaveOutputs)
{
    // Filled beforehand to show that none of the failed reads below touches them.
    std::wstring domain = L"d", user = L"u", password = L"p";
    EXPECT_FALSE(ReadStoredProxyCredentials(domain, user, password)); // no key

    Store(std::string());
    EXPECT_FALSE(ReadStoredProxyCredentials(domain, user, password)); // 0 bytes

    Store("<WinAuthInfo>plain text is not accepted</WinAuthInfo>");
    EXPECT_FALSE(ReadStoredProxyCredentials(domain, user, password));

    StoreXml(L"<WinAuthInfo><WinUserName>x</WinUserName></WinAuthInfo>", "OtherEntropy");
    EXPECT_FALSE(ReadStoredProxyCredentials(domain, user, password));
    EXPECT_EQ(L"d", domain);
    EXPECT_EQ(L"u", user);
    EXPECT_EQ(L"p", password);

    // The value with the other entropy is still stored, so the read fails and the policy keeps its
    // own credentials.
    CProxyPolicy policy(true, 0, L"", L"", L"policyUser", L"policyPw", L"", L"POLICY");
    EXPECT_EQ(L"policyUser", policy.GetUserName());
    EXPECT_EQ(L"POLICY", policy.GetDomain());

    // Missing elements read as empty.
    StoreXml(L"<WinAuthInfo><WinPassword>only</WinPassword></WinAuthInfo>");
    // A successful read sets all three outputs, so the old "u" and "d" are cleared and do not
    // survive as a mix.
    ASSERT_TRUE(ReadStoredProxyCredentials(domain, user, password));
    EXPECT_EQ(L"", user);
    EXPECT_EQ(L"only", password);
    EXPECT_EQ(L"", domain);
}
