// The device's identity in the user profile: hardware id, computer name,
// the logged-on user and the ids every request context carries.
#include "engine/router/Router.h"
#include "engine/router/RouterShared.h"

#include "Common/RequestContext.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/IUserProfileEntryDAO.h"
#include "engine/Repository2.h"
#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"
#include "utilities/HardwareInfo.h"

#include <boost/make_shared.hpp>

#include <unistd.h>

using namespace RouterShared;

namespace {

using Text = QVN::basic_stringex<wchar_t>;
using ProfileDao = boost::shared_ptr<Vaultrow::IUserProfileEntryDAO>;

// The NetBIOS name's buffer held 256 characters and the terminator.
constexpr std::size_t kComputerNameMax = 256;

// Goes through the DAO factory at each call. Callers in this file call it inside their try blocks,
// so a failing store ends in their log.
ProfileDao IdentityProfile() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetUserProfileEntryDAO(); }

// A missing entry and an empty one both read as an empty string; found is the only way to tell
// them apart.
std::wstring ReadIdentityEntry(Vaultrow::IUserProfileEntryDAO& dao, const wchar_t* key, bool* found = nullptr)
{
    const auto entry = dao.GetUserProfileEntry(Text(key));
    if (found)
        *found = static_cast<bool>(entry);
    return entry ? std::wstring(entry->GetValue()) : std::wstring();
}

// A refused save is logged and not reported back, so callers carry on with their next entry.
// Exceptions still pass through to them.
void SaveIdentityEntry(Vaultrow::IUserProfileEntryDAO& dao, const wchar_t* key, const std::wstring& value)
{
    if (!dao.Save(boost::make_shared<Vaultrow::CUserProfileEntry>(Text(key), Text(value))))
        QVN_LOG(Log(), ERROR, L"[CRouter] Could not store the user profile entry " << key);
}

// Makes the entry, empty, when there is none.
void EnsureEntry(Vaultrow::IUserProfileEntryDAO& dao, const wchar_t* key)
{
    bool found = false;
    ReadIdentityEntry(dao, key, &found);
    if (!found)
        SaveIdentityEntry(dao, key, std::wstring());
}

// An empty entry takes the policy's value: the profile is laid over the
// policy in every variable map, so an empty SERVER would hide the server
// an install or policy names.
void FillFromUpdatePolicy(Vaultrow::IUserProfileEntryDAO& dao, const wchar_t* key)
{
    bool found = false;
    // A value already in the profile wins, and the policy is then not even asked.
    if (!ReadIdentityEntry(dao, key, &found).empty())
        return;
    Text fallback, value;
    CBedrockSingleton<CRepository2>::Instance().GetPolicy(Text(L"UPDATE_PLC"), Text(key), fallback, value);
    if (!value.empty()) {
        QVN_LOG(Log(), INFO, L"[CRouter::InitUserProfileDefaults] " << key << L" taken from UPDATE_PLC");
        SaveIdentityEntry(dao, key, value);
    } else if (!found) {
        // Neither place has a value: the entry is made, empty, so that it exists. One that is
        // there but empty is left without a write.
        SaveIdentityEntry(dao, key, std::wstring());
    }
}

} // namespace

// Compares the id the hardware reports with the stored one and drops the server's ids when they
// differ. On a first run nothing is stored, so any id counts as different. If the id cannot be
// read, or comes back empty, the stored ids stay.
void CRouter::InitHardwareID()
{
    QVN_LOG(Log(), INFO, L"[CRouter::InitHardwareID] Getting the hardwareID");
    try {
        const auto dao = IdentityProfile();
        std::wstring id;
        if (!UTILS::IHardwareInfo::Create()->GetHardwareId(id)) {
            QVN_LOG(Log(), ERROR, L"An error occured while getting hardware id:" << id);
        } else if (!id.empty() && id != ReadIdentityEntry(*dao, L"HardwareID")) {
            // Another computer (or a replaced board): the server's ids
            // belong to the old one.
            SaveIdentityEntry(*dao, L"DeviceID", std::wstring());
            SaveIdentityEntry(*dao, L"UserID", std::wstring());
            // Stored last on purpose: if clearing an id throws, the old HardwareID is still there,
            // and the next run sees the difference and clears again.
            SaveIdentityEntry(*dao, L"HardwareID", id);
        }
        // Runs on each path above, even when the id could not be read, so both entries exist
        // afterwards.
        EnsureEntry(*dao, L"DeviceID");
        EnsureEntry(*dao, L"UserID");
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::InitHardwareID] Vaultrow exception");
    }
}

void CRouter::InitComputerName()
{
    QVN_LOG(Log(), INFO, L"[CRouter::InitComputerName] Getting the computer name");
    char host[kComputerNameMax + 1] = {};
    // A name that is cut short may come back without a terminator. The buffer is zeroed and its
    // last byte is not offered, so the string still ends.
    if (::gethostname(host, sizeof host - 1) != 0) {
        QVN_LOG(Log(), ERROR, L"[CRouter::InitComputerName] The host name cannot be read");
        return;
    }
    std::string name(host);
    // Keeps the part before the first dot: "pc7.office.lan" becomes "pc7". Without a dot, find
    // gives npos and substr keeps the whole name.
    name = name.substr(0, name.find('.'));
    try {
        SaveIdentityEntry(*IdentityProfile(), L"ComputerName", Platform::Utf8ToWide(name));
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::InitComputerName] Vaultrow exception");
    }
}

void CRouter::InitLastLoggedOnUser()
{
    QVN_LOG(Log(), INFO, L"[CRouter::InitLastLoggedOnUser] Getting the last logged on user");
    // ProcessMsg calls this again at each logon, which keeps the user's entries current after the
    // start.
    UpdateUserData();
    UpdateZentroUserData();
}

void CRouter::InitUserProfileDefaults()
{
    InitLastLoggedOnUser();
    InitComputerName();
    try {
        const auto dao = IdentityProfile();
        // Both keys share one try block, so an exception on the first also skips the second.
        FillFromUpdatePolicy(*dao, L"CUSTOMER_ID");
        FillFromUpdatePolicy(*dao, L"SERVER");
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::InitUserProfileDefaults] Vaultrow exception");
    }
}

// Tells whether an upload can be addressed and identified. The server comes from the caller's map,
// but the two ids are read from the profile itself. After InitHardwareID has cleared them the
// answer is false until both are filled again.
bool CRouter::PreUploadCheck(const std::map<std::wstring, std::wstring>& vars)
{
    const auto server = vars.find(L"SERVER");
    if (server == vars.end() || server->second.empty()) {
        QVN_LOG(Log(), DEBUG, L"[CRouter::PreUploadCheck] Back end server url is empty");
        return false;
    }
    try {
        const auto dao = IdentityProfile();
        const std::wstring userId = ReadIdentityEntry(*dao, L"UserID");
        const std::wstring deviceId = ReadIdentityEntry(*dao, L"DeviceID");
        QVN_LOG(Log(), DEBUG, L"[CRouter::PreUploadCheck] UserID: " << userId << L" DeviceID:" << deviceId);
        return !userId.empty() && !deviceId.empty();
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::PreUploadCheck] Vaultrow exception");
        // A profile that cannot be read counts as not ready, so the caller gets false instead of
        // an exception.
        return false;
    }
}
