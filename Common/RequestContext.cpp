// The request context and its variable map. The templates are XML and the
// values come from servers, policies and scripts: substitution escapes
// every value and never rescans what it inserted.
#include "Common/RequestContext.h"

#include "Common/EngineServices.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/IUserProfileEntryDAO.h"
#include "logging/Logger.h"
#include "platform/text/Redact.h"
#include "platform/text/UrlRules.h"
#include "platform/xml/Markup.h"
#include "platform/xml/XmlEscape.h"
#include "portability/BedrockSingleton.h"
#include "utilities/OperatingSystem.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

// Gathers the values that describe this agent, keeps them in the user profile store and fills them
// into XML request templates. BuildRequestContexts adds the templates to a map, GetHAULVariableMap
// collects policy values and stored entries, and SubstituteMapVariables replaces the placeholders
// in a text. The Update functions compare current values with the stored ones and return true when
// a recorded value changed, which PreHeartBeat uses to decide on a push. StoreServerVariables
// writes server values into the same store, where the next GetHAULVariableMap finds them.
// Functions that use the store catch and log exceptions, so callers see a false result or a
// partial map instead.
const wchar_t kManifestFileCrcRequest[] = L"MANIFEST_FILE_CRC";
const wchar_t kDeviceAttributeRequest[] = L"DEVICE_ATTRIBUTE_REQUEST";
const wchar_t kScriptResultRequest[] = L"SCRIPT_RESULT_REQUEST";
const wchar_t kFileCheckCrcRequest[] = L"FILE_CHECK_CRC_REQUEST";
const wchar_t kFileUploadRequest[] = L"FILE_UPLOAD_REQUEST";

namespace {

CLogger s_requestContextLogger("RequestContext");

using Text = QVN::basic_stringex<wchar_t>;
using ProfileDao = boost::shared_ptr<Vaultrow::IUserProfileEntryDAO>;

const wchar_t kUpdatePolicy[] = L"UPDATE_PLC";
const wchar_t kZentroLevel[] = L"Zentro/ZentroUserData";

// Substituted fills %Type% when the map is built; the other placeholders stay until
// SubstituteMapVariables runs. A name the map lacks is left in the text as written.
const wchar_t kContextTemplate[] =
    L"<Context Version=\"1.0\"><DeviceID>%DeviceID%</DeviceID><UserID>%UserID%</UserID>"
    L"<LastAuthZentroUser>%LastAuthZentroUser%</LastAuthZentroUser>"
    L"<LastLoggedOnUser>%LastLoggedOnUser%</LastLoggedOnUser>"
    L"<ComputerDomain>%ComputerDomain%</ComputerDomain><ComputerName>%ComputerName%</ComputerName>"
    L"<Crc>%CRC%</Crc><CustomerID>%CUSTOMER_ID%</CustomerID><HardwareID>%HardwareID%</HardwareID>"
    L"<PlatformID>1</PlatformID><DataCrc>%DataCrc%</DataCrc><Type>%Type%</Type></Context>";

ProfileDao RequestProfile() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetUserProfileEntryDAO(); }

// The entry's value; `found` says whether there was one.
std::wstring ReadEntry(Vaultrow::IUserProfileEntryDAO& dao, const wchar_t* key, bool* found = nullptr)
{
    // `found` tells a missing entry from one that holds empty text; the returned string is the
    // same for both.
    const auto entry = dao.GetUserProfileEntry(Text(key));
    if (found)
        *found = static_cast<bool>(entry);
    return entry ? std::wstring(entry->GetValue()) : std::wstring();
}

// Callers here ignore the result, so a failed save shows only in the log and the remaining saves
// still run.
bool SaveEntry(Vaultrow::IUserProfileEntryDAO& dao, const std::wstring& key, const std::wstring& value)
{
    if (dao.Save(boost::make_shared<Vaultrow::CUserProfileEntry>(Text(key), Text(value))))
        return true;
    QVN_LOG(s_requestContextLogger, ERROR, L"[RequestContext] Could not store the user profile entry " << key);
    return false;
}

std::wstring RepositoryValue(const wchar_t* path, const wchar_t* name)
{
    return CommonServices::Engine().RepositoryValue(path, name);
}

std::wstring UpdatePolicyValue(const wchar_t* name, const wchar_t* defaultValue)
{
    return CommonServices::Engine().PolicyText(kUpdatePolicy, name, defaultValue);
}

// XML readers turn a raw CR into LF: a reference keeps it. Characters XML
// cannot carry at all become U+FFFD.
void AppendEscaped(std::wstring& out, const std::wstring& value)
{
    Platform::AppendXmlEscaped(out, value, Platform::kXmlQuotes | Platform::kXmlCr | Platform::kXmlReplaceInvalid);
}

// A name that could reach into markup or an entity reference is no
// placeholder: substitution must keep the template well-formed.
bool UsableName(const std::wstring& name)
{
    return name.find_first_of(L"<>&;") == std::wstring::npos;
}

std::wstring Substituted(const wchar_t* type)
{
    std::wstring text = kContextTemplate;
    const std::wstring placeholder = L"%Type%";
    // The template must keep its %Type%: without it find returns npos and replace throws.
    text.replace(text.find(placeholder), placeholder.size(), type);
    return text;
}

} // namespace

void BuildRequestContexts(HAULVariableMap& values)
{
    // emplace does not overwrite, so a value the caller put in the map beforehand wins over these
    // defaults.
    values.emplace(L"SYNC_INTERVAL", std::to_wstring(120));
    values.emplace(L"MAX_SYNC_RETRY", std::to_wstring(1200));
    values.emplace(L"TRANSFER_JOB_TYPE", std::to_wstring(1));
    values.emplace(L"DataCrc", std::wstring());
    // Only the manifest request is wrapped in a Request element here; the four below are bare
    // Context elements.
    values.emplace(kManifestFileCrcRequest, L"<Request>" + Substituted(kManifestFileCrcRequest) + L"</Request>");
    for (const wchar_t* type : {kDeviceAttributeRequest, kScriptResultRequest, kFileCheckCrcRequest,
                                kFileUploadRequest})
        values.emplace(type, Substituted(type));
}

void GetHAULVariableMap(HAULVariableMap& vars)
{
    try {
        const std::wstring level = CommonServices::Engine().PolicyLevel(kUpdatePolicy);
        CMarkup doc;
        // An empty or unparsable policy level is skipped, and the profile entries are still read.
        if (!level.empty() && doc.SetDoc(level) && doc.FindElem()) {
            doc.ResetChildPos();
            while (doc.FindChildElem(L"data"))
                vars.emplace(doc.GetChildAttrib(L"name"), doc.GetChildAttrib(L"value"));
        }
        // Assignment instead of emplace: a stored entry replaces a policy value of the same name.
        // With ProxyURL "a" in the policy and "b" in the profile, the map ends with "b".
        for (const auto& entry : RequestProfile()->GetUserProfileEntries())
            vars[std::wstring(entry->GetKey())] = std::wstring(entry->GetValue());
    } catch (...) {
        // Whatever was gathered before the exception stays in the map.
        QVN_LOG(s_requestContextLogger, ERROR, L"[GetHAULVariableMap] Reading the variables failed");
    }
}

bool SubstituteMapVariables(const HAULVariableMap& vars, std::wstring& text)
{
    if (text.empty() || vars.empty())
        return true;
    // Names holding a "%" are their own placeholders (few, looked for at
    // each of their first characters); the rest are found as "%name%".
    std::vector<HAULVariableMap::const_iterator> literal;
    // Such names are matched whole, with their own percent signs, because the "%name%" search
    // below stops at the first closing percent and could not find them.
    for (auto it = vars.begin(); it != vars.end(); ++it)
        if (it->first.find(L'%') != std::wstring::npos && UsableName(it->first))
            literal.push_back(it);
    std::wstring out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::wstring* value = nullptr;
        std::size_t length = 0;
        // Literal names are tried first, in map order, and the first match wins. compare stops at
        // the end of the text, so a name longer than what is left simply does not match.
        for (const auto& it : literal) {
            if (text.compare(i, it->first.size(), it->first) == 0) {
                value = &it->second;
                length = it->first.size();
                break;
            }
        }
        // For "%DeviceID%" at i = 0 the closing percent is at 9, so the name is the 8 characters
        // from 1 and length is 10, both percent signs included.
        if (!value && text[i] == L'%') {
            const std::size_t end = text.find(L'%', i + 1);
            if (end != std::wstring::npos) {
                const auto it = vars.find(text.substr(i + 1, end - i - 1));
                if (it != vars.end() && UsableName(it->first)) {
                    value = &it->second;
                    length = end + 1 - i;
                }
            }
        }
        if (value) {
            AppendEscaped(out, *value);
            i += length;
        } else {
            // After an unknown name only one character is copied, so its closing percent can still
            // open the next placeholder: in "5%x%CRC%" the name "x" is not found, yet "%CRC%" is
            // then replaced.
            out += text[i++];
        }
    }
    text.swap(out);
    return true;
}

bool UpdateUserData()
{
    std::wstring user, domain;
    GetLastLoggedOnUser(user);
    GetComputerDomain(domain);
    return UpdateUserData(user, domain);
}

bool UpdateUserData(const std::wstring& user, const std::wstring& domain)
{
    try {
        const auto dao = RequestProfile();
        bool hasUser = false, hasDomain = false;
        const std::wstring storedUser = ReadEntry(*dao, L"LastLoggedOnUser", &hasUser);
        const std::wstring storedDomain = ReadEntry(*dao, L"ComputerDomain", &hasDomain);
        // On a first run nothing was recorded, so the values are saved but false is returned:
        // there was no earlier user to change from.
        const bool recorded = hasUser && hasDomain;
        if (recorded && storedUser == user && storedDomain == domain)
            return false;
        // UserID is cleared before the new names are saved. If the process stops in between, the
        // stored names still differ and the next call repeats the update; in the other order an
        // old UserID could stay beside the new user.
        if (recorded)
            SaveEntry(*dao, L"UserID", L"");
        SaveEntry(*dao, L"LastLoggedOnUser", user);
        SaveEntry(*dao, L"ComputerDomain", domain);
        return recorded;
    } catch (...) {
        QVN_LOG(s_requestContextLogger, ERROR, L"[UpdateUserData] Updating the user data failed");
        return false;
    }
}

bool UpdateZentroUserData()
{
    try {
        const std::wstring lastAuth = RepositoryValue(kZentroLevel, L"LastAuthZentroUser");
        const std::wstring current =
            RepositoryValue(kZentroLevel, L"ComputerDomain") + L"\\" + RepositoryValue(kZentroLevel, L"LastLoggedOnUser");
        QVN_LOG(s_requestContextLogger, DEBUG, L"Current ZentroUserData:" << lastAuth << L"," << current);

        const auto dao = RequestProfile();
        const std::wstring userId = ReadEntry(*dao, L"UserID");
        bool hasAuth = false;
        std::wstring storedAuth = ReadEntry(*dao, L"LastAuthZentroUser", &hasAuth);
        const std::wstring stored = ReadEntry(*dao, L"ComputerDomain") + L"\\" + ReadEntry(*dao, L"LastLoggedOnUser");
        QVN_LOG(s_requestContextLogger, DEBUG, L"Current UserData:" << storedAuth << L"," << stored << L"  UserID:" << userId);

        bool changed = false;
        // The Zentro level's last authenticated user is taken over only when that level describes
        // the same user as the profile. With "CORP\ann" on both sides a differing name is copied.
        // With "CORP\bob" in the level the stored name is cleared once, and later calls report no
        // change while the mismatch lasts.
        if (stored == current) {
            if (storedAuth != lastAuth) {
                storedAuth = lastAuth;
                changed = true;
            }
        } else if (!storedAuth.empty()) {
            storedAuth.clear();
            changed = true;
        }
        // Written only when it changes (or was never written): every upload
        // runs this, and an unchanged value is not worth a commit.
        if (changed || !hasAuth)
            SaveEntry(*dao, L"LastAuthZentroUser", storedAuth);
        // Cleared only on a real change; writing the entry for the first time with an empty value
        // leaves UserID alone.
        if (changed)
            SaveEntry(*dao, L"UserID", L"");
        return changed;
    } catch (...) {
        QVN_LOG(s_requestContextLogger, ERROR, L"[UpdateZentroUserData] Updating the Zentro user data failed");
        return false;
    }
}

bool UpdateProxySettings()
{
    try {
        const auto dao = RequestProfile();
        bool changed = false;
        // A missing entry reads as empty. With no policy set, a first run therefore finds no
        // change for ProxyURL, but stores "0" for DISABLE_PROXY and returns true.
        const std::pair<const wchar_t*, const wchar_t*> names[] = {{L"ProxyURL", L""}, {L"DISABLE_PROXY", L"0"}};
        for (const auto& [name, fallback] : names) {
            const std::wstring policy = UpdatePolicyValue(name, fallback);
            if (policy != ReadEntry(*dao, name)) {
                SaveEntry(*dao, name, policy);
                changed = true;
            }
        }
        return changed;
    } catch (...) {
        QVN_LOG(s_requestContextLogger, ERROR, L"[UpdateProxySettings] Updating the proxy settings failed");
        return false;
    }
}

// Accepts ASCII letters, digits and underscore, whatever the locale. Refusing "%" matters to
// SubstituteMapVariables, which would treat such a name as a literal placeholder and match it
// anywhere in a text.
bool IsServerVariableName(const std::wstring& name)
{
    if (name.empty())
        return false;
    for (const wchar_t c : name)
        if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_'))
            return false;
    return true;
}

namespace {

// A refused name as a log line may show it: control characters as \xNN, so
// the server cannot start log lines of its own.
std::wstring LoggableName(const std::wstring& name)
{
    std::wstring out;
    for (const wchar_t c : name) {
        const auto u = static_cast<std::uint32_t>(c);
        // Besides control characters this covers the Unicode line and paragraph separators. The
        // backslash is escaped too, so a name that really contains the text "\x0A" cannot be
        // mistaken for an escaped line feed.
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || u == 0x2028 || u == 0x2029 || c == L'\\') {
            // Large enough for any 32-bit value: two characters for the prefix, up to eight hex
            // digits and the terminator make 11.
            wchar_t code[12];
            std::swprintf(code, sizeof code / sizeof *code, L"\\x%02X", static_cast<unsigned>(u));
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

void StoreServerVariables(const HAULVariableMap& serverVars)
{
    try {
        const auto dao = RequestProfile();
        for (const auto& [name, value] : serverVars) {
            if (!IsServerVariableName(name)) {
                QVN_LOG(s_requestContextLogger, WARN, L"[StoreServerVariables] Server variable '" << LoggableName(name)
                                                                                   << L"' refused: not a plain name");
                // A refused name skips only itself; the other variables of the reply are still
                // stored.
                continue;
            }
            QVN_LOG(s_requestContextLogger, DEBUG, L"[StoreServerVariables] " << name << L"," << Platform::RedactValue(name, value));
            SaveEntry(*dao, name, value);
        }
    } catch (...) {
        QVN_LOG(s_requestContextLogger, ERROR, L"[StoreServerVariables] Storing the server variables failed");
    }
}

std::wstring DescribeVariableMap(const HAULVariableMap& vars)
{
    std::wstring text;
    for (const auto& [name, value] : vars) {
        text += name;
        text += L',';
        // A URL may carry "user:pass@" whatever its entry is called.
        const std::wstring shown = Platform::RedactValue(name, value);
        text += shown.find(L"://") == std::wstring::npos ? shown : Platform::RedactUrlCredentials(shown);
        text += L'\n';
    }
    return text;
}

std::string TimeZoneText(long offsetSeconds)
{
    // Works in whole minutes, rounded towards zero: 19800 seconds give 330 minutes and "+0530",
    // -12600 give -210 and "-0330", while -30 gives 0 and so "+0000".
    const long minutes = offsetSeconds / 60;
    const unsigned long absolute = static_cast<unsigned long>(minutes < 0 ? -minutes : minutes);
    // The padding to two digits and the remainders keep the text at exactly five characters, the
    // length GetTimeZoneText relies on for its size check.
    char text[16];
    std::snprintf(text, sizeof text, "%c%2.2lu%2.2lu", minutes < 0 ? '-' : '+', (absolute / 60) % 100,
                  absolute % 60);
    return text;
}

int GetTimeZoneText(char* buffer, std::size_t size, std::time_t at)
{
    // Six is the five characters plus the terminator, which the copy below includes. On a 0 result
    // the buffer is left untouched.
    if (!buffer || size < 6)
        return 0;
    std::tm local{};
    if (!::localtime_r(&at, &local))
        return 0;
    // The offset is the one in force at `at`, daylight saving included, so it can differ between
    // two times in the same zone.
    const std::string text = TimeZoneText(local.tm_gmtoff);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

int GetTimeZoneText(char* buffer, std::size_t size) { return GetTimeZoneText(buffer, size, std::time(nullptr)); }
