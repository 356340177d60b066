/*
 * Keeps a file in memory: its content bytes, timestamp and descriptive texts such as type, stage
 * and version. Narrow text is taken and given as UTF-8 but held as wide text. Content enters
 * through SetContent, whether it comes from a caller, from another object or from disk by way of
 * LoadContentsFromFile, and the object owns its buffer. Read lends that buffer out without copying
 * it.
 */
#include "dataaccess/SecureFile.h"

#include "platform/text/Utf.h"
#include "utilities/FileUtils.h"

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace Vaultrow {
namespace {

// Wide text passes through UTF-8 and back, as the stored text will.
CSecureFile::Text RoundTrip(const std::wstring& v)
{
    return Platform::Utf8ToWide(Platform::WideToUtf8(v));
}

CSecureFile::Text FromUtf8(const CSecureFile::TextA& v) { return Platform::Utf8ToWide(v); }
CSecureFile::TextA ToUtf8(const CSecureFile::Text& v) { return Platform::WideToUtf8(v); }

} // namespace

CSecureFile::CSecureFile(const TextA& name) : m_name(FromUtf8(name)) {}

CSecureFile::CSecureFile(const std::wstring& name) : m_name(RoundTrip(name)) {}

CSecureFile::CSecureFile(const CSecureFile& other)
    : m_name(other.m_name), m_timestamp(other.m_timestamp), m_type(other.m_type), m_stage(other.m_stage),
      m_crc(other.m_crc), m_version(other.m_version), m_actionId(other.m_actionId)
{
    // Without this test a file that has no content would gain an empty buffer in its copy, and the
    // two would no longer look alike to Read.
    if (other.m_content)
        SetContent(other.m_content.get(), static_cast<unsigned>(other.m_size));
}

CSecureFile& CSecureFile::operator=(const CSecureFile& other)
{
    if (this != &other) {
        // Copying first keeps this object whole if an allocation throws; what follows only swaps
        // or assigns the finished parts.
        CSecureFile copy(other);
        m_size = copy.m_size;
        std::swap(m_content, copy.m_content);
        std::swap(m_name, copy.m_name);
        m_timestamp = copy.m_timestamp;
        std::swap(m_type, copy.m_type);
        std::swap(m_stage, copy.m_stage);
        std::swap(m_crc, copy.m_crc);
        std::swap(m_version, copy.m_version);
        std::swap(m_actionId, copy.m_actionId);
    }
    return *this;
}

CSecureFile::~CSecureFile() = default;

// The narrow getters build a new string on each call, so a pointer from c_str() on the result dies
// with that temporary.
CSecureFile::TextA CSecureFile::TypeA() const { return ToUtf8(m_type); }
CSecureFile::TextA CSecureFile::StageA() const { return ToUtf8(m_stage); }
CSecureFile::TextA CSecureFile::CrcA() const { return ToUtf8(m_crc); }
CSecureFile::TextA CSecureFile::VersionA() const { return ToUtf8(m_version); }
CSecureFile::TextA CSecureFile::ActionIDA() const { return ToUtf8(m_actionId); }

void CSecureFile::SetType(const TextA& v) { m_type = FromUtf8(v); }
void CSecureFile::SetType(const std::wstring& v) { m_type = RoundTrip(v); }
void CSecureFile::SetStage(const TextA& v) { m_stage = FromUtf8(v); }
void CSecureFile::SetStage(const std::wstring& v) { m_stage = RoundTrip(v); }
void CSecureFile::SetCrc(const TextA& v) { m_crc = FromUtf8(v); }
void CSecureFile::SetCrc(const std::wstring& v) { m_crc = RoundTrip(v); }
void CSecureFile::SetVersion(const TextA& v) { m_version = FromUtf8(v); }
void CSecureFile::SetVersion(const std::wstring& v) { m_version = RoundTrip(v); }
void CSecureFile::SetActionID(const TextA& v) { m_actionId = FromUtf8(v); }
void CSecureFile::SetActionID(const std::wstring& v) { m_actionId = RoundTrip(v); }

void CSecureFile::SetContent(const unsigned char* data, unsigned length)
{
    // The size is kept as an int, with room for the closing zero: 2147483646 bytes is the largest
    // length taken, and 2147483647 is stored as empty content.
    if (!data || length > static_cast<unsigned>(INT_MAX - 1))
        length = 0;
    // The zero after the content is not part of the size: 3 bytes allocate 4 and m_size is 3. The
    // new buffer is filled before the old one goes, so data may lie inside the current content.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[static_cast<size_t>(length) + 1]);
    if (length > 0)
        std::memcpy(buffer.get(), data, length);
    buffer[length] = 0;
    m_content = std::move(buffer);
    m_size = static_cast<int>(length);
}

void CSecureFile::Write(const unsigned char* data, unsigned length, QVN::_QvnTM* time)
{
    SetContent(data, length);
    // Without a time the content changes but the earlier timestamp stays.
    if (time) {
        m_timestamp = *time;
        // The weekday follows from the date; clearing it makes equal moments store equal values,
        // whether or not the caller filled it in.
        m_timestamp.weekday = 0;
    }
}

void CSecureFile::Read(const unsigned char** content, int& size, QVN::_QvnTM& time) const
{
    // The pointer stays owned by this object and is valid until the content is replaced or the
    // object is assigned to or destroyed. Callers that want only size and time may pass null.
    if (content)
        *content = m_content.get();
    size = m_size;
    time = m_timestamp;
}

bool CSecureFile::LoadContentsFromFile(const wchar_t* path)
{
    if (!path)
        return false;
    const std::string narrow = Platform::WideToUtf8(path);
    std::ifstream in(narrow, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    // tellg gives -1 on failure. The upper limit matches SetContent, but here a file that is too
    // large is refused and not turned into empty content.
    if (length < 0 || length > INT_MAX - 1)
        return false;
    in.seekg(0, std::ios::beg);
    // The bytes are collected apart from the object, so a failed read leaves the earlier content
    // and timestamp as they were.
    std::vector<unsigned char> bytes(static_cast<size_t>(length));
    if (length > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), length))
        return false;
    QVN::_QvnTM time{};
    // An unreadable timestamp does not fail the load: the content is taken and the earlier
    // timestamp kept. For an empty file data() may be null, which SetContent accepts as empty
    // content.
    if (GetFileTimestamp(path, time))
        Write(bytes.data(), static_cast<unsigned>(bytes.size()), &time);
    else
        SetContent(bytes.data(), static_cast<unsigned>(bytes.size()));
    return true;
}

} // namespace Vaultrow
