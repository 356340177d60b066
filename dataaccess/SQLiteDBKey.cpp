/*
 * Holds a list of candidate keys, each a kind and a 32-bit number, and expands a chosen one into
 * the full key bytes with the help of a key table. Candidates are added first and then addressed
 * by their index in that order. The number, not the expanded key, can be saved to a file hidden
 * among random bytes and read back with the same table. GetKey works in one shared buffer, which
 * the destructor wipes.
 */
#include "dataaccess/SQLiteDBKey.h"

#include "platform/MachineId.h"
#include "platform/Utf.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// write may take fewer bytes than asked: if 100 of 256 go out, the loop goes on with the other
// 156. A result of 0 counts as failure, as retrying it could loop forever.
bool WriteAll(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A rename survives a power cut only once its folder is synced too. "a/b" gives folder "a", "/b"
// gives "/" and "b" gives ".". Errors are ignored because the new file is already in place.
void SyncFolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

// Load receives m_tableError while m_table is being initialised, so m_tableError must be declared
// before m_table in the class.
CSQLiteDBKey::CSQLiteDBKey() : m_table(Vaultrow::CSQLiteKeyTable::Load(m_tableError)) {}

CSQLiteDBKey::CSQLiteDBKey(const Vaultrow::CSQLiteKeyTable& table) : m_table(table) {}

CSQLiteDBKey::~CSQLiteDBKey()
{
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

// For the machine and zero kinds the value passed in is replaced; other kinds keep it.
void CSQLiteDBKey::AddKey(int kind, uint32_t value)
{
    if (kind == KIND_MACHINE)
        value = Platform::MachineSerial32();
    else if (kind == KIND_ZERO)
        value = 0;
    m_candidates.push_back(std::make_unique<std::pair<int, uint32_t>>(kind, value));
}

int CSQLiteDBKey::GetKind(int index) const
{
    return (index < 0 || index >= GetKeyCount()) ? -1 : m_candidates[static_cast<std::size_t>(index)]->first;
}

uint32_t CSQLiteDBKey::GetValue(int index) const
{
    // 0 is also a valid value, so a bad index has to be recognised through GetKind, which gives
    // -1.
    return (index < 0 || index >= GetKeyCount()) ? 0 : m_candidates[static_cast<std::size_t>(index)]->second;
}

// The result points into m_key and is overwritten by the next call. Null means a bad index or the
// plain kind, which has no key.
const unsigned char* CSQLiteDBKey::GetKey(int index)
{
    const int kind = GetKind(index);
    if (kind < 0 || kind == KIND_PLAIN)
        return nullptr;
    const uint32_t value = GetValue(index);
    const unsigned char* s0 = m_table.Section(0);
    const unsigned char* s1 = m_table.Section(1);
    const unsigned char* s2 = m_table.Section(2);
    const unsigned char* s3 = m_table.Section(3);
    for (int i = 0; i < kKeyLength; ++i) {
        unsigned char b;
        if (i < 32)
            b = static_cast<unsigned char>(value >> i);
        else if (i < 224)
            b = (i % 3 == 0) ? s0[i] : (i % 3 == 1) ? s3[i] : static_cast<unsigned char>(~s2[i]);
        else
            b = static_cast<unsigned char>(~(value >> (i % 32)));
        // Section 1 must name each position once, or bytes of an earlier key would remain.
        m_key[s1[i]] = b;
    }
    return m_key.data();
}

bool CSQLiteDBKey::WriteKeyFile(const wchar_t* path, int index) const
{
    if (!path || index < 0 || index >= GetKeyCount())
        return false;
    unsigned char buf[kKeyLength];
    if (RAND_bytes(buf, sizeof buf) != 1)
        return false;
    const uint32_t value = GetValue(index);
    // Lowest byte first: 0x12345678 puts 0x78 at the first position and 0x12 at the fourth.
    // ReadKeyFile must use the same order.
    for (int k = 0; k < 4; ++k)
        buf[m_table.Positions()[static_cast<std::size_t>(k)]] = static_cast<unsigned char>(value >> (8 * k));
    unsigned char out[kKeyLength];
    const unsigned char* order = m_table.Section(0);
    for (int j = 0; j < kKeyLength; ++j)
        out[j] = buf[order[j]];
    OPENSSL_cleanse(buf, sizeof buf);

    // A reader sees the old file or the new one, never a torn one.
    const std::string target = Platform::WideToUtf8(path);
    std::string temp = target + ".XXXXXX";
    // The temporary file lies beside the target because rename can't cross file systems.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        // The data is synced before the rename, so the final name can't point at unwritten content
        // after a crash.
        ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, out, sizeof out) && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
        if (!ok)
            ::unlink(temp.c_str());
        else
            SyncFolderOf(target);
    }
    OPENSSL_cleanse(out, sizeof out);
    return ok;
}

bool CSQLiteDBKey::ReadKeyFile(const wchar_t* path, uint32_t& value) const
{
    if (!path)
        return false;
    FILE* f = std::fopen(Platform::WideToUtf8(path).c_str(), "rb");
    if (!f)
        return false;
    unsigned char in[kKeyLength];
    const std::size_t n = std::fread(in, 1, sizeof in, f);
    std::fclose(f);
    if (n != sizeof in)
        return false;
    unsigned char buf[kKeyLength];
    const unsigned char* order = m_table.Section(0);
    // Undoes the shuffle of WriteKeyFile, which works because section 0 is used as a permutation
    // in both.
    for (int j = 0; j < kKeyLength; ++j)
        buf[order[j]] = in[j];
    value = 0;
    for (int k = 0; k < 4; ++k)
        value |= static_cast<uint32_t>(buf[m_table.Positions()[static_cast<std::size_t>(k)]]) << (8 * k);
    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(in, sizeof in);
    // True means that enough bytes were read, not that the value fits a database. The kind isn't
    // in the file.
    return true;
}
