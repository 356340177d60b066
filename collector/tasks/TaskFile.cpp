#include "collector/tasks/TaskFile.h"

#include "collector/core/CommandLine.h"
#include "collector/core/Output.h"
#include "collector/tasks/BackupTask.h"
#include "collector/tasks/CommandTasks.h"
#include "collector/tasks/FileTasks.h"
#include "collector/tasks/ZipTask.h"
#include "collector/core/FsUtil.h"
#include "platform/fs/BelowBase.h"
#include "platform/process/ProcessUtilsLauncher.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"

#include <cerrno>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Trailsift {

namespace {

constexpr std::size_t kMaxTaskFile = 16u << 20;

std::string Attr(CMarkup& xml, const wchar_t* name) { return Platform::WideToUtf8(xml.GetAttrib(name)); }

// The next child of that name after the one read before it.
std::string Child(CMarkup& xml, const wchar_t* name)
{
    return xml.FindChildElem(name) ? Platform::WideToUtf8(xml.GetChildData()) : std::string();
}

int ReadRunWhen(const std::string& v)
{
    if (v == "Zentro_ON")
        return kRunZentroOn;
    if (v == "Zentro_OFF")
        return kRunZentroOff;
    if (v == "Norvik_ON")
        return kRunNorvikOn;
    if (v == "Norvik_OFF")
        return kRunNorvikOff;
    return kRunAlways;
}

bool ReadFile(const std::string& path, std::string& bytes)
{
    // As root a link is refused (the ownership check below could not vouch
    // for its target); another user may name a link to its own file.
    // Its folder, too, is walked through descriptors then: a link that
    // another user planted on the way does not lead root to another file.
    // Only a regular file is opened: never a FIFO, socket or device.
    CFd fd;
    struct stat st;
    if (::geteuid() != 0) {
        fd = Platform::OpenRegularFile(path, O_RDONLY, Platform::ReadableKinds::File, &st);
    } else {
        std::string name;
        const CFd folder = Platform::OpenParentPath(path, name, Platform::kTrustedLinks);
        if (folder.Valid())
            fd = Platform::OpenRegularAt(folder.Get(), name, O_RDONLY | O_NOFOLLOW, Platform::ReadableKinds::File, &st);
    }
    if (!fd.Valid() || static_cast<uint64_t>(st.st_size) > kMaxTaskFile)
        return false;
    if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))))
        return false;
    bytes.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxTaskFile)
            return false;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

std::wstring DecodeText(const std::string& bytes)
{
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
        return Platform::Utf16LeToWide(bytes.data() + 2, (bytes.size() - 2) & ~std::size_t(1));
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return Platform::Utf8ToWide(std::string_view(bytes).substr(3));
    return Platform::Utf8ToWide(bytes);
}

} // namespace

int64_t ReadInteger(const std::string& text, int64_t min, int64_t max)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Accumulate as a negative number so the most negative value fits.
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (value < (min + digit) / 10) {
            value = min;
            break;
        }
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    return value < -max ? max : -value;
}

CTaskFile::CTaskFile(COutput& out, CPathVariables& variables) : m_out(out), m_variables(variables) {}

std::string CTaskFile::CheckOwnership(const std::string& path)
{
    if (::geteuid() != 0)
        return std::string();
    struct stat st;
    std::string name;
    const CFd folder = Platform::OpenParentPath(path, name, Platform::kTrustedLinks);
    if (!folder.Valid() && errno == ELOOP)
        return "it is reached through a symbolic link others may change";
    if (!folder.Valid() || ::fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::string(); // a missing file is reported as missing
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (st.st_uid != 0)
        return "it does not belong to root";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "users other than root may change it";
    return std::string();
}

bool CTaskFile::LoadTaskList(const std::string& path)
{
    if (!m_loadedPath.empty() && ::strcasecmp(m_loadedPath.c_str(), path.c_str()) == 0)
        return true;
    std::string bytes;
    CMarkup xml;
    if (!ReadFile(path, bytes) || !xml.SetDoc(DecodeText(bytes))) {
        m_out.Error("Loading of XML file failed. Please check the validity of XML file.\r\n");
        return false;
    }
    if (!xml.FindElem(L"TaskExecutor") || !xml.IntoElem() || !xml.FindElem(L"TaskList")) {
        m_out.Error("Couldn't find the top node\r\n");
        return false;
    }
    xml.IntoElem();
    m_variables.Init();
    CreateTasksFromXml(xml);
    m_loadedPath = path;
    return true;
}

void CTaskFile::CreateTasksFromXml(CMarkup& xml)
{
    while (xml.FindElem()) {
        std::unique_ptr<CTask> task = CreateTask(xml);
        if (task)
            m_tasks.push_back(std::move(task));
    }
}

std::unique_ptr<CTask> CTaskFile::CreateTask(CMarkup& xml)
{
    CTaskCommon common;
    common.id = Attr(xml, L"ID");
    common.desc = Attr(xml, L"DESC");
    common.runWhen = ReadRunWhen(Attr(xml, L"RunWhen"));
    common.isDefault = Attr(xml, L"Default") == "FALSE" ? 0 : 1;
    common.minimumLogMode = Attr(xml, L"MinimumLogMode") == "FALSE" ? 0 : 1;
    const std::string element = Platform::WideToUtf8(xml.GetTagName());
    const auto is = [&](const char* name) { return ::strcasecmp(element.c_str(), name) == 0; };
    xml.ResetChildPos();
    bool unresolved = false;
    const auto path = [&](const std::string& raw) {
        CSubstituted s = m_variables.SubstitutePath(raw);
        unresolved = unresolved || s.unresolved;
        return s.text;
    };
    std::unique_ptr<CTask> task;
    if (is("TaskExecuteCmd")) {
        const bool noWait = Attr(xml, L"NoWait") == "TRUE";
        const std::string outFile = path(Attr(xml, L"OutFile"));
        std::vector<CCommand> commands;
        while (xml.FindChildElem(L"Cmd")) {
            CCommand command;
            for (const std::string& word : Platform::SplitCommandLine(Platform::WideToUtf8(xml.GetChildData()))) {
                CSubstituted s = m_variables.Substitute(word);
                unresolved = unresolved || s.unresolved;
                command.text += (command.text.empty() ? "" : " ") + s.text;
                command.argv.push_back(std::move(s.text));
            }
            commands.push_back(std::move(command));
        }
        task = std::make_unique<CTaskExecuteCmd>(common, std::move(commands), outFile, noWait);
    } else if (is("TaskExportRegistry")) {
        const std::string outFile = path(Attr(xml, L"OutFile"));
        const std::string rootKey = Child(xml, L"RootKey");
        const std::string subKey = Child(xml, L"SubKey");
        task = std::make_unique<CTaskExportReg>(common, rootKey, subKey, outFile);
    } else if (is("TaskCopyFiles")) {
        const int64_t minSize = ReadInteger(Attr(xml, L"MinFileSize"), INT64_MIN, INT64_MAX);
        const int64_t maxSize = ReadInteger(Attr(xml, L"MaxFileSize"), INT64_MIN, INT64_MAX);
        const int64_t maxCount = ReadInteger(Attr(xml, L"MaxFileCount"), INT32_MIN, INT32_MAX);
        const std::string source = path(Child(xml, L"SourceDir"));
        const std::string destination = path(Child(xml, L"DestinationDir"));
        const std::string pattern = Child(xml, L"FilePattern");
        task = std::make_unique<CTaskCopyFiles>(common, source, destination, pattern, minSize, maxSize,
                                                static_cast<int32_t>(maxCount));
    } else if (is("TaskListFiles")) {
        const std::string outFile = path(Attr(xml, L"OutFile"));
        const std::string source = path(Child(xml, L"SourceDir"));
        const std::string pattern = Child(xml, L"FilePattern");
        task = std::make_unique<CTaskListFiles>(common, source, pattern, outFile);
    } else if (is("TaskZip")) {
        const std::string outFile = path(Attr(xml, L"OutFile"));
        const std::string source = path(Child(xml, L"SourceDir"));
        task = std::make_unique<CTaskZip>(common, source, outFile);
    } else if (is("TaskEcho")) {
        const std::string msg = m_variables.Substitute(Child(xml, L"Msg")).text;
        task = std::make_unique<CTaskEcho>(common, msg);
    } else if (is("TaskDeleteFolder")) {
        task = std::make_unique<CTaskDeleteFolder>(common, path(Child(xml, L"SourceDir")));
    } else if (is("TaskDeleteFiles")) {
        const std::string source = path(Child(xml, L"SourceDir"));
        const std::string pattern = Child(xml, L"FilePattern");
        task = std::make_unique<CTaskDeleteFiles>(common, source, pattern);
    } else if (is("TaskBackupDatabase")) {
        const std::string destination = path(Child(xml, L"DestinationDir"));
        // The agent's folders as this load sees them; none without the product.
        const CSubstituted data = m_variables.SubstitutePath("$Zentro_DATA_DIR");
        task = std::make_unique<CTaskBackupDatabase>(common, destination, data.unresolved ? std::string() : data.text);
    }
    if (task)
        task->MarkUnresolved(unresolved);
    return task;
}

} // namespace Trailsift
