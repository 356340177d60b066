/*
 * Turns an XML logging configuration into plain settings, and builds two such documents: a user's
 * default and a command-line replacement. Parse, Load and LoadTrusted differ in where the text
 * comes from, and all end in Read, which walks the root's children twice: first to collect
 * appenders, then to find the element that holds the loggers. Errors in a single logger are
 * reported and reading goes on. The element order the reader relies on also binds the documents
 * built here.
 */
#include "logging/impl/LogConfig.h"

#include "logging/impl/LogInternal.h"
#include "logging/LoggingSystem.h"
#include "platform/fs/BelowBase.h"
#include "platform/xml/Markup.h"
#include "platform/text/Utf.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using ScribblerInternal::ReportLogError;

namespace {

struct CChild {
    std::wstring tag;
    std::wstring value;
};

// The child elements of the main element with their "value" attributes.
std::vector<CChild> Children(CMarkup& xml)
{
    std::vector<CChild> children;
    xml.ResetChildPos();
    while (xml.FindChildElem())
        children.push_back({xml.GetChildTagName(), xml.GetChildAttrib(L"value")});
    xml.ResetChildPos();
    return children;
}

// The file settings are read in a fixed order, each search continuing after
// the child found before it, so they must appear in that order.
void ReadFileSettings(const std::vector<CChild>& children, CLogFileSettings& file)
{
    // For children fileName, maxSize, maxFiles the search finds fileName at 0, no format, and
    // maxFiles at 2; maxSize is then sought from 3 on and stays unset. A setting that is not found
    // does not move the start for the next one.
    const std::pair<const wchar_t*, std::optional<std::wstring>*> kOrder[] = {
        {L"fileName", &file.fileName}, {L"format", &file.formatValue}, {L"maxFiles", &file.maxFiles},
        {L"maxSize", &file.maxSize},   {L"compress", &file.compress}};
    std::size_t next = 0;
    for (const auto& item : kOrder) {
        for (std::size_t i = next; i < children.size(); ++i) {
            if (children[i].tag == item.first) {
                *item.second = children[i].value;
                next = i + 1;
                break;
            }
        }
    }
}

CAppenderSettings ReadAppender(CMarkup& xml)
{
    CAppenderSettings settings;
    settings.name = xml.GetAttrib(L"name");
    settings.type = xml.GetAttrib(L"type");
    settings.level = xml.GetAttrib(L"level");
    xml.ResetChildPos();
    if (xml.FindChildElem(L"format")) {
        settings.format.present = true;
        settings.format.type = xml.GetChildAttrib(L"type");
        settings.format.pattern = xml.GetChildAttrib(L"pattern");
    }
    // The search for <format> above moved the child position; Children resets it, so the file
    // settings are read from the first child again. The same <format> element can thus give its
    // type and pattern there and its "value" here.
    ReadFileSettings(Children(xml), settings.file);
    return settings;
}

void ReadLogger(CMarkup& xml, CLogConfig& out)
{
    const std::wstring name = xml.GetAttrib(L"name");
    if (name.empty()) {
        ReportLogError(L"Error getting name for logger. Skipping logger. " + xml.GetSubDoc());
        return;
    }
    const std::wstring levelName = xml.GetAttrib(L"level");
    LogLevel level = TRACE;
    // A level that cannot be parsed leaves the logger without an entry in `levels`, but its
    // appender references below are still kept.
    if (CLoggingSystem::ParseLevelName(levelName, level))
        out.levels[name] = level;
    else
        ReportLogError(L"Invalid level for logger " + name + L". level=" + levelName);
    std::vector<std::wstring> refs;
    xml.ResetChildPos();
    while (xml.FindChildElem(L"appender-ref")) {
        std::wstring value = xml.GetChildAttrib(L"value");
        if (value.empty())
            ReportLogError(L"Invalid <appender-ref> tag for logger " + name);
        else
            refs.push_back(std::move(value));
    }
    // Stored even when empty, and a later logger of the same name replaces the earlier one's list.
    out.appenderRefs[name] = std::move(refs);
}

bool Read(CMarkup& xml, CLogConfig& out)
{
    xml.ResetPos();
    if (!xml.FindElem()) {
        ReportLogError(L"Invalid XML config file.");
        return false;
    }
    xml.IntoElem();
    // The appenders stand anywhere among the root's children; the element
    // right after the last of them holds the loggers.
    int index = 0;
    // The 1-based position of the last appender. With appenders at 1 and 2 it is 2, and the loop
    // below calls FindElem three times to stand on the third child. With no appender it is 0, and
    // the first child is taken as the container.
    int container = 0;
    while (xml.FindElem()) {
        ++index;
        if (xml.GetTagName() == L"appender") {
            out.appenders.push_back(ReadAppender(xml));
            container = index;
        }
    }
    xml.ResetMainPos();
    for (int i = 0; i <= container; ++i) {
        // Nothing follows the last appender: a configuration without loggers is still a valid one.
        if (!xml.FindElem())
            return true;
    }
    xml.IntoElem();
    while (xml.FindElem(L"logger"))
        ReadLogger(xml, out);
    return true;
}

// A logging configuration is a few hundred bytes: a larger file is no
// configuration of ours.
constexpr std::size_t kMaxTrustedSize = 1 << 20;

bool IsTrustedOwner(const struct stat& st)
{
    // Mode 0644 passes and 0664 does not; the owner must be root or the effective user, which is
    // the identity the program acts under.
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ReadTrusted(const std::string& path, std::string& bytes)
{
    const Platform::BelowOptions trusted{true, true};
    // O_PATH only holds the file, without opening it for reading, so a device or FIFO is not
    // touched before its kind is known. The reopening below goes through this descriptor and not
    // through the path, which may by then name another file.
    const Platform::CFd held = Platform::OpenFilePath(path, O_PATH | O_NOFOLLOW, 0, trusted);
    if (!held.Valid())
        return false;
    struct stat st {};
    const Platform::CFd fd = Platform::ReopenRegular(held.Get(), O_RDONLY, Platform::ReadableKinds::File, &st);
    if (!fd.Valid() || !IsTrustedOwner(st) || static_cast<std::size_t>(st.st_size) > kMaxTrustedSize) {
        ReportLogError(L"Not reading the config file '" + Platform::Utf8ToWide(path) +
                       L"': it must be root's or the user's own and writable by no one else.");
        return false;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The size tested above was that of one moment; a file that grows while it is read is
        // stopped here, at most one buffer past the limit.
        if (bytes.size() > kMaxTrustedSize)
            return false;
    }
}

} // namespace

bool CLogConfig::LoadTrusted(const std::string& path, CLogConfig& out)
{
    std::string bytes;
    if (!ReadTrusted(path, bytes))
        return false;
    // Parsed into a local object and moved over at the end, so a failure leaves the caller's
    // configuration as it was.
    CLogConfig config;
    if (!Parse(CMarkup::DecodeFileBytes(bytes), config))
        return false;
    out = std::move(config);
    return true;
}

std::wstring CLogConfig::UserDefaultDocument()
{
    // maxFiles, maxSize and compress follow <format> in the order ReadFileSettings expects, and
    // <loggers> comes right after the appender, where Read looks for it. No fileName is given, so
    // that setting stays unset.
    return L"<loggingConfiguration>"
           L"<appender name=\"defaultAppender\" type=\"File\">"
           L"<format type=\"XMLFormat\" value=\"XMLFormat\"/>"
           L"<maxFiles value=\"10\"/><maxSize value=\"4000000\"/><compress value=\"true\"/>"
           L"</appender>"
           L"<loggers><logger name=\"root\" level=\"INFO\"><appender-ref value=\"defaultAppender\"/></logger></loggers>"
           L"</loggingConfiguration>";
}

// Read appends appenders to what `out` already holds, so pass an empty configuration.
bool CLogConfig::Parse(const std::wstring& document, CLogConfig& out)
{
    CMarkup xml;
    if (!xml.SetDoc(document))
        return false;
    return Read(xml, out);
}

bool CLogConfig::Load(const std::string& path, CLogConfig& out)
{
    CMarkup xml;
    if (!xml.Load(Platform::Utf8ToWide(path)))
        return false;
    return Read(xml, out);
}

std::wstring CLogConfig::ReplacementDocument(const std::wstring& levelName)
{
    CMarkup xml;
    xml.AddElem(L"loggingConfiguration");
    xml.IntoElem();
    xml.AddElem(L"appender");
    xml.SetAttrib(L"name", L"CmdLineAppender");
    xml.SetAttrib(L"type", L"File");
    xml.IntoElem();
    xml.AddElem(L"fileName");
    xml.SetAttrib(L"value", L"prlog");
    xml.AddElem(L"format");
    xml.SetAttrib(L"type", L"XMLFormat");
    // Leaves the appender, so that the next element becomes its sibling and not its child.
    xml.OutOfElem();
    // The reader takes the element after the last appender as the container
    // of the loggers: a logger beside the appenders would be ignored.
    xml.AddElem(L"loggers");
    xml.IntoElem();
    xml.AddElem(L"logger");
    xml.SetAttrib(L"name", L"Wardkeep");
    xml.SetAttrib(L"level", levelName.c_str());
    xml.IntoElem();
    xml.AddElem(L"appender-ref");
    xml.SetAttrib(L"value", L"CmdLineAppender");
    return xml.GetDoc();
}
