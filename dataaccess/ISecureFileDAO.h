#pragma once
// Whole files kept as blobs in table files, keyed by file name, stage and
// action id, so one file can be kept at several stages and for several
// actions at once.
#include "dataaccess/SecureFile.h"
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"

#include <boost/shared_ptr.hpp>

#include <functional>
#include <vector>

namespace Vaultrow {

// A "stage pattern" is compared with LIKE ("%" any run, "_" one character,
// ASCII case ignored); an empty text binds NULL and matches nothing.
// Failures are logged and reported as false, an empty pointer or the
// records read so far. A timestamp that makes no valid time reads back as
// -1000 in every part.
class VAULTROW_API ISecureFileDAO {
public:
    using Text = QVN::basic_stringex<wchar_t>;
    using FilePtr = boost::shared_ptr<CSecureFile>;
    using FileList = std::vector<FilePtr>;

    ISecureFileDAO() = default;
    ISecureFileDAO(const ISecureFileDAO&) = default;
    ISecureFileDAO& operator=(const ISecureFileDAO&) = default;

    virtual bool SecureFileExists(Text filename, Text stagePattern, Text actionId) = 0;
    // The first matching file with its content.
    virtual FilePtr GetSecureFile(Text filename, Text stagePattern, Text actionId) = 0;
    // The files of a type and the action, each matching row whole.
    virtual FileList GetSecureFiles(Text type, Text stagePattern, Text actionId) = 0;
    // The files of a type for every action (rows without an action id left out).
    virtual FileList GetSecureFiles(Text type, Text stagePattern) = 0;
    // Moves one file from exactly oldStage to newStage; false when the file
    // is already kept at newStage (both rows then stay).
    virtual bool UpdateStage(Text filename, Text actionId, Text oldStage, Text newStage) = 0;
    // The same, replacing a row already kept at newStage: the delete and the
    // move in one transaction, so a failure keeps both rows. False when no
    // row is kept at exactly oldStage.
    virtual bool ReplaceStage(Text filename, Text actionId, Text oldStage, Text newStage) = 0;
    virtual bool Remove(FileList files) = 0;
    // The rows of its name and action id whose stage matches its stage as a pattern.
    virtual bool Remove(FilePtr file) = 0;
    virtual bool Remove() = 0;
    virtual bool Remove(Text stagePattern) = 0;
    // The file at every stage and for every action.
    virtual bool RemoveFilesByName(Text filename) = 0;
    virtual bool Save(FileList files) = 0;
    // Replaces the row of exactly its name, stage and action id (a "%" or
    // "_" in its stage is literal here); a failed insert keeps the old row.
    // A timestamp of year 0 is stored as the database's local time now.
    virtual bool Save(FilePtr file) = 0;
    virtual FileList GetSecureFilesByStage(Text stagePattern) = 0;
    // Runs `body`, whose operations through this object then share one
    // transaction: one disk sync for all instead of one each. What each
    // operation does on its own is kept: what was done before `body` fails
    // (false or a throw) is still committed, as it would have been one by
    // one. False when `body` fails or the commit does (and then none of it
    // is kept). Inside a transaction already, just `body()`.
    virtual bool InOneTransaction(const std::function<bool()>& body) { return body(); }
    // Whether the last SecureFileExists or read of files stopped on a
    // failure: its false, empty pointer, or list is then no answer.
    virtual bool LastReadFailed() const { return false; }

protected:
    ~ISecureFileDAO() = default;
};

} // namespace Vaultrow
