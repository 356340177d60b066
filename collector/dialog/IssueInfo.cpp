#include "collector/dialog/IssueInfo.h"

#include "collector/core/FsUtil.h"
#include "collector/core/Output.h"
#include "collector/core/PathVariables.h"
#include "platform/fs/BelowBase.h"
#include "platform/fs/FileIo.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Trailsift {

namespace {

const char kInfoFolderName[] = "trailsiftinfo";
const char kInfoFileName[] = "info.txt";

std::string WithCrLf(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue; // the "\n" that follows brings its own "\r"
        if (text[i] == '\n')
            out += '\r';
        out += text[i];
    }
    return out;
}

bool OwnFolder(int dirFd)
{
    struct stat st;
    return ::fstat(dirFd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file as it is, cut only after the checks: a hard link to someone
// else's file is refused before anything of it is lost.
CFd OpenOwnFileAt(int dirFd, const char* name)
{
    CFd fd = OpenOutputFileAt(dirFd, name, 0, 0600);
    struct stat st;
    if (fd.Valid() && (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()))
        fd.Reset();
    return fd;
}

} // namespace

std::string LimitCharacters(const std::string& utf8, std::size_t max)
{
    // Counted as the Windows edit box counts: UTF-16 units, so a character
    // outside the BMP (a 4-byte sequence) takes two, and is never split.
    std::size_t count = 0;
    for (std::size_t at = 0; at < utf8.size(); ++at) {
        const unsigned char byte = static_cast<unsigned char>(utf8[at]);
        if ((byte & 0xC0) == 0x80)
            continue; // inside a character
        count += (byte & 0xF8) == 0xF0 ? 2 : 1;
        if (count > max)
            return utf8.substr(0, at);
    }
    return utf8;
}

std::string FormatIssueTime(const std::string& dateText, bool hasTime, int hour, int minute, int second)
{
    if (!hasTime)
        return dateText;
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    char buf[32];
    std::snprintf(buf, sizeof buf, " %02d:%02d:%02d %s", hour12, minute % 60, second % 60, hour % 24 < 12 ? "AM" : "PM");
    return dateText + buf;
}

std::string IssueInfoText(const CIssueInfo& info)
{
    return "Time when the issue occurred :  " + WithCrLf(info.time) + "\r\n" +
           "\r\nDescription of Event :\r\n" + WithCrLf(info.description) + "\r\n";
}

bool WriteIssueInfo(COutput& out, const std::string& dataPath, const CIssueInfo& info)
{
    std::string base = NormalisePath(dataPath);
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const std::string folder = base + "/" + kInfoFolderName;
    if (base.empty() || base[0] != '/') {
        // An unset (or relative) DataPath would put the file anywhere.
        out.ErrorPrintf("Unable to create %s directory.", folder.c_str());
        out.Error(" The agent's DataPath is not set to an absolute folder.\r\n");
        return false;
    }
    const CFd parent = OpenFolder(base);
    CFd dir;
    if (parent.Valid()) {
        // An existing folder is used as it is; anything else fails the open.
        (void)::mkdirat(parent.Get(), kInfoFolderName, 0700);
        dir = Platform::OpenFolderBelow(parent.Get(), kInfoFolderName);
    }
    if (!dir.Valid()) {
        out.ErrorPrintf("Unable to create %s directory.", folder.c_str());
        return false;
    }
    if (!OwnFolder(dir.Get())) {
        // Another user could swap the file for a link while we write.
        out.ErrorPrintf("Unable to create %s directory.", folder.c_str());
        out.Error(" The folder belongs to another user or others may write to it.\r\n");
        return false;
    }
    const std::string file = folder + "/" + kInfoFileName;
    const CFd fd = OpenOwnFileAt(dir.Get(), kInfoFileName);
    if (!fd.Valid() || ::ftruncate(fd.Get(), 0) != 0 || !Platform::WriteAll(fd.Get(), IssueInfoText(info))) {
        out.ErrorPrintf("\r\nUnable to create file :%s\r\n", file.c_str());
        return false;
    }
    return true;
}

bool WriteIssueInfo(COutput& out, const CIssueInfo& info)
{
    return WriteIssueInfo(out, CPathVariables::GetNorvikValue("DataPath"), info);
}

} // namespace Trailsift
