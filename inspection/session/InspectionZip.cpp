/*
 * Packs a folder into a zip archive and turns the zip writer's events into readable lines. The
 * writer reports each event to a callback, which words it and sorts it: an entry left out by
 * design is only logged, while a real problem is logged as an error, handed to the caller's status
 * function and remembered in a flag. The result joins that flag with the writer's own return
 * value, so an archive that was made but lacks a file still counts as a failure.
 */
#include "inspection/session/InspectionZip.h"

#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "platform/zip/ZipWriter.h"

namespace Lookglass {

namespace {

CLogger s_inspectionZipLogger("CLookglassDlg");

std::wstring ZipEventText(Platform::ZipEvent event, const std::string& entry, const std::string& path)
{
    const std::wstring e = Platform::Utf8ToWide(entry);
    const std::wstring p = Platform::Utf8ToWide(path);
    switch (event) {
    case Platform::ZipEvent::SourceMissing:
        return L"No such source file or directory exists. Please check the path. Path:" + p;
    case Platform::ZipEvent::CreateFailed: return L"Failed to create zip file " + p;
    case Platform::ZipEvent::CloseFailed: return L"Error closing zip file";
    case Platform::ZipEvent::FolderUnreadable: return L"error in reading folder " + p;
    case Platform::ZipEvent::TooDeep: return L"folder nested too deep for the zip file: " + p;
    case Platform::ZipEvent::OpenForReading: return L"error in opening " + p + L" for reading";
    case Platform::ZipEvent::EntryOpen: return L"error in opening " + e + L" in zipfile";
    case Platform::ZipEvent::Read: return L"error in reading " + p;
    case Platform::ZipEvent::Write: return L"error in writing " + e + L" in the zipfile";
    case Platform::ZipEvent::EntryClose: return L"error in closing " + e + L" in the zipfile";
    case Platform::ZipEvent::Link: return L"link left out of the zip file: " + p;
    case Platform::ZipEvent::NotRegular: return L"special file left out of the zip file: " + p;
    case Platform::ZipEvent::Excluded: return L"left out of the zip file: " + p;
    }
    // Reached only for a value that no case names: the line then holds the bare path.
    return p;
}

// Links and special files are left out by design; everything else is a
// file or folder that should have been in the archive.
bool IsZipFailure(Platform::ZipEvent event)
{
    return event != Platform::ZipEvent::Link && event != Platform::ZipEvent::NotRegular &&
           event != Platform::ZipEvent::Excluded;
}

} // namespace

bool ZipInspectionFolder(const std::wstring& baseFolder, const std::wstring& zipPath,
                         const std::function<void(const std::wstring& line)>& status)
{
    bool allIn = true;
    Platform::ZipFolderOptions options;
    // Captures locals by reference, so the options must not be used after this function returns.
    options.report = [&](Platform::ZipEvent event, const std::string& entry, const std::string& path) {
        const std::wstring text = ZipEventText(event, entry, path);
        if (!IsZipFailure(event)) {
            QVN_LOG(s_inspectionZipLogger, INFO, L"[ZipFolder] " << text);
            return;
        }
        allIn = false;
        QVN_LOG(s_inspectionZipLogger, ERROR, L"[ZipFolder] " << text);
        // The caller may pass an empty function; calling one would throw std::bad_function_call.
        if (status)
            status(text);
    };
    std::string base = Platform::WideToUtf8(baseFolder);
    // "/data/run//" becomes "/data/run". The size test keeps a lone "/" and guards back() against
    // an empty string.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const bool made = Platform::ZipFolder(base, Platform::WideToUtf8(zipPath), options);
    return made && allIn;
}

} // namespace Lookglass
