/*
 * Looks up an account by uid or name through the reentrant passwd calls, both sharing one routine
 * that sizes the buffer and copies the result.
 */
#include "platform/users/Account.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace Platform {
namespace {

// Calls lookup(pw, buffer, size, result) with a buffer grown while the
// entry does not fit (long GECOS fields, directory services).
template <typename Lookup>
bool Look(Lookup lookup, Account& account)
{
    constexpr std::size_t kMaxBuffer = 1 << 20;
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    struct passwd pw, *res = nullptr;
    int rc;
    // Doubling from 1024 reaches the 1 MiB cap after ten steps; an entry that still does not fit
    // counts as a failed lookup.
    while ((rc = lookup(&pw, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < kMaxBuffer)
        buf.resize(buf.size() * 2);
    // A missing entry is reported as rc 0 with a null result.
    if (rc != 0 || !res || !pw.pw_name || !*pw.pw_name)
        return false;
    // The strings in pw point into buf, so they are copied before it goes away.
    account.uid = pw.pw_uid;
    account.gid = pw.pw_gid;
    account.name = pw.pw_name;
    account.home = pw.pw_dir ? pw.pw_dir : "";
    account.shell = pw.pw_shell ? pw.pw_shell : "";
    return true;
}

} // namespace

bool LookupAccount(uid_t uid, Account& account)
{
    return Look([uid](passwd* pw, char* buf, std::size_t size, passwd** res) {
        return ::getpwuid_r(uid, pw, buf, size, res);
    }, account);
}

bool LookupAccount(const std::string& name, Account& account)
{
    return Look([&name](passwd* pw, char* buf, std::size_t size, passwd** res) {
        return ::getpwnam_r(name.c_str(), pw, buf, size, res);
    }, account);
}

} // namespace Platform
