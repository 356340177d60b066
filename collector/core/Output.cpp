#include "collector/core/Output.h"

#include "collector/core/FsUtil.h"
#include "platform/fs/BelowBase.h"
#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/text/Format.h"

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Trailsift {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

// The log belongs to whoever runs the tool: a file another user planted
// (or a link to somewhere else) is never written through.
int OpenOwnLog(const std::string& path)
{
    // Its folder walked through descriptors: a link planted on the way
    // does not lead the log elsewhere.
    std::string name;
    const CFd folder = Platform::OpenParentPath(path, name, Platform::kTrustedLinks);
    if (!folder.Valid())
        return -1;
    CFd fd = OpenOutputFileAt(folder.Get(), name, O_APPEND, 0600);
    struct stat st;
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid() || st.st_nlink != 1)
        return -1;
    return fd.Release();
}

COutput::Sink ConsoleSink(FILE* stream)
{
    return [stream](const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
    };
}

} // namespace

COutput::COutput() : m_sink(ConsoleSink(stdout)), m_errorSink(ConsoleSink(stderr)), m_logPath(DefaultLogPath()) {}

std::string COutput::DefaultLogPath() { return Platform::TempFolder() + "/TrailsiftTool.log"; }

void COutput::Printf(const char* format, ...)
{
    std::string text;
    va_list args;
    va_start(args, format);
    Platform::VFormat(text, kMaxMessage, format, args); // a failed argument keeps what came before it
    va_end(args);
    Write(text);
}

void COutput::ErrorPrintf(const char* format, ...)
{
    std::string text;
    va_list args;
    va_start(args, format);
    Platform::VFormat(text, kMaxMessage, format, args);
    va_end(args);
    Error(text);
}

void COutput::Write(const std::string& text) { Put(text, false); }

void COutput::Error(const std::string& text) { Put(text, true); }

void COutput::Put(const std::string& text, bool error)
{
    std::lock_guard<std::mutex> hold(m_lock);
    AppendToLog(text);
    const Sink& sink = error && m_errorSink ? m_errorSink : m_sink;
    if (sink)
        sink(text);
}

void COutput::SetSink(Sink sink, Sink errorSink)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_sink = std::move(sink);
    m_errorSink = std::move(errorSink);
}

void COutput::RestoreConsole() { SetSink(ConsoleSink(stdout), ConsoleSink(stderr)); }

COutput::~COutput() { CloseLog(); }

void COutput::SetLogPath(std::string path)
{
    std::lock_guard<std::mutex> hold(m_lock);
    CloseLog();
    m_logPath = std::move(path);
}

void COutput::CloseLog()
{
    if (m_logFd >= 0)
        ::close(m_logFd);
    m_logFd = -1;
}

void COutput::AppendToLog(const std::string& text)
{
    if (m_logPath.empty())
        return;
    // Opened (and checked) once, then kept for the following lines.
    if (m_logFd < 0)
        m_logFd = OpenOwnLog(m_logPath);
    if (m_logFd < 0)
        return; // the log is a convenience copy; the console keeps the line
    Platform::WriteAll(m_logFd, text);
}

void COutput::RemoveLog()
{
    std::lock_guard<std::mutex> hold(m_lock);
    CloseLog();
    // Looked at and removed in the one folder walked to.
    std::string name;
    const CFd folder = m_logPath.empty() ? CFd() : Platform::OpenParentPath(m_logPath, name, Platform::kTrustedLinks);
    struct stat st;
    if (!folder.Valid() || ::fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        Platform::DeleteInFolder(folder.Get(), name);
}

} // namespace Trailsift
