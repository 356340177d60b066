/*
 * Reads proxy credentials from a sealed registry value, unseals it, and picks user, password and
 * domain out of the XML inside. The outputs are assigned only at the end, so a false return leaves
 * them unchanged.
 */
#include "utilities/StoredCredentials.h"

#include "platform/xml/Markup.h"
#include "platform/registry/AgentKeys.h"
#include "platform/registry/Registry.h"
#include "platform/text/WinError.h"
#include "platform/crypto/SealedBlob.h"
#include "platform/text/Utf.h"

#include <openssl/crypto.h>

#include <vector>

namespace {

// Extra secret bound into the seal, as the installer writes it.
constexpr char kEntropy[] = "Mudrakes";

// OPENSSL_cleanse is used because a plain memset before the string is freed may be optimised away.
void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

} // namespace

bool ReadStoredProxyCredentials(std::wstring& domain, std::wstring& user, std::wstring& password)
{
    Platform::CRegKey key;
    if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, Platform::kNorvikKey, key) !=
        Platform::ERROR_SUCCESS)
        return false;
    uint32_t type = 0;
    std::vector<uint8_t> value;
    if (key.QueryValue(L"QvnAuthInfo", type, value) != Platform::ERROR_SUCCESS || value.empty())
        return false;
    std::string plain;
    // The seal covers the entropy text without its terminating zero, hence the minus one.
    if (!Platform::UnsealData(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()),
                              std::string_view(kEntropy, sizeof kEntropy - 1), plain) ||
        plain.empty())
        return false;
    // Rounds down to whole UTF-16 units: 7 bytes become 6.
    std::wstring text = Platform::Utf16LeToWide(plain.data(), plain.size() / 2 * 2);
    Wipe(plain);

    CMarkup xml;
    xml.SetDoc(text);
    for (auto& c : text)
        c = L'\0';
    std::wstring readUser, readPassword, readDomain;
    if (xml.FindElem(L"WinAuthInfo")) {
        xml.IntoElem();
        if (xml.FindElem(L"WinUserName"))
            readUser = xml.GetData();
        if (xml.FindElem(L"WinPassword"))
            readPassword = xml.GetData();
        if (xml.FindElem(L"WinDomain"))
            readDomain = xml.GetData();
    }
    // Keeps only the first label of the domain, so "corp.local" becomes "corp".
    const size_t dot = readDomain.find(L'.');
    if (dot != std::wstring::npos)
        readDomain.erase(dot);
    domain = readDomain;
    user = readUser;
    password = readPassword;
    return true;
}
