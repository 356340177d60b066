#include "systray/config/ConfigFileCipher.h"

#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "systray/config/ConfigStore.h"
#include "utilities/Rc4.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

CLogger CConfigFileCipher::logger("CConfigFileCipher");

namespace SysTray {

namespace {

// The built-in phrase, never stored whole: three pieces joined at run time.
const char kPieceA[] = "quietbrook";
const char kPieceB[] = "emberslate";
const char kPieceC[] = "lanternfog";

const char kPhraseSetting[] = "/etc/quorvane/traylamp.passphrase";
constexpr off_t kMaxPhraseBytes = 4096;

std::string BuiltInPhrase()
{
    return std::string(kPieceC) + kPieceA + kPieceB;
}

// The setting counts only as a file of root's that only root may write.
bool IsTrustedPhraseFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 && st.st_size <= kMaxPhraseBytes;
}

// The setting's phrase, or empty when it is absent or cannot be trusted.
std::string PhraseSetting()
{
    const std::string path = Platform::RootedPath(kPhraseSetting);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            QVN_LOG(CConfigFileCipher::logger, WARN,
                    L"The pass phrase setting " << Platform::Utf8ToWide(path)
                                                << L" cannot be opened; the built-in phrase is used");
        return std::string();
    }
    std::string phrase;
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !IsTrustedPhraseFile(st)) {
        QVN_LOG(CConfigFileCipher::logger, WARN,
                L"The pass phrase setting " << Platform::Utf8ToWide(path)
                                            << L" is ignored: it must be a file of root's that only root may "
                                               L"write; the built-in phrase is used");
    } else {
        char buffer[kMaxPhraseBytes];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            phrase = Platform::Trim(std::string(buffer, static_cast<std::size_t>(n)));
        OPENSSL_cleanse(buffer, sizeof buffer);
        if (phrase.empty())
            QVN_LOG(CConfigFileCipher::logger, WARN,
                    L"The pass phrase setting " << Platform::Utf8ToWide(path)
                                                << L" holds no phrase; the built-in phrase is used");
    }
    ::close(fd);
    return phrase;
}

} // namespace

bool PhraseSettingIsShared(std::string& message)
{
    const std::string path = Platform::RootedPath(kPhraseSetting);
    struct stat st = {};
    // A link, or a file root would ignore, leaves every process on the
    // built-in phrase alike.
    if (::lstat(path.c_str(), &st) != 0 || !IsTrustedPhraseFile(st))
        return true;
    const std::string folder = path.substr(0, path.rfind('/'));
    struct stat dir = {};
    if ((st.st_mode & S_IROTH) != 0 && ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_IXOTH) != 0)
        return true;
    message = "the pass phrase setting " + path +
              " is not readable by every user (make it 0644 in a folder of mode 0755): trays could not read "
              "a configuration sealed with it";
    return false;
}

std::string ConfigPassPhrase()
{
    std::string phrase = PhraseSetting();
    return phrase.empty() ? BuiltInPhrase() : phrase;
}

} // namespace SysTray

bool CConfigFileCipher::Initialize()
{
    Release();
    std::string phrase = SysTray::ConfigPassPhrase();
    unsigned int size = 0;
    m_ready = EVP_Digest(phrase.data(), phrase.size(), m_key, &size, EVP_md5(), nullptr) == 1 && size == 16;
    OPENSSL_cleanse(phrase.data(), phrase.size());
    if (!m_ready)
        QVN_LOG(logger, ERROR, L"Initialize() - the configuration key cannot be derived");
    return m_ready;
}

bool CConfigFileCipher::TransformBuffer(std::string& bytes)
{
    if (!m_ready)
        return false;
    UTILS::CRc4 rc4(m_key);
    return rc4.Apply(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
}

bool CConfigFileCipher::TransformFile(const std::wstring& inputPath, const std::wstring& outputPath)
{
    std::string bytes;
    std::wstring why;
    if (!SysTray::ReadRegularFile(Platform::WideToUtf8(inputPath), bytes, why)) {
        QVN_LOG(logger, ERROR, L"TransformFile() - cannot read " << inputPath << L": " << why);
        return false;
    }
    if (!TransformBuffer(bytes)) {
        QVN_LOG(logger, ERROR, L"TransformFile() - the cipher is not initialised");
        return false;
    }
    Platform::ReplaceOptions options;
    options.mode = 0644;
    if (!Platform::WriteFileAtomically(Platform::WideToUtf8(outputPath), bytes, options)) {
        QVN_LOG(logger, ERROR, L"TransformFile() - cannot write " << outputPath);
        return false;
    }
    return true;
}

void CConfigFileCipher::Release()
{
    OPENSSL_cleanse(m_key, sizeof m_key);
    m_ready = false;
}
