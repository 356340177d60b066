/*
 * Turns 32-bit values into 256-byte database keys through a table, and stores such a value in a
 * key file of the same length, scattered among random bytes. Candidates are added first and then
 * addressed by index; GetKey builds the chosen key in one buffer that its calls share.
 * WriteKeyFile and ReadKeyFile undo each other only under the same table, since the four positions
 * and the byte order both come from it.
 */
#include "dataaccess/crypt/SQLiteDBKey.h"

#include "platform/fs/FileIo.h"
#include "platform/crypto/MachineId.h"
#include "platform/text/Utf.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <string>

CSQLiteDBKey::CSQLiteDBKey() : m_table(Vaultrow::CSQLiteKeyTable::Cached(m_tableError)) {}

CSQLiteDBKey::CSQLiteDBKey(const Vaultrow::CSQLiteKeyTable& table) : m_table(table) {}

CSQLiteDBKey::~CSQLiteDBKey()
{
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

void CSQLiteDBKey::AddKey(int kind, uint32_t value)
{
    // The value is settled before it is stored, so for these two kinds GetValue and the key file
    // give the machine's number or 0, not what the caller passed.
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
    return (index < 0 || index >= GetKeyCount()) ? 0 : m_candidates[static_cast<std::size_t>(index)]->second;
}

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
    // Section 1 is a permutation, so each key byte is set exactly once and nothing of an earlier
    // key remains. Steps 0-31 and 224-255 depend on the value, the 192 between on the table alone:
    // value 1 gives 0x01 at step 0 and 0xFE at step 224, where the shift is 0 again.
    for (int i = 0; i < kKeyLength; ++i) {
        unsigned char b;
        if (i < 32)
            b = static_cast<unsigned char>(value >> i);
        else if (i < 224)
            b = (i % 3 == 0) ? s0[i] : (i % 3 == 1) ? s3[i] : static_cast<unsigned char>(~s2[i]);
        else
            b = static_cast<unsigned char>(~(value >> (i % 32)));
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
    // Lowest byte first: 0x11223344 puts 0x44 at the first position and 0x11 at the fourth. The
    // random fill must come earlier, or it would overwrite them.
    for (int k = 0; k < 4; ++k)
        buf[m_table.Positions()[static_cast<std::size_t>(k)]] = static_cast<unsigned char>(value >> (8 * k));
    unsigned char out[kKeyLength];
    const unsigned char* order = m_table.Section(0);
    for (int j = 0; j < kKeyLength; ++j)
        out[j] = buf[order[j]];
    OPENSSL_cleanse(buf, sizeof buf);

    // A reader sees the old file or the new one, never a torn one.
    const std::string target = Platform::WideToUtf8(path);
    Platform::ReplaceOptions options;
    options.mode = 0600;
    const bool ok = Platform::WriteFileAtomically(
        target, std::string_view(reinterpret_cast<const char*>(out), sizeof out), options);
    if (ok)
        Platform::SyncFolderOf(target);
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
    // A short file is refused before value is touched.
    if (n != sizeof in)
        return false;
    unsigned char buf[kKeyLength];
    const unsigned char* order = m_table.Section(0);
    // Undoes the writer's out[j] = buf[order[j]]; as section 0 is a permutation, every byte of buf
    // is filled.
    for (int j = 0; j < kKeyLength; ++j)
        buf[order[j]] = in[j];
    value = 0;
    for (int k = 0; k < 4; ++k)
        value |= static_cast<uint32_t>(buf[m_table.Positions()[static_cast<std::size_t>(k)]]) << (8 * k);
    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(in, sizeof in);
    return true;
}
