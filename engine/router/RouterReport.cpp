// The end of a command-line run: the inspection report file and the
// request to the host to stop the engine. The scheduler decides when the
// run ended (a pass with nothing due, running or ahead) and calls this
// through its end-of-run hook; hence its log lines are the scheduler's.
#include "engine/router/Router.h"

#include "engine/Repository2.h"
#include "logging/Logger.h"
#include "platform/fs/FileIo.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"

#include <cerrno>
#include <cstring>
#include <cwchar>

namespace {

CLogger& SchedulerLog()
{
    static CLogger logger("CScheduler");
    return logger;
}

// The bytes are UTF-8, so the declaration says so.
const wchar_t kDeclaration[] = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const wchar_t kStyleSheet[] = L"<?xml-stylesheet type=\"text/xsl\" href=\"xsl/Inspection_Report.xsl\"?>";

// The "C" locale's abbreviated month names: the report's date must not
// change with the machine's language.
const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                  L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};

int CmdlineInt(CRepository2& repo, const wchar_t* name)
{
    int value = 0;
    repo.GetCmdlineOption(CRepository2::Text(name), 0, &value);
    return value;
}

// The reason goes on a line of its own: the error lines keep their texts.
void LogReportError(int error)
{
    QVN_LOG(SchedulerLog(), DEBUG,
            L"[CScheduler::RunNextScript] Report file error: " << Platform::Utf8ToWide(std::strerror(error)));
}

} // namespace

std::wstring CRouter::CmdlineReportDate(const QVN::CQvnTime& utcNow)
{
    const int month = utcNow.GetMonth();
    wchar_t text[40] = {};
    std::swprintf(text, sizeof text / sizeof text[0], L"%02d %ls, %04d", utcNow.GetDay(),
                  month >= 1 && month <= 12 ? kMonths[month - 1] : L"???", utcNow.GetYear());
    return text;
}

std::wstring CRouter::CmdlineReportTime(const QVN::CQvnTime& utcNow)
{
    wchar_t text[40] = {};
    std::swprintf(text, sizeof text / sizeof text[0], L"%02d:%02d:%02d GMT", utcNow.GetHour(), utcNow.GetMinute(),
                  utcNow.GetSecond());
    return text;
}

std::wstring CRouter::CmdlineReportText(bool showStyleSheet, const QVN::CQvnTime& utcNow)
{
    const std::wstring date = CmdlineReportDate(utcNow);
    const std::wstring time = CmdlineReportTime(utcNow);
    std::wstring text = kDeclaration;
    if (showStyleSheet)
        text += kStyleSheet;
    // The file holds no line breaks of its own: the elements follow one another.
    text += CBedrockSingleton<CRepository2>::Instance()
                .GetInspectionReportXml(date.c_str(), time.c_str(), nullptr, false)
                .c_str();
    return text;
}

bool CRouter::SaveCmdlineReport(const std::wstring& path, bool showStyleSheet, const QVN::CQvnTime& utcNow)
{
    const std::string bytes = Platform::WideToUtf8(CmdlineReportText(showStyleSheet, utcNow));
    // Written beside the file and renamed over it: a reader never sees half
    // a report, and a failed write leaves the previous one.
    // An existing report keeps its mode and owner: an admin's private report
    // stays private. A link at the path lends nothing and is replaced.
    Platform::ReplaceOptions options;
    options.keepModeAndOwner = true;
    Platform::CReplacementFile file;
    if (!file.Open(Platform::WideToUtf8(path), options)) {
        const int error = errno;
        QVN_LOG(SchedulerLog(), ERROR, L"[CScheduler::RunNextScript] Failed to open file " << path);
        LogReportError(error);
        return false;
    }
    if (!file.Write(bytes) || !file.Commit()) {
        const int error = errno;
        QVN_LOG(SchedulerLog(), ERROR, L"[CScheduler::RunNextScript] Failed to write Inspection Report to file " << path);
        LogReportError(error);
        return false;
    }
    return true;
}

bool CRouter::EndCmdlineRun(const std::function<void()>& shutDown)
{
    CRepository2& repo = CBedrockSingleton<CRepository2>::Instance();
    const int runActions = CmdlineInt(repo, L"CMDLINE_RUN_ACTIONS");
    const int runScripts = CmdlineInt(repo, L"CMDLINE_RUN_SCRIPTS");
    const int saveOutput = CmdlineInt(repo, L"CMDLINE_SAVE_OUTPUT");
    const int showReport = CmdlineInt(repo, L"CMDLINE_SHOW_REPORT");

    if (saveOutput != 0) {
        CRepository2::Text path;
        repo.GetCmdlineOption(CRepository2::Text(L"CMDLINE_OUTPUT_PATH"), path);
        const std::wstring target = path.c_str();
        if (target.empty()) {
            QVN_LOG(SchedulerLog(), ERROR,
                    L"[CScheduler::RunNextScript] Not saving probe results due to empty output filename");
        } else {
            QVN_LOG(SchedulerLog(), INFO, L"[CScheduler::RunNextScript] Saving probe results to " << target);
            SaveCmdlineReport(target, showReport != 0, QVN::CQvnTime::GetUTCTime());
        }
    }

    // The host stops the engine also when the report is missing: it learns
    // that the run ended either way.
    if (runScripts == 0 && runActions == 0)
        return false;
    QVN_LOG(SchedulerLog(), INFO, L"[CScheduler::RunNextScript] Finished running scripts in CmdLine mode initiating shutdown");
    if (shutDown)
        shutDown();
    return true;
}
