/*
 * Keeps an update file as a row of the agent's secure file store, keyed by file name, stage and
 * action id. Constructing a CDBFile works out that key and normally loads the row into m_file,
 * which reading, digest and copying then use. Content arrives in two ways: SaveFromFile stores
 * bytes read from disk, and TakeOver moves an existing row to another stage. The file's store
 * calls run under Guarded, which turns exceptions into failed results, and reach the store through
 * Store(), which hands out the batch's connection while CDBFileBatch::Run is active on the thread.
 */
#include "transfers/UpdateFile.h"
#include "transfers/update/DBFileBatch.h"

#include "dataaccess/DAOFactory.h"
#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"

#include <boost/make_shared.hpp>

#include <exception>

namespace {

CLogger s_dbFileLogger("CDBFile");

// The store of the batch this thread runs, if any: its connection holds the
// batch's transaction.
thread_local boost::shared_ptr<Vaultrow::ISecureFileDAO> t_batchStore;

boost::shared_ptr<Vaultrow::ISecureFileDAO> Store()
{
    if (t_batchStore)
        return t_batchStore;
    return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetSecureFileDAO();
}

// Runs one store operation; a store that cannot be reached counts as a
// failed operation, logged.
template <typename F>
auto Guarded(const wchar_t* what, F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (const std::exception& e) {
        QVN_LOG(s_dbFileLogger, ERROR, L"[CDBFile::" << what << L"] store failed: " << Platform::Utf8ToWide(e.what()));
    } catch (...) {
        QVN_LOG(s_dbFileLogger, ERROR, L"[CDBFile::" << what << L"] store failed");
    }
    // Reached only after an exception. The value-initialised result must mean failure for f's
    // return type: false for the bool operations, an empty pointer for Load.
    return decltype(f())();
}

std::wstring Slashed(std::wstring path)
{
    for (wchar_t& c : path)
        if (c == L'\\')
            c = L'/';
    return path;
}

} // namespace

bool CDBFileBatch::Run(const std::function<bool()>& body)
{
    // A nested batch joins the one already open: its body runs in the outer transaction, which the
    // outermost Run ends.
    if (t_batchStore)
        return body();
    boost::shared_ptr<Vaultrow::ISecureFileDAO> store;
    try {
        store = Store();
    } catch (const std::exception& e) {
        QVN_LOG(s_dbFileLogger, ERROR, L"[CDBFileBatch::Run] store failed: " << Platform::Utf8ToWide(e.what()));
    }
    if (!store)
        return body(); // each operation then reports its own failure
    // Makes Store() return the connection that holds the transaction, and clears it on every way
    // out, an exception included. Resetting without restoring an earlier value is enough, because
    // a nested Run returns before this point.
    struct Scope {
        explicit Scope(const boost::shared_ptr<Vaultrow::ISecureFileDAO>& s) { t_batchStore = s; }
        ~Scope() { t_batchStore.reset(); }
    };
    bool done = false;
    {
        Scope scope(store);
        done = store->InOneTransaction(body);
    }
    return done;
}

CDBFile::CDBFile(const std::wstring& path, bool folderMode, const std::wstring& stage, const std::wstring& type,
                 const std::wstring& version, const std::wstring& actionId)
    : m_path(path), m_folderMode(folderMode), m_stage(stage), m_type(type),
      m_version(version.empty() ? L"unknown" : version), m_actionId(actionId.empty() ? L"unknown" : actionId)
{
    // With no stage given, the path decides. Both sides get forward slashes first, so a path
    // written with backslashes still matches. The empty check matters: searching for an empty
    // string succeeds at position 0 and would make every path "archive".
    if (m_stage.empty()) {
        const std::wstring archive = Slashed(CHAULProperties::Instance().GetArchiveDir());
        m_stage = !archive.empty() && Slashed(path).find(archive) != std::wstring::npos ? L"archive" : L"staging";
    }
    if (m_folderMode || m_path.empty())
        return;
    // Only the part after the last separator enters the key: /st/42/x.lua is stored as x.lua. Two
    // paths with the same last name, stage and action id therefore mean the same row.
    const std::size_t slash = m_path.find_last_of(L"/\\");
    m_fileName = slash == std::wstring::npos ? m_path : m_path.substr(slash + 1);
    // "%" stands for any stage, so there is no single row to load; such an object serves Delete.
    if (m_stage != L"%")
        Load();
    if (!m_file)
        QVN_LOG(s_dbFileLogger, DEBUG,
                L"[CDBFile::CDBFile] DB file wo reading: " << m_fileName << L" stage: " << m_stage << L" act:"
                                                           << m_actionId);
}

CDBFile::~CDBFile() = default;

// Leaves m_file empty both when the row is absent and when the store throws. The stage is passed
// on as given, so a pattern such as prod% can find the production row.
bool CDBFile::Load()
{
    m_file = Guarded(L"Load", [&] {
        boost::shared_ptr<Vaultrow::CSecureFile> file;
        auto store = Store();
        if (store->SecureFileExists(m_fileName, m_stage, m_actionId))
            file = store->GetSecureFile(m_fileName, m_stage, m_actionId);
        return file;
    });
    return static_cast<bool>(m_file);
}

// Asks the store again instead of relying on what the constructor loaded. The old row is dropped
// first, so after a false result GetContent and TakeOver find nothing either.
bool CDBFile::Exists()
{
    m_file.reset();
    if (m_stage == L"%" || m_fileName.empty())
        return false;
    return Load();
}

// A missing row and an empty one look alike to the caller: null and zero.
void CDBFile::GetContent(const unsigned char*& content, std::size_t& length)
{
    content = nullptr;
    length = 0;
    if (!m_file)
        return;
    const unsigned char* data = nullptr;
    int size = 0;
    QVN::_QvnTM time{};
    m_file->Read(&data, size, time);
    if (data && size > 0) {
        content = data;
        length = static_cast<std::size_t>(size);
    }
}

void CDBFile::ReadText(std::wstring& text)
{
    text.clear();
    const unsigned char* content = nullptr;
    std::size_t length = 0;
    GetContent(content, length);
    if (content)
        text = Platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(content), length));
}

// Returns the digest kept with the row, without computing it here. A request for the raw digest
// gets an empty string, since a stored file has no bytes on disk.
std::wstring CDBFile::GetCrc(bool computed)
{
    if (!computed || !m_file)
        return std::wstring();
    return m_file->CrcW();
}

// Folder mode removes the whole stage, a loaded row goes alone, and "%" removes the name in every
// stage. Anything else has nothing to remove and returns false.
bool CDBFile::Delete()
{
    if (m_folderMode)
        return Guarded(L"Delete", [&] { return Store()->Remove(m_stage); });
    if (m_file)
        return Guarded(L"Delete", [&] { return Store()->Remove(m_file); });
    if (m_stage == L"%")
        return Guarded(L"Delete", [&] { return Store()->RemoveFilesByName(m_fileName); });
    return false;
}

bool CDBFile::CleanFolder(const std::wregex*) { return true; }

std::wstring CDBFile::Describe() { return L"DB File: " + m_fileName + L" stage:" + m_stage + L" type:" + m_type; }

// Between stored files this is a move: unless both name the same row, success leaves the source
// without its file.
bool CDBFile::CopyTo(const std::shared_ptr<CAbstractFile>& destination)
{
    if (auto* db = dynamic_cast<CDBFile*>(destination.get()))
        return db->TakeOver(*this);
    if (destination)
        QVN_LOG(s_dbFileLogger, DEBUG, L"[CDBFile::CopyTo] a stored file is not written to disk: " << Describe());
    return false;
}

bool CDBFile::SaveFromFile(const std::wstring& sourcePath)
{
    if (m_folderMode)
        return true;
    m_file = boost::make_shared<Vaultrow::CSecureFile>(m_fileName);
    std::string content;
    bool saved = false;
    // ReadContent decrypts an encrypted source, so the stored bytes and the digest are those of
    // the plain content. An empty source counts as a failure and stores nothing.
    if (CDiskFile::ReadContent(sourcePath, content) && !content.empty()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
        m_file->Write(bytes, static_cast<unsigned>(content.size()), nullptr);
        m_file->SetType(m_type);
        m_file->SetStage(m_stage);
        m_file->SetCrc(CHAULUtils::calculateCRC(bytes, content.size()));
        m_file->SetVersion(m_version);
        m_file->SetActionID(m_actionId);
        // Save replaces the row of this name, stage and action id in one
        // step: a failed save keeps the stored file.
        saved = Guarded(L"SaveFromFile", [&] { return Store()->Save(m_file); });
    }
    if (!saved)
        QVN_LOG(s_dbFileLogger, DEBUG,
                L"[CDBFile::SaveFromFile] Failed to upload db file :" << m_fileName << L" stage: " << m_stage
                                                                       << L" from file :" << sourcePath);
    return saved;
}

bool CDBFile::TakeOver(CDBFile& source)
{
    if (m_folderMode)
        return true;
    if (!source.m_file) {
        QVN_LOG(s_dbFileLogger, DEBUG,
                L"[CDBFile::TakeOver] Source file is not available, could not save the file: " << m_fileName
                                                                                               << L" stage:" << m_stage);
        return false;
    }
    // Taken from the loaded row because the source may have been opened with a pattern: for prod%
    // the move needs the row's real stage.
    const std::wstring fromStage = source.m_file->StageW();
    // Already where it should be (itself, or the same stored row): removing
    // "the old copy" would remove the file itself.
    if (&source == this ||
        (fromStage == m_stage && source.m_fileName == m_fileName && source.m_actionId == m_actionId))
        return true;
    m_file.reset();
    // The row holding the target key goes first, then the source row is relabelled. Moving x.lua
    // of action 42 from staging to archive removes the archived x.lua of 42 and changes the staged
    // row's stage. The lookup uses the destination's name and action id, so the source's must be
    // equal.
    const bool moved = Guarded(L"TakeOver", [&] {
        auto store = Store();
        if (auto old = store->GetSecureFile(m_fileName, m_stage, m_actionId))
            if (!store->Remove(old))
                return false;
        return store->UpdateStage(m_fileName, m_actionId, fromStage, m_stage);
    });
    if (moved)
        source.m_file.reset(); // it left the source's stage
    return moved;
}
