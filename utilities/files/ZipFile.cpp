#include "utilities/ZipFile.h"

#include "platform/fs/FileIo.h"
#include "platform/text/Utf.h"
#include "utilities/FileUtils.h"
#include "utilities/QvnException.h"
#include "utilities/ReplaceAll.h"

#include <fcntl.h>
#include <unistd.h>
#include <unzip.h>
#include <vector>

namespace {

const int kZipFailure = -1;

[[noreturn]] void Fail(const std::wstring& message) { throw CQvnException(message, kZipFailure); }

bool IsUnsafeName(const std::wstring& name)
{
    if (name.empty() || name.front() == L'/' || name.find(L'\0') != std::wstring::npos)
        return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find(L'/', start);
        if (end == std::wstring::npos)
            end = name.size();
        if (name.compare(start, end - start, L"..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

CZipFile::CZipFile() : m_zipFile(nullptr) {}

CZipFile::CZipFile(const std::wstring& zipPath) : m_zipFile(nullptr) { Open(zipPath); }

CZipFile::~CZipFile() { Close(); }

void CZipFile::Open(const std::wstring& zipPath)
{
    Close();
    m_zipFile = unzOpen64(Platform::WideToUtf8(zipPath).c_str());
    if (!m_zipFile)
        Fail(L"CZipFile::Open - unable to open file " + zipPath);
}

void CZipFile::Close()
{
    if (m_zipFile)
        unzClose(m_zipFile);
    m_zipFile = nullptr;
}

bool CZipFile::IsDirectory(const std::wstring& path) { return !path.empty() && path.back() == L'/'; }

std::wstring CZipFile::PrepareFileName(const std::wstring& path)
{
    std::wstring converted = path;
    ReplaceAll(converted, L"\\", L"/");
    const std::size_t slash = converted.rfind(L'/');
    if (slash != std::wstring::npos)
        ConfirmPath(converted.substr(0, slash + 1));
    return converted;
}

void CZipFile::ProcessZipError(int error, const std::wstring& text)
{
    if (error == UNZ_OK)
        return;
    Fail(L"CZipFile::ProcessZipError ziperrror=" + std::to_wstring(error) + L"-" + text);
}

std::wstring CZipFile::CurrentEntryName()
{
    unz_file_info64 info{};
    ProcessZipError(unzGetCurrentFileInfo64(m_zipFile, &info, nullptr, 0, nullptr, 0, nullptr, 0),
                    L"Unable to get current file info");
    std::vector<char> raw(info.size_filename + 1, '\0');
    ProcessZipError(unzGetCurrentFileInfo64(m_zipFile, &info, raw.data(), raw.size(), nullptr, 0,
                                            nullptr, 0),
                    L"Unable to get current file info");
    std::wstring name = Platform::Utf8ToWide(std::string_view(raw.data(), info.size_filename));
    ReplaceAll(name, L"\\", L"/");
    if (IsUnsafeName(name))
        Fail(L"CZipFile::ExtractAll - refused entry name " + name);
    return name;
}

void CZipFile::ExtractCurrent(const std::wstring& target, const std::wstring& name)
{
    const std::string path = Platform::WideToUtf8(target);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail(L"CZipFile::ExtractAll - unable to open file " + target);
    const int opened = unzOpenCurrentFile(m_zipFile);
    if (opened != UNZ_OK) {
        close(fd);
        unlink(path.c_str());
        ProcessZipError(opened, L"Unable to open current file in zipfile.");
    }
    char buffer[1000];
    bool ok = true;
    for (;;) {
        const int n = unzReadCurrentFile(m_zipFile, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0 || !Platform::WriteAll(fd, buffer, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ok = close(fd) == 0 && ok;
    const int closed = unzCloseCurrentFile(m_zipFile);
    if (!ok || closed != UNZ_OK)
        unlink(path.c_str());
    if (!ok)
        Fail(L"CZipFile::ExtractAll - unable to write to file " + target);
    ProcessZipError(closed, L"Checksum mismatch in " + name);
}

void CZipFile::ExtractAll(const std::wstring& folder)
{
    if (!m_zipFile)
        Fail(L"CZipFile::ExtractAll - zipfile not open!");
    // Every name is checked before anything is written.
    ProcessZipError(unzGoToFirstFile(m_zipFile), L"Unable to go to first file in zipfile.");
    for (int rc = UNZ_OK; rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(m_zipFile))
        CurrentEntryName();

    ProcessZipError(unzGoToFirstFile(m_zipFile), L"Unable to go to first file in zipfile.");
    for (int rc = UNZ_OK; rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(m_zipFile)) {
        const std::wstring name = CurrentEntryName();
        const std::wstring target = PrepareFileName(folder + L"/" + name);
        if (IsDirectory(target))
            continue;
        ExtractCurrent(target, name);
    }
}
