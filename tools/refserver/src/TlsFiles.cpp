// The reference server's test certificates: a CA of its own and a leaf for
// 127.0.0.1, kept in a folder so that an agent can be told to trust ca.pem
// once. The CA's key is never written: a lost leaf means a new CA.
#include "tools/refserver/RefServer.h"

#include "tools/refserver/src/Text.h"

#include "tests/support/HttpTestServer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QvRef {

namespace {

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Written beside its final name under a name of its own and renamed over
// it: a reader never sees half a file.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode, std::string& error)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, mode) != 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
        }
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool MakeFolder(const std::string& dir, std::string& error)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && std::filesystem::is_directory(dir, ec))
        return true;
    error = "cannot make the folder " + dir + ": " + (ec ? ec.message() : std::string("not a folder"));
    return false;
}

// Held while the set is checked, made and read: two servers sharing the
// folder never pair one's key with the other's certificate.
class CFolderLock {
public:
    explicit CFolderLock(const std::string& dir)
        : m_fd(::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~CFolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd;
};

} // namespace

bool EnsureTlsFiles(const std::string& dir, std::string& certPem, std::string& keyPem, std::string& error)
{
    const std::string ca = dir + "/ca.pem", cert = dir + "/server.pem", key = dir + "/server.key";
    if (!MakeFolder(dir, error))
        return false;
    CFolderLock folderLock(dir);
    if (!folderLock.Held()) {
        error = "cannot lock the folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!Exists(ca) || !Exists(cert) || !Exists(key)) {
        try {
            const QvTest::CPemPair authority = QvTest::MakeTestCa("Quorvane Refserver Test CA");
            const QvTest::CPemPair leaf =
                QvTest::MakeTestLeaf(authority, "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
            // The key first and the CA last: ca.pem present means a whole set.
            if (!WriteFile(key, leaf.key, 0600, error) || !WriteFile(cert, leaf.cert, 0644, error) ||
                !WriteFile(ca, authority.cert, 0644, error))
                return false;
        } catch (const std::exception& e) {
            error = std::string("cannot make the test certificates: ") + e.what();
            return false;
        }
    }
    if (!ReadFileBytes(cert, certPem) || !ReadFileBytes(key, keyPem) || certPem.empty() || keyPem.empty()) {
        error = "cannot read " + cert + " and " + key;
        return false;
    }
    return true;
}

} // namespace QvRef
