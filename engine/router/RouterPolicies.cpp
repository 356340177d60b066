// Policies: the repository level "Policy" rebuilt from the defaults, the
// install seed and the stored policy files, later entries winning.
#include "engine/router/Router.h"
#include "engine/router/RouterShared.h"

#include "Common/RequestContext.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/ISecureFileDAO.h"
#include "dataaccess/IUserProfileEntryDAO.h"
#include "engine/Repository2.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/messages/Messages.h"
#include "logging/Logger.h"
#include "platform/fs/Paths.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"
#include "portability/BedrockSingleton.h"
#include "utilities/HttpClient.h"
#include "utilities/SHA1.h"

#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace RouterShared;

namespace {


using Text = QVN::basic_stringex<wchar_t>;

const char kSeedPath[] = "/etc/quorvane/install-policy.xml";
// Exclusive limit: 1 << 20 is 1048576 bytes, so the largest seed taken has 1048575. The read
// buffer has the full limit's size, so a file that reaches it is noticed.
constexpr std::size_t kMaxSeedSize = 1 << 20;
constexpr int kPolicyLoadFailed = -1001;
constexpr int kDefaultHttpTimeout = 7200;
// The policy-change message's origin: the router's policy load.
constexpr int kPolicyOrigin = 4;


// Drops a leading UTF-8 byte order mark, so the XML parser sees the markup first. A zero or
// negative size gives an empty string, and a text shorter than three bytes passes through
// unchanged.
std::wstring FromUtf8(const unsigned char* bytes, int size)
{
    std::string_view text(reinterpret_cast<const char*>(bytes), size > 0 ? static_cast<std::size_t>(size) : 0);
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return Platform::Utf8ToWide(text);
}

// Why the open seed may not be used; empty when `bytes` holds it. The seed
// names the server the agent trusts: root's alone, not this process's user's.
std::wstring ReadRootOnlyFile(int fd, std::string& bytes)
{
    struct stat st {};
    // The checks ask the open descriptor, not the path: what is judged here is the very file read
    // below, even if the name is given to another file meanwhile.
    if (::fstat(fd, &st) != 0)
        return L"its status cannot be read: " + Platform::Utf8ToWide(std::strerror(errno));
    // The mask 077 covers all group and other bits. Mode 0600 gives 0 and passes; 0640 gives 040
    // and is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0)
        return L"it must be a regular file of root's that only root may read and write";
    if (static_cast<std::size_t>(st.st_size) >= kMaxSeedSize)
        return L"it must be smaller than 1 MiB";
    bytes.resize(kMaxSeedSize);
    std::size_t size = 0;
    // One read may return less than asked for, so the loop goes on until end of file or a full
    // buffer. A read interrupted by a signal is simply repeated.
    while (size < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return L"it cannot be read: " + Platform::Utf8ToWide(std::strerror(errno));
        if (n == 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    // The file may have grown after its size was checked. A full buffer means the limit was
    // reached, and a cut-off text must not go on to the parser.
    if (size >= kMaxSeedSize)
        return L"it must be smaller than 1 MiB";
    bytes.resize(size);
    return std::wstring();
}

} // namespace

// Sets `text` only when it returns true. A missing seed is an ordinary case and is not logged; any
// other refusal leaves a line in the log.
bool CRouter::ReadInstallSeed(std::wstring& text)
{
    const std::string path = Platform::RootedPath(kSeedPath);
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs this process starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since the calls below may overwrite errno before it is compared and
        // logged.
        const int error = errno;
        // The file is root's alone: a user's run (an inspection) goes on without it.
        if (error == EACCES && ::geteuid() != 0)
            QVN_LOG(Log(), WARN,
                    L"[CRouter::ManagePolicies] Install policy file '"
                        << Platform::Utf8ToWide(path) << L"' is root's: this user's run does without it");
        else if (error != ENOENT)
            QVN_LOG(Log(), ERROR, L"[CRouter::ManagePolicies] Install policy file '" << Platform::Utf8ToWide(path)
                                         << L"' cannot be opened: " << Platform::Utf8ToWide(std::strerror(error)));
        return false;
    }
    std::string bytes;
    const std::wstring refusal = ReadRootOnlyFile(fd, bytes);
    ::close(fd);
    if (!refusal.empty()) {
        QVN_LOG(Log(), ERROR, L"[CRouter::ManagePolicies] Install policy file '" << Platform::Utf8ToWide(path)
                                     << L"' ignored: " << refusal);
        return false;
    }
    text = FromUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    return true;
}

namespace {

// Appends the text's entries; false, logged, when it does not parse.
bool AppendPolicies(const std::wstring& name, const std::wstring& text,
                    std::vector<std::unique_ptr<PolicyEntry>>& entries)
{
    CMarkup doc;
    if (!doc.SetDoc(text)) {
        QVN_LOG(Log(), ERROR, L"[CRouter::ManagePolicies] Policy file '" << name << L"' ignored, it does not parse: "
                                                                            << doc.GetError());
        return false;
    }
    // A text that parses but has no Policies element adds nothing and still counts as success.
    CRouter::ParsePolicies(doc, entries);
    return true;
}

// The policy values a start copies into the user profile, where they are
// laid over the policy: the server's through staging loads, the
// administrator's through a changed install seed.
constexpr const wchar_t* kProfileCopies[] = {L"CUSTOMER_ID", L"SERVER", L"USER_DEF_DATA"};
// The digest of the seed's values last laid into the profile.
const wchar_t kSeedDigestKey[] = L"INSTALL_SEED_DIGEST";

bool IsProfileCopy(const std::wstring& name)
{
    for (const wchar_t* key : kProfileCopies)
        if (name == key)
            return true;
    return false;
}

// The map is sorted by name, so the order of the entries in the seed does not alter the digest.
// SERVER = a and CUSTOMER_ID = 7 are hashed as the lines CUSTOMER_ID=7 and SERVER=a.
std::wstring SeedDigest(const std::map<std::wstring, std::wstring>& values)
{
    std::string text;
    for (const auto& [name, value] : values)
        text += Platform::WideToUtf8(name) + '=' + Platform::WideToUtf8(value) + '\n';
    CSHA1 sha;
    sha.Update(text.data(), text.size());
    sha.Final();
    return Platform::Utf8ToWide(sha.ReportHashString());
}

} // namespace

// Brings the profile in line with a seed whose digest differs from the recorded one. It must run
// after the new policy level is set, because it asks the repository which value is in force.
void CRouter::ApplyChangedInstallSeed(const std::wstring& seedName,
                                      const std::vector<std::unique_ptr<PolicyEntry>>& seedEntries)
{
    std::map<std::wstring, std::wstring> values;
    // Only the three copied UPDATE_PLC values are gathered, the last one winning when a name
    // occurs twice. A change elsewhere in the seed leaves the digest as it was and touches no
    // profile entry.
    for (const auto& entry : seedEntries)
        if (std::wstring(entry->m_policy) == L"UPDATE_PLC" && IsProfileCopy(std::wstring(entry->m_name)))
            values[std::wstring(entry->m_name)] = std::wstring(entry->m_value);
    const std::wstring digest = SeedDigest(values);
    try {
        const auto dao = Factory().GetUserProfileEntryDAO();
        const auto last = dao->GetUserProfileEntry(Text(kSeedDigestKey));
        if (last && std::wstring(last->GetValue()) == digest)
            return; // as applied before: the server's later values stay in force
        std::wstring taken;
        for (const auto& [name, value] : values) {
            const auto stored = dao->GetUserProfileEntry(Text(name));
            const std::wstring current = stored ? std::wstring(stored->GetValue()) : std::wstring();
            if (current == value)
                continue;
            // A store that never recorded a seed keeps a copy the policy
            // still names (the server's word); a stale one gives way.
            if (!last) {
                // Example without a recorded digest: the seed says a and the profile b. If a
                // stored policy file makes b the policy in force, b stays; if the policy is a, b
                // is a leftover and is replaced.
                Text fallback, policy;
                Repo().GetPolicy(Text(L"UPDATE_PLC"), Text(name), fallback, policy);
                if (!current.empty() && current == std::wstring(policy))
                    continue;
            }
            // Leaving before the digest is written keeps the seed marked as not applied. On the
            // repeat, values already stored compare equal and are skipped.
            if (!dao->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(Text(name), Text(value)))) {
                QVN_LOG(Log(), ERROR, L"[CRouter::ManagePolicies] Could not store " << name << L" of the install"
                                                                                       L" policy file");
                return; // tried again at the next start
            }
            taken += (taken.empty() ? L"" : L", ") + name + L"=" + value;
        }
        // Written last, as the mark that all values were dealt with. It is stored even when no
        // value had to change, so that later changes from the server are not undone at the next
        // start.
        if (!dao->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(Text(kSeedDigestKey), Text(digest)))) {
            QVN_LOG(Log(), ERROR, L"[CRouter::ManagePolicies] Could not store the digest of the install policy file");
            return;
        }
        if (!taken.empty())
            QVN_LOG(Log(), INFO, L"[CRouter::ManagePolicies] Install policy file '" << seedName
                                        << L"' changed since it was last applied: " << taken);
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::ManagePolicies] Vaultrow exception while applying the install policy"
                                 L" file");
    }
}

// Appends to `texts` without clearing it, so successive calls build one list in stage order.
// Returns 0 or kPolicyLoadFailed; a single bad file is set aside and does not make the load fail.
int CRouter::LoadPolicies(const std::wstring& stage, std::vector<PolicyText>& texts)
{
    QVN_TRACER(Log(), "LoadPolicies");
    QVN_LOG(Log(), INFO, L"[CRouter::LoadPolicies] Load Policies for stage: " << stage);
    int result = 0;
    try {
        const auto files = Factory().GetSecureFileDAO();
        const auto list = files->GetSecureFiles(L"policy", stage);
        // An empty list alone is no error, as a stage may hold no files. This query tells that
        // case from a failed read, which ManagePolicies must know before it replaces policies in
        // force.
        if (files->LastReadFailed()) {
            QVN_LOG(Log(), ERROR, L"[CRouter::LoadPolicies] Policy files of stage " << stage
                                         << L" could not be read");
            result = kPolicyLoadFailed;
        }
        // The moves of one load share a transaction (one disk sync): a load
        // cut short leaves its files in their stage, loaded again next time.
        const bool moved = files->InOneTransaction([&] {
            for (const auto& file : list) {
                const std::wstring name = file->Name();
                const std::wstring actionId = file->ActionIDW();
                const unsigned char* content = nullptr;
                int size = 0;
                QVN::_QvnTM stamp{};
                file->Read(&content, size, stamp);
                std::wstring text = content ? FromUtf8(content, size) : std::wstring();
                bool valid = size > 0 && !std::wstring(file->CrcW()).empty();
                if (valid) {
                    // Parsed here only as a test, so that a broken file is sorted out before it
                    // can reach production. ManagePolicies parses the kept text again to get its
                    // entries.
                    CMarkup doc;
                    if (!doc.SetDoc(text)) {
                        QVN_LOG(Log(), ERROR, L"[CRouter::LoadPolicies] Policy file '" << name
                                                     << L"' does not parse: " << doc.GetError());
                        valid = false;
                    }
                }
                if (!valid) {
                    QVN_LOG(Log(), ERROR, L"[CRouter::LoadPolices] Failed loading policy '" << name << L"' file.");
                    // Out of its stage, the bad file is not tried again by the next load. This
                    // applies to test files too.
                    MoveStage(*files, name, actionId, stage, kProdError);
                    continue;
                }
                // Test files stay where they are and are read again by each rebuild. When a move
                // fails, the text is still used for this load.
                if (stage != kTest && !MoveStage(*files, name, actionId, stage, kProduction))
                    QVN_LOG(Log(), ERROR, L"[CRouter::LoadPolicies] Policy file '" << name
                                                 << L"' could not be moved to production");
                texts.push_back(PolicyText{name, std::move(text)});
            }
            return true;
        });
        // Only logged: the result stays as it was, and texts already gathered remain in `texts`
        // for the caller.
        if (!moved)
            QVN_LOG(Log(), ERROR, L"[CRouter::LoadPolicies] Policy files of stage " << stage
                                         << L" could not be moved");
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::LoadPolicies] Vaultrow::ISecureFileDAOPtr exception");
        result = kPolicyLoadFailed;
    }
    QVN_LOG(Log(), INFO, L"[CRouter::LoadPolicies] Policies loaded for stage: " << stage);
    return result;
}

// Appends one entry for each usable Param, in document order. A Policy with DefName UPDATE_PLC
// holding a Param with Name SERVER and Value a gives (UPDATE_PLC, SERVER, a). Duplicates are kept,
// since precedence is settled by their order.
void CRouter::ParsePolicies(CMarkup& doc, std::vector<std::unique_ptr<PolicyEntry>>& entries)
{
    doc.ResetPos();
    if (!doc.FindElem(L"Policies"))
        return;
    doc.IntoElem();
    while (doc.FindElem(L"Policy")) {
        const std::wstring policy = doc.GetAttrib(L"DefName");
        if (policy.empty())
            continue;
        doc.ResetChildPos();
        while (doc.FindChildElem(L"Param")) {
            const std::wstring name = doc.GetChildAttrib(L"Name");
            const std::wstring value = doc.GetChildAttrib(L"Value");
            // An empty Value is dropped, so a later file can replace an earlier value but cannot
            // blank it.
            if (!name.empty() && !value.empty())
                entries.push_back(std::make_unique<PolicyEntry>(Text(policy), Text(name), Text(value)));
        }
    }
    doc.OutOfElem();
}

// Rebuilds the whole level, lowest precedence first: defaults, seed, production, test, staged.
// With SERVER a in the seed, b in production and c in a staged file, c wins. Init calls it with
// `atInit` true, which leaves staged files waiting for a later call.
void CRouter::ManagePolicies(bool atInit)
{
    QVN_TRACER(Log(), "ManagePolicies");
    std::vector<PolicyText> stored;
    // Without every stored file the rebuilt level would drop policies in
    // force: keep them, and the staged files, for the next load.
    if (LoadPolicies(kProduction, stored) != 0 || LoadPolicies(kTest, stored) != 0) {
        QVN_LOG(Log(), ERROR, L"[CRouter::ManagePolicies] Stored policy files could not be read, policies kept"
                                 L" as they are");
        return;
    }
    // Staging is read after production because loading it moves its files there. The other way
    // round, the same files would be read twice and the versions they replace not at all.
    std::vector<PolicyText> staged;
    if (!atInit) {
        LoadPolicies(kStaging, staged);
        // Nothing new arrived, or every staged file was rejected: the level, the profile and the
        // time-out stay as they are.
        if (staged.empty())
            return;
    }

    std::vector<std::unique_ptr<PolicyEntry>> entries;
    HAULVariableMap defaults;
    BuildRequestContexts(defaults);
    for (const auto& [name, value] : defaults)
        entries.push_back(std::make_unique<PolicyEntry>(Text(L"UPDATE_PLC"), Text(name), Text(value)));
    // Placed before the seed and the files, so that any of them can override it.
    entries.push_back(std::make_unique<PolicyEntry>(Text(L"ACTION_PLC"), Text(L"SCRIPT_FAILURE_RETRY"), Text(L"3")));
    std::wstring seed;
    const std::wstring seedName = Platform::Utf8ToWide(Platform::RootedPath(kSeedPath));
    std::vector<std::unique_ptr<PolicyEntry>> seedEntries;
    const bool seedRead = ReadInstallSeed(seed) && AppendPolicies(seedName, seed, seedEntries);
    // Copied, not moved: ApplyChangedInstallSeed still needs the seed's entries by themselves
    // after the level is set.
    for (const auto& entry : seedEntries)
        entries.push_back(std::make_unique<PolicyEntry>(entry->m_policy, entry->m_name, entry->m_value));
    for (const auto* list : {&stored, &staged})
        for (const PolicyText& text : *list)
            AppendPolicies(text.name, text.content, entries);

    std::vector<PolicyEntry*> raw;
    raw.reserve(entries.size());
    // These pointers only borrow; `entries` keeps ownership and must outlive the SetPolicy call.
    for (const auto& entry : entries)
        raw.push_back(entry.get());
    Repo().SetPolicy(raw);

    // A seed that is missing, refused or unparsable leaves the profile and the recorded digest
    // alone. The same seed put back later is therefore not applied a second time.
    if (atInit && seedRead)
        ApplyChangedInstallSeed(seedName, seedEntries);
    if (!atInit) {
        // Sent after SetPolicy, so a receiver that reads the policies on this message finds the
        // new values.
        CallEngine([](IEngineRequests& engine) {
            engine.PublishMsg(boost::make_shared<CMsgPolicyChg>(kPolicyOrigin));
        });
        CopyPolicyValuesToUserProfile();
        // With no callback set the result is false, and the line for a failed update is logged.
        const bool updated = m_haulValueChange ? m_haulValueChange() : false;
        if (updated)
            QVN_LOG(Log(), INFO, L"[CRouter::ManagePolicies] Policy Update for HAUL is successful");
        else
            QVN_LOG(Log(), INFO, L"[CRouter::ManagePolicies] Policy Update for HAUL is failed");
    }

    // Read back from the repository, not from `entries`, so the value is the one in force. A
    // setting of 0 or -5 falls back to 7200.
    int timeout = kDefaultHttpTimeout;
    Repo().GetPolicy(Text(L"UPDATE_PLC"), Text(L"HTTP_TOTAL_TIMEOUT_IN_SECS"), kDefaultHttpTimeout, &timeout);
    if (timeout <= 0) {
        QVN_LOG(Log(), WARN, L"[CRouter::ManagePolicies] HTTP_TOTAL_TIMEOUT_IN_SECS " << timeout
                                    << L" is no time-out, " << kDefaultHttpTimeout << L" taken");
        timeout = kDefaultHttpTimeout;
    }
    CHttpClient::m_nTotalTimeOut.store(timeout);
}

// Runs after the level is set, since it reads from there. Names without a value are skipped, which
// keeps the profile's present entry, and a failed save does not stop the remaining names.
void CRouter::CopyPolicyValuesToUserProfile()
{
    try {
        const auto dao = Factory().GetUserProfileEntryDAO();
        for (const wchar_t* key : kProfileCopies) {
            Text fallback, value;
            if (!Repo().GetPolicy(Text(L"UPDATE_PLC"), Text(key), fallback, value) || value.empty())
                continue;
            if (!dao->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(Text(key), value)))
                QVN_LOG(Log(), ERROR, L"[CRouter::CopyPolicyValuesToUserProfile] Could not store " << key);
        }
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::CopyPolicyValuesToUserProfile] Vaultrow exception");
    }
}
