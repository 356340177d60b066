#pragma once
// Update files: one interface over the files an update touches, whether
// they live on disk (CDiskFile) or, for script files, as stored files in
// the agent database (CDBFile, keyed by file name, stage and action id).
//
// Stages of stored files: "staging", "production", "archive"; the store
// matches stage texts with LIKE, so "prod%" reaches the production file
// and "%" any stage.
//
// Disk files are reached as root: a symbolic link in the Staging, Archive
// or Cfg folder of the data folder is never followed to read or copy a file
// (it is refused); elsewhere (production files) a link is read through to
// the regular file it names. FIFOs, devices and folders are never read.
// Copies replace their target atomically (a target that is a link is
// replaced as the link), and the private folders are kept 0700.
#include "platform/fs/Fd.h"
#include "transfers/HaulmasterApi.h"
#include "transfers/TransferFileInfo.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <memory>
#include <regex>
#include <string>

namespace Vaultrow {
class CSecureFile;
}

class HAULMASTER_API CAbstractFile {
public:
    virtual ~CAbstractFile();
    virtual bool Exists() = 0;
    virtual bool CopyTo(const std::shared_ptr<CAbstractFile>& destination) = 0;
    // The content decoded from UTF-8; empty when there is none.
    virtual void ReadText(std::wstring& text) = 0;
    // The content, owned by the object and valid while it lives; null and 0
    // when there is none.
    virtual void GetContent(const unsigned char*& content, std::size_t& length) = 0;
    // computed: the digest of the content (a disk file decrypted first);
    // otherwise the digest of the bytes on disk (empty for a stored file).
    virtual std::wstring GetCrc(bool computed) = 0;
    virtual bool Delete() = 0;
    // Folder mode: deletes what the folder holds except files whose full
    // path matches the pattern; subfolders go whole. True otherwise.
    virtual bool CleanFolder(const std::wregex* pattern) = 0;
    virtual std::wstring GetPath() = 0;
    virtual std::wstring Describe() = 0;
};

class HAULMASTER_API CDiskFile : public CAbstractFile {
public:
    CDiskFile(const std::wstring& path, bool folderMode);
    ~CDiskFile() override;

    // Folder mode: anything is there. Otherwise: a regular file CopyTo can
    // read (see above for links).
    bool Exists() override;
    // To a disk file: the destination's folder is made, then a temporary
    // file beside the destination takes the bytes, is flushed and renamed
    // over it (an existing destination keeps its mode and owner). To a
    // database file: the destination stores this file's content.
    bool CopyTo(const std::shared_ptr<CAbstractFile>& destination) override;
    void ReadText(std::wstring& text) override;
    void GetContent(const unsigned char*& content, std::size_t& length) override;
    std::wstring GetCrc(bool computed) override;
    bool Delete() override;
    bool CleanFolder(const std::wregex* pattern) override;
    std::wstring GetPath() override { return m_path; }
    std::wstring Describe() override;

    // The whole file, decrypted when it is in an encrypted-file format;
    // false when it cannot be read (a link in a private folder, not a
    // regular file, a failed decryption).
    static bool ReadContent(const std::wstring& path, std::string& bytes);

    // While one lives, disk copies made on this thread are renamed into
    // place without a sync of their own: for steps that sync the whole file
    // system once (syncfs) and are covered by the apply journal until then.
    class HAULMASTER_API CDeferSync {
    public:
        CDeferSync();
        ~CDeferSync();
        CDeferSync(const CDeferSync&) = delete;
        CDeferSync& operator=(const CDeferSync&) = delete;
    };

private:
    HAULMASTER_LOCAL bool CopyToDisk(CDiskFile& destination);

    std::wstring m_path;
    bool m_folderMode;
    bool m_loaded = false; // read once; m_readOk tells whether it worked
    bool m_readOk = false;
    std::string m_content;
};

class HAULMASTER_API CDBFile : public CAbstractFile {
public:
    // An empty stage becomes "archive" for a path in the archive folder,
    // else "staging"; an empty version or action id "unknown". Unless in
    // folder mode or with stage "%", the stored file is loaded when there
    // is one.
    CDBFile(const std::wstring& path, bool folderMode, const std::wstring& stage, const std::wstring& type,
            const std::wstring& version, const std::wstring& actionId);
    ~CDBFile() override;

    bool Exists() override;
    // To a database file: the destination takes the stored file over (it
    // leaves this stage). To a disk file: false, a stored file never goes
    // to disk here.
    bool CopyTo(const std::shared_ptr<CAbstractFile>& destination) override;
    void ReadText(std::wstring& text) override;
    void GetContent(const unsigned char*& content, std::size_t& length) override;
    std::wstring GetCrc(bool computed) override;
    bool Delete() override;
    bool CleanFolder(const std::wregex* pattern) override;
    std::wstring GetPath() override { return m_path; }
    std::wstring Describe() override;

    const std::wstring& FileName() const { return m_fileName; }
    const std::wstring& Stage() const { return m_stage; }
    const std::wstring& ActionID() const { return m_actionId; }

    // Stores the content of a disk file as this file.
    bool SaveFromFile(const std::wstring& sourcePath);
    // Moves the source's stored file into this file's stage.
    bool TakeOver(CDBFile& source);

private:
    HAULMASTER_LOCAL bool Load();

    std::wstring m_path;
    bool m_folderMode;
    boost::shared_ptr<Vaultrow::CSecureFile> m_file;
    std::wstring m_fileName;
    std::wstring m_stage;
    std::wstring m_type;
    std::wstring m_version;
    std::wstring m_actionId;
};

// A CDBFile when `inDatabase` (with the record's version and action id),
// else a CDiskFile. Callers set `inDatabase` to the record's m_bScript when
// the file media type is non-zero.
HAULMASTER_API std::shared_ptr<CAbstractFile> CreateUpdateFile(const std::wstring& stage,
                                                               const CTransferFileInfo* record,
                                                               const std::wstring& path, bool inDatabase,
                                                               const std::wstring& type, bool folderMode);

// Makes `folder` and every folder above it through descriptors (a link on
// the way is followed only where root alone could have placed it) and
// opens it. A folder at or below the data folder's "Staging", "Archive" or
// "Cfg" is made 0700 (an existing one loses its group and other rights) and
// is walked from there without following any link; other folders are made
// 0755. Invalid, logged, on failure.
HAULMASTER_API Platform::CFd OpenHaulFolder(const std::wstring& folder);

// OpenHaulFolder, for callers that go on by path in root's own folders; an
// empty `folder` is the current one. False, logged, on failure.
HAULMASTER_API bool ConfirmHaulFolder(const std::wstring& folder);
