// The bytes of action documents and script files: the secure-file store,
// local files, and the command-line load of local documents and scripts.
#include "engine/router/Router.h"
#include "engine/router/RouterShared.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/ISecureFileDAO.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/Script.h"
#include "dataaccess/SecureFile.h"
#include "logging/Logger.h"
#include "platform/fs/BelowBase.h"
#include "platform/fs/Paths.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"
#include "portability/BedrockSingleton.h"
#include "utilities/FileUtils.h"
#include "utilities/SHA1.h"

#include <boost/make_shared.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>

using namespace RouterShared;

namespace {

// Both TestFile, which files a document or script, and the lookup in LoadActionFromFile use this
// stage. They must stay the same, or the lookup would miss scripts that an earlier load stored.
const wchar_t kStageTest[] = L"test";



// Copies through c_str, so the text ends at the first NUL.
std::wstring W(const QVN::basic_stringex<wchar_t>& text) { return std::wstring(text.c_str()); }

using Platform::CFd;

// A script's name in a local document is joined to the document's folder:
// it must stay below it.
bool IsSafeRelativeName(const std::wstring& name, std::wstring& reason)
{
    // An empty name would join to the folder itself, not to a file in it. The reason is filled in
    // only on refusal and goes straight into the caller's log line.
    if (name.empty()) {
        reason = L"empty name";
        return false;
    }
    // The checks here see the whole string, but a C path ends at the first NUL, so the name
    // checked and the name opened could differ.
    if (name.find(L'\0') != std::wstring::npos) {
        reason = L"NUL in name";
        return false;
    }
    // Both separators count, because LoadActionFromFile turns backslashes into slashes before
    // opening: "\lib\a.sh" would become the absolute "/lib/a.sh".
    if (name[0] == L'/' || name[0] == L'\\') {
        reason = L"absolute name";
        return false;
    }
    // This judges the text of the name only. Where links on the disk lead is settled later, when
    // OpenFileBelow walks the folder.
    if (Platform::ClimbsOut(name, Platform::PathSeparators::SlashOrBackslash, Platform::AbsolutePaths::Refused)) {
        reason = L"\"..\" in name";
        return false;
    }
    return true;
}

// A stored file of the "test" stage, as the command-line load makes it.
boost::shared_ptr<Vaultrow::CSecureFile> TestFile(const std::wstring& name, const wchar_t* type,
                                                  const unsigned char* data, unsigned length,
                                                  const std::wstring& path)
{
    auto file = boost::make_shared<Vaultrow::CSecureFile>(name);
    QVN::_QvnTM written{}; // zero when the file cannot be examined
    GetFileTimestamp(path, written);
    // The time passed here is that of the file on disk, not of the load.
    file->Write(data, length, &written);
    file->SetType(std::wstring(type));
    file->SetStage(std::wstring(kStageTest));
    // Taken over exactly length bytes, so the terminator that the readers append is not part of
    // the digest.
    file->SetCrc(CRouter::ComputeDataCrc(std::string(reinterpret_cast<const char*>(data), length)));
    file->SetVersion(std::wstring());
    // A file loaded this way is tied to no real action. Name, test stage and this id together are
    // the key that LoadActionFromFile asks for when it checks whether a script is already stored.
    file->SetActionID(std::wstring(kUnknownAction));
    return file;
}

// The whole of an open file: a regular file, not empty, read to its end
// (no half a script from one that shrank meanwhile).
int RouterFilesReadOpened(int fd, const std::wstring& path, std::unique_ptr<unsigned char[]>& buffer,
                          unsigned& length)
{
    // The size and type come from the open descriptor, not from a second look at the path, so they
    // describe the very file that is read. The path serves only for the log, and buffer and length
    // are written only on success.
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        QVN_LOG(Log(), ERROR, L"[CRouter::ReadDiskFile] Failed to open file " << path);
        return -1001;
    }
    // A FIFO or device gets this far because ReadDiskFile opens without blocking; it is turned
    // away here, before any read.
    if (!S_ISREG(st.st_mode)) {
        QVN_LOG(Log(), ERROR, L"[CRouter::ReadDiskFile] Failed to open file " << path << L" (not a regular file)");
        return -1001;
    }
    // The upper bound keeps the length within an int, which LoadScriptFromFile relies on when it
    // casts, and leaves room for the extra byte allocated below.
    if (st.st_size <= 0 || st.st_size >= INT_MAX) {
        QVN_LOG(Log(), ERROR, L"[CRouter::ReadDiskFile] Failed reading file or file is empty " << path);
        return -1001;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<unsigned char[]> data(new unsigned char[size + 1]);
    std::size_t got = 0;
    // A read may return less than asked, so the loop goes on until the measured size is reached.
    // If a file of 100 bytes is cut to 60 after fstat, the reads give 60 and then 0, the loop
    // ends, and 60 != 100 fails the call. Bytes appended after fstat are not read.
    while (got < size) {
        const ssize_t n = ::read(fd, data.get() + got, size - got);
        // A signal that interrupts the read is no error; the same range is asked for again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got != size) {
        QVN_LOG(Log(), ERROR, L"[CRouter::ReadDiskFile] Failed reading file or file is empty " << path);
        return -1001;
    }
    // The terminator lets the bytes be used as a C string; length does not count it.
    data[size] = 0;
    buffer = std::move(data);
    length = static_cast<unsigned>(size);
    return 0;
}

} // namespace

// Cuts after the last separator, so the folder keeps it and a name can be appended directly:
// "docs/a/run.xml" gives "docs/a/" and "run.xml". A backslash is looked for first and a slash only
// when that finds no usable cut. A path with no separator gives an empty folder and the whole path
// as name.
void CRouter::SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name)
{
    std::size_t cut = path.rfind(L'\\');
    if (cut == std::wstring::npos || cut == 0)
        cut = path.rfind(L'/');
    if (cut == std::wstring::npos || cut == 0) {
        folder.clear();
        name = path;
        return;
    }
    folder = path.substr(0, cut + 1);
    name = path.substr(cut + 1);
}

// Despite the name this is a SHA-1 digest, as hex text. Empty input gives an empty string, not the
// digest of zero bytes, so "no data" can be told from a real value.
std::wstring CRouter::ComputeDataCrc(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    CSHA1 sha;
    sha.Update(utf8.data(), utf8.size());
    sha.Final();
    return Platform::Utf8ToWide(sha.ReportHashString(CSHA1::REPORT_HEX));
}

// Hashes the UTF-8 form, so wide text and its UTF-8 bytes give the same value.
std::wstring CRouter::ComputeDataCrc(const std::wstring& text) { return ComputeDataCrc(Platform::WideToUtf8(text)); }

// The UTF-8 bytes (what the library sends) are encoded a slice at a time,
// so a large upload document is not held a second time as UTF-8.
bool CRouter::ComputeDataCrc(const std::wstring& text, std::map<std::wstring, std::wstring>& vars)
{
    // Empty text returns false and leaves the map as it was, including a DataCrc entry already
    // there.
    if (text.empty())
        return false;
    constexpr std::size_t kSlice = 16384;
    CSHA1 sha;
    const std::wstring_view all(text);
    // Feeding the hash in pieces gives the same digest as one pass. 40000 characters go in as
    // 16384, 16384 and 7232. On Linux a wchar_t holds a whole code point, so a slice boundary does
    // not split a character.
    for (std::size_t at = 0; at < all.size(); at += kSlice) {
        const std::string bytes = Platform::WideToUtf8(all.substr(at, kSlice));
        sha.Update(bytes.data(), bytes.size());
    }
    sha.Final();
    vars[L"DataCrc"] = Platform::Utf8ToWide(sha.ReportHashString(CSHA1::REPORT_HEX));
    return true;
}

// Returns 0 for a file that is not in the store, too: the caller tells by code, which is then
// null, while a stored empty file gives a buffer with length 0. crc and version are written only
// when the file is found, so otherwise they keep what the caller had in them.
int CRouter::ReadSecureFile(const std::wstring& stage, const std::wstring& actionId, const std::wstring& fileName,
                            std::unique_ptr<unsigned char[]>& code, unsigned& length, std::wstring& crc,
                            std::wstring& version)
{
    code.reset();
    length = 0;
    try {
        const boost::shared_ptr<Vaultrow::ISecureFileDAO> files = Factory().GetSecureFileDAO();
        if (!files->SecureFileExists(fileName, stage, actionId))
            return 0;
        QVN_LOG(Log(), INFO,
                L"[CRouter::ReadSecureFile] Loading file '" << fileName << L"' at stage '" << stage
                                                            << L"' from SQLite.");
        const boost::shared_ptr<Vaultrow::CSecureFile> file = files->GetSecureFile(fileName, stage, actionId);
        if (!file)
            return 0;
        crc = W(file->CrcW());
        version = W(file->VersionW());
        const unsigned char* content = nullptr;
        int size = 0;
        QVN::_QvnTM time{};
        file->Read(&content, size, time);
        // A negative size or a null pointer counts as no content; the copy is then skipped, but
        // the one-byte buffer is still made.
        const unsigned bytes = size > 0 && content ? static_cast<unsigned>(size) : 0;
        code.reset(new unsigned char[bytes + 1]);
        if (bytes)
            std::memcpy(code.get(), content, bytes);
        code[bytes] = 0;
        length = bytes;
        return 0;
    } catch (...) {
        // The exception may come after some results were set. Buffer and length go back to empty,
        // so a failed call does not look like a loaded file; crc and version are not reset.
        code.reset();
        length = 0;
        QVN_LOG(Log(), ERROR, L"[CRouter::ReadSecureFile] Vaultrow::ISecureFileDAOPtr exception.");
        return -1001;
    }
}

int CRouter::ReadDiskFile(const std::wstring& path, std::unique_ptr<unsigned char[]>& buffer, unsigned& length)
{
    // Cleared first because the helper leaves both alone on failure; a caller's old content cannot
    // pass for this file's.
    buffer.reset();
    length = 0;
    // Non-blocking open so that a FIFO given as a path cannot hang the router.
    CFd fd(::open(Platform::WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    return RouterFilesReadOpened(fd.Get(), path, buffer, length);
}

// Stores the document under the test stage, then each script it lists that is not stored yet. A
// failure to read or save the document ends the load with an error. A script that is refused or
// unreadable is only logged and skipped, and leaves the result as it is.
int CRouter::LoadActionFromFile(const std::wstring& path)
{
    QVN_LOG(Log(), INFO, L"[CRouter::LoadActionFromFile] Loading action " << path);
    std::wstring folder;
    std::wstring name;
    SplitPath(path, folder, name);

    std::unique_ptr<unsigned char[]> bytes;
    unsigned length = 0;
    const int read = ReadDiskFile(path, bytes, length);
    if (read != 0) {
        QVN_LOG(Log(), ERROR, L"[CRouter::LoadActionFromFile] Failed to read action " << path);
        return read;
    }

    boost::shared_ptr<Vaultrow::ISecureFileDAO> files;
    try {
        files = Factory().GetSecureFileDAO();
        // The key is the bare file name, so documents of the same name from two folders share one
        // entry.
        auto document = TestFile(name, L"act", bytes.get(), length, path);
        // Save replaces a kept copy itself, and keeps it when the insert fails.
        if (!files->Save(document)) {
            QVN_LOG(Log(), ERROR, L"[CRouter::LoadActionFromFile] Failed to save action " << path);
            return -1003;
        }
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::LoadActionFromFile] Vaultrow::ISecureFileDAOPtr exception");
        return -1001;
    }

    // The folder the document's scripts are read from, as named (opening
    // the path given is the job here).
    const std::string folderText = Platform::WideToUtf8(folder);
    // A document named without a folder, such as "run.xml", has its scripts looked up in the
    // current directory. If this open fails the load goes on, and each script still to be read is
    // reported as unreadable.
    const CFd folderFd(::open(folderText.empty() ? "." : folderText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int result = 0;
    try {
        CMarkup xml;
        const std::string text(reinterpret_cast<const char*>(bytes.get()), length);
        if (!xml.SetDoc(Platform::Utf8ToWide(text)) || !xml.IsWellFormed()) {
            QVN_LOG(Log(), ERROR,
                    L"[CRouter::LoadActionFromFile] Attr XML doc'" << path << L"' failed to load, invalid XML format.");
            return 0;
        }
        // By now the document is stored, so one that lists no scripts is a complete load and
        // returns 0.
        if (!xml.FindElem(L"Action") || !xml.IntoElem() || !xml.FindElem(L"scripts") || !xml.IntoElem())
            return 0;
        // FindElem moves on to the next sibling at each call, so every continue below goes to the
        // next script.
        while (xml.FindElem(L"script")) {
            const std::wstring fileName = xml.GetAttrib(L"fileName");
            std::wstring reason;
            if (!IsSafeRelativeName(fileName, reason)) {
                // The script then counts as missing when the action loads.
                QVN_LOG(Log(), ERROR,
                        L"[CRouter::LoadActionFromFile] Refused script name '" << fileName << L"' of " << path << L": "
                                                                                << reason);
                continue;
            }
            // A stored script is kept, unlike the document, which is saved anew at each load. A
            // script listed twice is therefore read once.
            if (files->SecureFileExists(fileName, kStageTest, kUnknownAction))
                continue;
            // Bundles are written on Windows, so a backslash is a folder
            // separator there; a Linux script name holding one is not served.
            std::wstring relative = fileName;
            // Only the copy used for opening is changed: "lib\a.sh" is opened as "lib/a.sh" but
            // stored under the name the document gives, which is also the name checked above.
            for (wchar_t& c : relative)
                if (c == L'\\')
                    c = L'/';
            // Used for the log and for the file's timestamp; the bytes come from the descriptor
            // opened below.
            const std::wstring scriptPath = folder + relative;
            // Opened from the document's folder one name at a time, and read
            // from that descriptor: a link that leads out, or one planted
            // after a look at the path, is not followed.
            errno = ENOENT;
            CFd script;
            if (folderFd.Valid())
                script = Platform::OpenFileBelow(folderFd.Get(), Platform::WideToUtf8(relative),
                                                 O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, Platform::kTrustedLinks);
            // ELOOP marks a link that was not followed. errno was preset, so a stale ELOOP cannot
            // be read here when the folder never opened. Other failures fall through to the read,
            // which reports them.
            if (!script.Valid() && errno == ELOOP) {
                QVN_LOG(Log(), ERROR,
                        L"[CRouter::LoadActionFromFile] Refused script name '" << fileName << L"' of " << path
                                                                                << L": it leads out of the folder");
                continue;
            }
            std::unique_ptr<unsigned char[]> code;
            unsigned codeLength = 0;
            if (RouterFilesReadOpened(script.Get(), scriptPath, code, codeLength) != 0) {
                QVN_LOG(Log(), ERROR, L"[CRouter::LoadActionFromFile] Failed to read script " << scriptPath);
                continue;
            }
            if (!files->Save(TestFile(fileName, L"script", code.get(), codeLength, scriptPath))) {
                QVN_LOG(Log(), ERROR, L"[CRouter::LoadActionFromFile] Failed to save script " << scriptPath);
                // The error is remembered and the loop goes on, so one failed save does not cost
                // the scripts after it.
                result = -1003;
            }
        }
    } catch (...) {
        QVN_LOG(Log(), ERROR,
                L"[CRouter::LoadActionFromFile] Vaultrow::ISecureFileDAOPtr exception loading a script file");
        return -1001;
    }
    return result;
}

// Puts one script file into the script table under the given action and sequence number. The
// action name doubles as the action id.
int CRouter::LoadScriptFromFile(const std::wstring& path, const std::wstring& actionName, int actionSeq)
{
    QVN_LOG(Log(), INFO, L"[CRouter::LoadScriptFromFile] Loading script " << path);
    std::wstring folder;
    std::wstring name;
    SplitPath(path, folder, name);

    std::unique_ptr<unsigned char[]> code;
    unsigned length = 0;
    const int read = ReadDiskFile(path, code, length);
    if (read != 0) {
        QVN_LOG(Log(), ERROR, L"[CRouter::LoadScriptFromFile] Failed to read script " << path);
        return read;
    }
    try {
        const boost::shared_ptr<Vaultrow::IScriptDAO> scripts = Factory().GetScriptDAO();
        // An existing row is reused. The setters below run for old and new rows alike, so the
        // result, error code and run count of an earlier run do not carry over to the new code.
        boost::shared_ptr<Vaultrow::CScript> row = scripts->GetScript(actionName, actionSeq);
        if (!row)
            row = boost::make_shared<Vaultrow::CScript>(actionName, actionSeq, actionName, name, path, nullptr, 0,
                                                        L"0", L"", 0, 0, L"", L"0", L"1", 0.0, 0, 0);
        row->SetActionId(actionName);
        row->SetActionSeq(actionSeq);
        row->SetActionName(actionName);
        row->SetScriptId(name);
        row->SetScriptFilename(path);
        // The cast cannot overflow, since ReadDiskFile refuses files of INT_MAX bytes or more. The
        // buffer is declared outside the try block and so outlives the Save below.
        row->SetScriptCode(code.get(), static_cast<int>(length));
        row->SetScriptCRC(L"0");
        row->SetScriptAttr(L"");
        row->SetLastRun(QVN::_QvnTM{});
        row->SetResult(L"");
        row->SetErrorCode(0);
        row->SetRunCount(0);
        row->SetUpdateStatus(0);
        row->SetLocalData(L"");
        row->SetDestID(L"0");
        row->SetVersion(L"1");
        QVN_LOG(Log(), INFO,
                L"[CRouter::LoadScriptFromFile] Adding Script '" << actionName << L"' Seq '" << actionSeq
                                                                 << L"' status '0' for ActionID '" << actionName
                                                                 << L"'.");
        scripts->Save(row);
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::LoadScriptFromFile] Failed Loading script " << path);
        return -1003;
    }
    return 0;
}
