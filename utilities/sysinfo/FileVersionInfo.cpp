/*
 * Reads version strings such as file version and company name from a note inside an ELF file,
 * behind an interface shaped like the Windows file-version calls. GetVersionInfo finds the file
 * and has ReadNote copy the strings into an array; the getters only return what is there, so it
 * has to run first. Helpers throw through Fail, and GetVersionInfo turns each exception into a log
 * entry and a false result. The free functions at the end go from a code address to its module and
 * that module's version.
 */
#include "utilities/FileVersionInfo.h"

#include "logging/Logger.h"
#include "platform/version/ElfVersionNote.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "utilities/FileUtils.h"
#include "utilities/QvnException.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

namespace UTILS {
namespace {

// Codes the file-version calls report on Windows for these cases.
constexpr int kErrorBadExeFormat = 193;
constexpr int kErrorResourceTypeNotFound = 1813;

const wchar_t* const kMethod = L" method:CFileVersionInfoImpl::GetVersionInfo";

CLogger s_fileVersionInfoLogger("CFileVersionInfoImpl");

// The values index both kEntryNames and m_strings, so a new entry goes before EntryCount and needs
// its name at the same position in the table below.
enum Entry {
    FileVersion,
    ProductVersion,
    CompanyName,
    FileDescription,
    InternalName,
    LegalCopyright,
    OriginalFileName,
    ProductName,
    Comments,
    LegalTrademarks,
    PrivateBuild,
    SpecialBuild,
    ProductVersionSecurityEdition,
    EntryCount
};

const char* const kEntryNames[EntryCount] = {
    "FileVersion",  "ProductVersion", "CompanyName",     "FileDescription", "InternalName",
    "LegalCopyright", "OriginalFileName", "ProductName", "Comments",        "LegalTrademarks",
    "PrivateBuild", "SpecialBuild",   "ProductVersionSecurityEdition",
};

// The thread-locale steps of the Windows original have no meaning here:
// text is UTF-8 in the note and wide in memory, whatever the locale.
class CFileVersionInfoImpl : public IFileVersionInfo {
public:
    // The defaults are Unicode (1200) and US English (1033). Both numbers become part of the
    // lookup key, so they decide which set of strings is found.
    CFileVersionInfoImpl(unsigned int codePage = 1200, unsigned short language = 1033)
        : m_language(language), m_codePage(codePage)
    {
    }
    CFileVersionInfoImpl(const CFileVersionInfoImpl&) = default;
    CFileVersionInfoImpl& operator=(const CFileVersionInfoImpl&) = default;
    ~CFileVersionInfoImpl() = default;

    bool GetVersionInfo(std::wstring fileName) override;

    std::wstring GetFileVersion() override { return m_strings[FileVersion]; }
    std::wstring GetProdVersion() override { return m_strings[ProductVersion]; }
    std::wstring GetCompanyName() override { return m_strings[CompanyName]; }
    std::wstring GetFileDescription() override { return m_strings[FileDescription]; }
    std::wstring GetInternalName() override { return m_strings[InternalName]; }
    std::wstring GetLegalCopyright() override { return m_strings[LegalCopyright]; }
    std::wstring GetOriginalFileName() override { return m_strings[OriginalFileName]; }
    std::wstring GetProductName() override { return m_strings[ProductName]; }
    std::wstring GetComments() override { return m_strings[Comments]; }
    std::wstring GetLegalTrademarks() override { return m_strings[LegalTrademarks]; }
    std::wstring GetPrivateBuild() override { return m_strings[PrivateBuild]; }
    std::wstring GetSpecialBuild() override { return m_strings[SpecialBuild]; }
    std::wstring GetProductVersionSecurityEdition() override { return m_strings[ProductVersionSecurityEdition]; }

private:
    std::string Key(const char* entry) const
    {
        // With 1033 and 1200 the key for FileVersion is "\StringFileInfo\040904b0\FileVersion";
        // with code page 1252 the middle part is 040904e4. The longest entry name makes 54
        // characters with a four-digit code page, well within the buffer.
        char key[128];
        std::snprintf(key, sizeof(key), "\\StringFileInfo\\%04x%04x\\%s", m_language & 0xffffu, m_codePage, entry);
        return key;
    }

    void ReadNote(const std::wstring& name, const std::string& path);

    unsigned int m_language;
    unsigned int m_codePage;
    std::wstring m_strings[EntryCount];
};

// Being noreturn, this can end a switch case without a break. The code is what GetErrorCode later
// yields for the log.
[[noreturn]] void Fail(const wchar_t* what, int code)
{
    throw CQvnComException(std::wstring(what) + kMethod, code);
}

std::string OwnProgram()
{
    char buf[PATH_MAX + 1];
    // readlink does not terminate the text, so the string is built from the returned length. An
    // empty result tells the caller that the link could not be read.
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

void CFileVersionInfoImpl::ReadNote(const std::wstring& name, const std::string& path)
{
    Platform::ElfVersionStrings strings;
    int err = 0;
    const Platform::ElfNoteStatus status = Platform::ReadElfVersionNote(path, strings, &err);
    // The first group of failures means that the file has no version information to offer, the
    // second that it could not be read properly. They get different messages and codes, following
    // the two Windows calls named in the texts.
    switch (status) {
    case Platform::ElfNoteStatus::Found:
        break;
    case Platform::ElfNoteStatus::NoNote:
    case Platform::ElfNoteStatus::NotElf:
    case Platform::ElfNoteStatus::Unsupported:
        QVN_LOG(s_fileVersionInfoLogger, DEBUG, L"No file version info in module " << name);
        Fail(L"GetFileVersionInfoSize() returned 0 size.",
             status == Platform::ElfNoteStatus::NoNote ? kErrorResourceTypeNotFound : kErrorBadExeFormat);
    case Platform::ElfNoteStatus::Malformed:
    case Platform::ElfNoteStatus::ReadError:
        QVN_LOG(s_fileVersionInfoLogger, DEBUG, L"Could not get file version info for module " << name);
        // A malformed note may come without an errno value; ERROR_INVALID_DATA then stands in, so
        // the reported code is not 0.
        Fail(L"GetFileVersionInfo() failed.",
             err ? static_cast<int>(Platform::ErrnoToWin32(err)) : static_cast<int>(Platform::ERROR_INVALID_DATA));
    }
    for (int i = 0; i < EntryCount; ++i) {
        // Only strings stored under exactly this language and code page are picked up. An entry
        // that the note lacks is skipped and is no error.
        const auto it = strings.find(Key(kEntryNames[i]));
        if (it != strings.end())
            m_strings[i] = Platform::Utf8ToWide(it->second);
    }
}

bool CFileVersionInfoImpl::GetVersionInfo(std::wstring fileName)
{
    QVN_TRACER(s_fileVersionInfoLogger, "GetVersionInfo");
    std::wstring name = fileName;
    try {
        std::string path;
        // An empty name means the running program itself. Both name and path are set in either
        // branch: the wide form is for logging and the existence check, the UTF-8 form for reading
        // the file.
        if (name.empty()) {
            path = OwnProgram();
            if (path.empty()) {
                // errno is taken before the log call, which could change it.
                const int code = static_cast<int>(Platform::ErrnoToWin32(errno));
                QVN_LOG(s_fileVersionInfoLogger, ERROR, L"GetModuleFileName() failed. Module=" << name
                                             << CLogger::FormatErrorMessageW(static_cast<uint32_t>(code)));
                Fail(L"GetModuleFileName() failed.", code);
            }
            name = Platform::Utf8ToWide(path);
        } else {
            path = Platform::WideToUtf8(name);
        }
        if (!FileExists(name)) {
            QVN_LOG(s_fileVersionInfoLogger, ERROR, L"Module doesn't exist. Module=" << name
                                         << CLogger::FormatErrorMessageW(Platform::ERROR_FILE_NOT_FOUND));
            Fail(L"PathFileExists() failed.", static_cast<int>(Platform::ERROR_FILE_NOT_FOUND));
        }
        ReadNote(name, path);
        return true;
    } catch (const CQvnComException& e) {
        QVN_LOG(s_fileVersionInfoLogger, ERROR, L"Error getting version info for module" << name << L". Error message="
                                     << e.GetMessageW() << L". Error code=" << e.GetErrorCode());
    } catch (...) {
        QVN_LOG(s_fileVersionInfoLogger, ERROR, L"Unknown error while getting version info for module" << name);
    }
    return false;
}

} // namespace

boost::shared_ptr<IFileVersionInfo> IFileVersionInfo::Create(unsigned int codePage, unsigned short language)
{
    return boost::shared_ptr<IFileVersionInfo>(new CFileVersionInfoImpl(codePage, language));
}

std::wstring GetModuleFileNameOf(const void* address)
{
    // dladdr reports the loaded module that contains the address, so passing the address of one of
    // its own functions gives a library its own file name.
    Dl_info info;
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname)
        return std::wstring();
    // The main program's entry may be a bare name: ask the kernel for its path.
    std::string file = info.dli_fname;
    // Without a slash the name cannot be opened reliably from the current directory, so the path
    // behind /proc/self/exe is used.
    if (file.find('/') == std::string::npos)
        file = OwnProgram();
    return Platform::Utf8ToWide(file);
}

std::wstring GetModuleFileVersion(const void* address)
{
    const std::wstring file = GetModuleFileNameOf(address);
    if (file.empty())
        return std::wstring();
    // Looks for strings stored under code page 1252, not the class default of 1200; a note that
    // has only the 1200 set yields an empty version here.
    const boost::shared_ptr<IFileVersionInfo> info = IFileVersionInfo::Create(1252, 1033);
    // An empty result covers both a failed read and a note without a FileVersion entry.
    return info->GetVersionInfo(file) ? info->GetFileVersion() : std::wstring();
}

} // namespace UTILS
