/*
 * Reads a user name and a password from a two-line UTF-8 setting file and falls back to a built-in
 * pair when the file is absent, refused or incomplete. The fallback replaces the pair as a whole,
 * so a name from the file is not combined with a built-in password. Nothing is cached: each call
 * reads the file again, and an edit counts from the next call.
 */
#include "transfers/client/ServerCredential.h"

#include "transfers/utils/ClientLog.h"

#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/text/Utf.h"

#include <cerrno>


namespace {

constexpr const char* kSettingFile = "/etc/quorvane/haulmaster.credential";
constexpr size_t kMaxSize = 4096;

CServerCredential BuiltIn() { return {L"tulip", L"tulip"}; }

// The next line of `text` from `pos` (without its line end).
std::string NextLine(const std::string& text, size_t& pos)
{
    // `pos` never passes the end of the text, so substr cannot throw, and a call at the end
    // returns an empty line. "\r\n" counts as one line end: for "ab\r\ncd" the first call returns
    // "ab" and moves `pos` to 4, the second returns "cd". Taken as two, it would yield an empty
    // password line.
    const size_t end = text.find_first_of("\r\n", pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    return line;
}

} // namespace

CServerCredential ReadServerCredential()
{
    const std::string path = Platform::RootedPath(kSettingFile);
    std::string content;
    const Platform::SecretFile found = Platform::ReadSecretFile(path, kMaxSize, content);
    if (found == Platform::SecretFile::Absent) {
        // A missing file is the one fallback that is not logged.
        if (errno != ENOENT)
            QVN_LOG(ClientLog(), WARN, L"the credential setting " << Platform::Utf8ToWide(path)
                                                                  << L" cannot be opened (errno " << errno
                                                                  << L"); the built-in credential is used");
        return BuiltIn();
    }
    if (found == Platform::SecretFile::Refused) {
        QVN_LOG(ClientLog(), WARN, L"the credential setting " << Platform::Utf8ToWide(path)
                                                              << L" is refused (it must be a regular file of root's "
                                                                 L"that only its owner may read or write); the "
                                                                 L"built-in credential is used");
        return BuiltIn();
    }
    size_t pos = 0;
    CServerCredential credential;
    // The order matters, as both calls advance the same `pos`. Lines after the second are ignored,
    // and blanks around a value stay part of it.
    credential.userName = Platform::Utf8ToWide(NextLine(content, pos));
    credential.password = Platform::Utf8ToWide(NextLine(content, pos));
    if (credential.userName.empty() || credential.password.empty()) {
        QVN_LOG(ClientLog(), WARN, L"the credential setting " << Platform::Utf8ToWide(path)
                                                              << L" does not hold a user name and a password on "
                                                                 L"two lines; the built-in credential is used");
        return BuiltIn();
    }
    return credential;
}
