/*
 * Lets the calling thread act as another account for as long as an object lives. The three
 * factories pick the account in their own way: the interactive user, a name and password that PAM
 * accepts, or a uid. Each resolves it with LookupAccount and hands it to Impersonate, which
 * switches the thread. The factories return an object even when the switch did not happen, so
 * callers have to ask IsUserLoggedIn. The object should be destroyed on the thread that created
 * it, because the identity belongs to that thread.
 */
#include "utilities/ImpersonateCurrentUser.h"

#include "logging/Logger.h"
#include "platform/users/Account.h"
#include "platform/session/SessionEnvironment.h"
#include "platform/text/Utf.h"
#include "platform/process/ImpersonateThread.h"

#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace UTILS {
namespace {

CLogger& ImpersonateLogger()
{
    static CLogger logger("CImpersonateCurrentUserImpl");
    return logger;
}

// Service "other" exists on every Debian system (common-auth and
// common-account); an administrator can tighten it there.
constexpr const char* kPamService = "other";

struct CPamAnswers {
    std::string user;
    std::string password;
};

// PAM calls this back through pam_conv and frees the array and each resp itself, which is why they
// come from calloc and strdup. The zeroed array leaves resp null for messages that get no answer.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data)
{
    const CPamAnswers* answers = static_cast<const CPamAnswers*>(data);
    if (count <= 0 || !responses)
        return PAM_CONV_ERR;
    auto* replies = static_cast<struct pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(struct pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            replies[i].resp = ::strdup(answers->password.c_str());
            break;
        case PAM_PROMPT_ECHO_ON:
            replies[i].resp = ::strdup(answers->user.c_str());
            break;
        default: // informational texts need no answer
            break;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// Authenticates the account; on success `name` is the name PAM settled on.
bool Authenticate(std::string& name, const std::string& password)
{
    // PAM keeps only a pointer to this struct, so it has to live until pam_end.
    CPamAnswers answers{name, password};
    struct pam_conv conv = {&Converse, &answers};
    pam_handle_t* pam = nullptr;
    int rc = ::pam_start(kPamService, name.c_str(), &conv, &pam);
    // The steps run only while rc is PAM_SUCCESS, so rc ends up holding the first failure.
    // PAM_DISALLOW_NULL_AUTHTOK refuses accounts with an empty password.
    if (rc == PAM_SUCCESS)
        rc = ::pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // A correct password is not enough: this step refuses, for example, an expired account.
    if (rc == PAM_SUCCESS)
        rc = ::pam_acct_mgmt(pam, PAM_SILENT);
    if (rc == PAM_SUCCESS) {
        // The item belongs to the PAM handle, so it is copied into name before pam_end frees it.
        const void* item = nullptr;
        if (::pam_get_item(pam, PAM_USER, &item) == PAM_SUCCESS && item)
            name = static_cast<const char*>(item);
    } else {
        QVN_LOG(ImpersonateLogger(), DEBUG, L"PAM refused the account " << Platform::Utf8ToWide(name).c_str() << L": "
                                                            << Platform::Utf8ToWide(::pam_strerror(pam, rc)).c_str());
    }
    if (pam)
        ::pam_end(pam, rc);
    // The password copy is not needed any longer.
    std::fill(answers.password.begin(), answers.password.end(), '\0');
    return rc == PAM_SUCCESS;
}

// A domain that means this machine: none, a dot, or the host name in any case. Create then leaves
// the account name without a suffix.
bool IsLocalDomain(const std::wstring& domain)
{
    if (domain.empty() || domain == L".")
        return true;
    // gethostname need not terminate a name it cuts, so the last byte stays zero.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0)
        return false;
    return ::strcasecmp(Platform::WideToUtf8(domain).c_str(), host) == 0;
}

class CImpersonateCurrentUserImpl final : public IImpersonateCurrentUser {
public:
    CImpersonateCurrentUserImpl() : m_tid(static_cast<pid_t>(::syscall(SYS_gettid))) {}
    // The body runs before the members are destroyed, so this check comes before m_identity
    // switches back.
    ~CImpersonateCurrentUserImpl()
    {
        if (m_bImpersonated && static_cast<pid_t>(::syscall(SYS_gettid)) != m_tid)
            QVN_LOG(ImpersonateLogger(), ERROR, L"impersonation ended on another thread than the one that started it; "
                                     L"the starting thread keeps the user's identity");
    }

    bool IsUserLoggedIn() override { return m_bImpersonated; }

    void Impersonate(const Platform::Account& user)
    {
        std::vector<gid_t> groups;
        // Without a group list the primary group alone is used: gid 1000 gives the list {1000}.
        if (!Platform::GetUserGroups(user.name, user.gid, groups))
            groups.assign(1, user.gid);
        const int err = m_identity.SwitchTo(user.uid, user.gid, groups);
        if (err != 0) {
            QVN_LOG(ImpersonateLogger(), DEBUG, L"cannot act as uid " << user.uid << L": errno " << err);
            return;
        }
        m_bImpersonated = true;
    }

private:
    pid_t m_tid;
    bool m_bImpersonated = false;
    Platform::CThreadIdentity m_identity; // switched back when the object dies
};

// The deleter casts back to the concrete class, so the right destructor runs whatever the
// interface declares for its own.
boost::shared_ptr<IImpersonateCurrentUser> Wrap(CImpersonateCurrentUserImpl* impl)
{
    return boost::shared_ptr<IImpersonateCurrentUser>(impl, [](IImpersonateCurrentUser* p) {
        delete static_cast<CImpersonateCurrentUserImpl*>(p);
    });
}

} // namespace

boost::shared_ptr<IImpersonateCurrentUser> IImpersonateCurrentUser::Create()
{
    auto* impl = new CImpersonateCurrentUserImpl();
    Platform::InteractiveUser user;
    Platform::Account account;
    if (Platform::GetInteractiveUser(user) && Platform::LookupAccount(user.uid, account))
        impl->Impersonate(account);
    return Wrap(impl);
}

boost::shared_ptr<IImpersonateCurrentUser> IImpersonateCurrentUser::Create(const wchar_t* user, const wchar_t* domain,
                                                                           const wchar_t* password)
{
    auto* impl = new CImpersonateCurrentUserImpl();
    if (user && *user && password) {
        std::wstring account = user;
        // User user1 with the foreign domain CORP becomes user1@CORP; with a local domain it stays
        // user1.
        if (domain && !IsLocalDomain(domain))
            account += std::wstring(L"@") + domain;
        std::string name = Platform::WideToUtf8(account);
        std::string secret = Platform::WideToUtf8(password);
        // Authenticate may rewrite name, and the lookup below has to use the rewritten one.
        const bool ok = Authenticate(name, secret);
        std::fill(secret.begin(), secret.end(), '\0');
        Platform::Account target;
        if (ok && Platform::LookupAccount(name, target))
            impl->Impersonate(target);
    }
    return Wrap(impl);
}

boost::shared_ptr<IImpersonateCurrentUser> IImpersonateCurrentUser::CreateForUid(uid_t uid)
{
    auto* impl = new CImpersonateCurrentUserImpl();
    Platform::Account account;
    if (Platform::LookupAccount(uid, account))
        impl->Impersonate(account);
    return Wrap(impl);
}

} // namespace UTILS
