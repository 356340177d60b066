#include "utilities/CryptUtils.h"

#include "platform/text/Utf.h"
#include "utilities/Rc4.h"
#include "utilities/crypto/LegacyStream.h"
#include "utilities/crypto/SecretSetting.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace UTILS {

namespace {

const char kDefaultPassPhrase[] = "quorvanekitbagfilestreamcipher";

// A 128-bit RC4 key derived from an MD5 digest is that digest.
bool DeriveKey(unsigned char (&key)[16])
{
    std::string phrase = KitbagInternal::ReadSecretSetting("cryptutils.passphrase", kDefaultPassPhrase);
    unsigned int size = 0;
    const bool ok = EVP_Digest(phrase.data(), phrase.size(), key, &size, EVP_md5(), nullptr) == 1 &&
                    size == 16;
    phrase.assign(phrase.size(), '\0');
    return ok;
}

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr OpenFile(const std::wstring& path, const char* mode)
{
    return FilePtr(std::fopen(Platform::WideToUtf8(path).c_str(), mode));
}

class CCryptUtilsImpl : public ICryptUtils {
public:
    bool EncryptDecryptFile(const std::wstring& inFile, const std::wstring& outFile) override
    {
        FilePtr in = OpenFile(inFile, "rb");
        if (!in)
            return false;
        FilePtr out = OpenFile(outFile, "wb");
        if (!out)
            return false;
        return EncryptDecryptData(in.get(), out.get()) && std::fclose(out.release()) == 0;
    }

    bool EncryptDecryptStreamFile(const std::wstring& inFile, const std::wstring& outFile) override
    {
        std::ifstream in(Platform::WideToUtf8(inFile), std::ios::binary);
        if (!in)
            return false;
        std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad())
            return false;
        if (!EncryptDecryptStreamData(data.data(), static_cast<unsigned long>(data.size())))
            return false;
        FilePtr out = OpenFile(outFile, "wb");
        if (!out)
            return false;
        const bool written = data.empty() || std::fwrite(data.data(), 1, data.size(), out.get()) == data.size();
        return std::fclose(out.release()) == 0 && written;
    }

    bool EncryptDecryptStreamData(void* data, unsigned long length) override
    {
        if (!data && length)
            return false;
        unsigned char key[16];
        if (!DeriveKey(key))
            return false;
        // Every byte meets the first byte of a fresh key stream.
        unsigned char first = 0;
        CRc4 rc4(key);
        if (!rc4.Apply(&first, 1))
            return false;
        unsigned char* bytes = static_cast<unsigned char*>(data);
        for (unsigned long i = 0; i < length; ++i)
            bytes[i] ^= first;
        return true;
    }

    virtual ~CCryptUtilsImpl() = default;

private:
    bool EncryptDecryptData(FILE* in, FILE* out)
    {
        unsigned char key[16];
        if (!DeriveKey(key))
            return false;
        CRc4 rc4(key);
        std::vector<unsigned char> buffer(1008);
        for (;;) {
            const std::size_t n = std::fread(buffer.data(), 1, 1000, in);
            if (std::ferror(in))
                return false;
            if (!rc4.Apply(buffer.data(), n))
                return false;
            if (n && std::fwrite(buffer.data(), 1, n, out) != n)
                return false;
            if (std::feof(in))
                return true;
        }
    }
};

} // namespace

boost::shared_ptr<ICryptUtils> ICryptUtils::Create()
{
    return boost::shared_ptr<ICryptUtils>(new CCryptUtilsImpl);
}

} // namespace UTILS

namespace KitbagInternal {

bool LegacyStreamCipher(unsigned char* data, std::size_t length)
{
    if (!data && length)
        return false;
    unsigned char key[16];
    if (!UTILS::DeriveKey(key))
        return false;
    UTILS::CRc4 rc4(key);
    OPENSSL_cleanse(key, sizeof key);
    // Whole buffers only: a failed step must not leave half a transform.
    std::string copy(reinterpret_cast<const char*>(data), length);
    if (!rc4.Apply(reinterpret_cast<unsigned char*>(copy.data()), copy.size()))
        return false;
    std::memcpy(data, copy.data(), length);
    OPENSSL_cleanse(copy.data(), copy.size());
    return true;
}

} // namespace KitbagInternal
