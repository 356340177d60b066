#pragma once
// One row of table files: a whole file kept as a blob under its name, a
// stage and the id of its action.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

#include <memory>

namespace Vaultrow {

class VAULTROW_API CSecureFile {
public:
    using Text = QVN::basic_stringex<wchar_t>;
    using TextA = QVN::basic_stringex<char>;

    // The name in UTF-8, or wide (the wide setters take std::wstring so
    // that wide text never converts to the narrow overload). No content, timestamp all zero (a year of
    // 0: no timestamp), other texts empty.
    explicit CSecureFile(const TextA& name);
    explicit CSecureFile(const std::wstring& name);
    CSecureFile(const CSecureFile& other);
    CSecureFile& operator=(const CSecureFile& other);
    virtual ~CSecureFile();

    Text Name() const { return m_name; }
    Text TypeW() const { return m_type; }
    Text StageW() const { return m_stage; }
    Text CrcW() const { return m_crc; }
    Text VersionW() const { return m_version; }
    Text ActionIDW() const { return m_actionId; }
    TextA TypeA() const;
    TextA StageA() const;
    TextA CrcA() const;
    TextA VersionA() const;
    TextA ActionIDA() const;
    QVN::_QvnTM GetUTCTimeStamp() const { return m_timestamp; }

    void SetType(const TextA& v);
    void SetType(const std::wstring& v);
    void SetStage(const TextA& v);
    void SetStage(const std::wstring& v);
    void SetCrc(const TextA& v);
    void SetCrc(const std::wstring& v);
    void SetVersion(const TextA& v);
    void SetVersion(const std::wstring& v);
    void SetActionID(const TextA& v);
    void SetActionID(const std::wstring& v);

    // Replaces the content with a copy of the bytes (a 0 byte added); a
    // given time becomes the timestamp, with weekday 0.
    void Write(const unsigned char* data, unsigned length, QVN::_QvnTM* time);
    // The content stays the record's, valid until the next Write or the
    // record's end.
    void Read(const unsigned char** content, int& size, QVN::_QvnTM& time) const;
    // The whole file and its last-write time in UTC; false (nothing changed)
    // when it cannot be read whole.
    bool LoadContentsFromFile(const wchar_t* path);

private:
    VAULTROW_LOCAL void SetContent(const unsigned char* data, unsigned length);

    int m_size = 0;
    std::unique_ptr<unsigned char[]> m_content;
    Text m_name;
    QVN::_QvnTM m_timestamp{};
    Text m_type;
    Text m_stage;
    Text m_crc;
    Text m_version;
    Text m_actionId;
};

} // namespace Vaultrow
