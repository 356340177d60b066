// The scheduled client's callbacks: an available download becomes the
// agent's update (router told, staged files applied, actions loaded,
// failures counted, cycle ended), and the pre-heartbeat refresh of the
// user data and proxy settings.
#include "Common/HAULDownloadHelper.h"
#include "Common/HAULScheduledClient.h"
#include "Common/HaulmasterTable.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/IUserProfileEntryDAO.h"
#include "portability/BedrockSingleton.h"

#include <boost/make_shared.hpp>

#include <cwchar>
#include <mutex>

namespace {

using Text = QVN::basic_stringex<wchar_t>;

// Bounds ApplyStaged's wait for the router to load the new actions. Running out of it is only
// logged: the files are applied by then, so the cycle still ends with END_APPLIED.
constexpr int kLoadActionsWaitSeconds = 120;

// The values handed to the library's EndApplyUpdate. END_RETRY also covers a router that gave no
// answer; END_ABANDONED is set only once the failure limit is reached.
enum EndState { END_RETRY = 0, END_APPLIED = 1, END_ABANDONED = 2 };

CLogger& Log() { return HAUL::Detail::Log(); }

const CHaulmasterExports& Exports() { return HAUL::Detail::Exports(); }

boost::shared_ptr<Vaultrow::IUserProfileEntryDAO> Profile()
{
    return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetUserProfileEntryDAO();
}

// A missing store and a missing entry both read as empty text, which CountFailure turns into a
// count of 0.
std::wstring ReadFlowEntry(const wchar_t* key)
{
    const auto dao = Profile();
    const auto entry = dao ? dao->GetUserProfileEntry(Text(key)) : nullptr;
    return entry ? std::wstring(entry->GetValue()) : std::wstring();
}

bool SaveFlowEntry(const wchar_t* key, const std::wstring& value)
{
    const auto dao = Profile();
    return dao && dao->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(Text(key), Text(value)));
}

// Zip name first: a record cut short names no update with an old count.
bool StoreFailureRecord(const std::wstring& zipFileName, int count)
{
    // Both saves are tried even when the first fails, and the result is true only when both
    // succeeded.
    const bool zipStored = SaveFlowEntry(L"UPDATE_ZIP_FILE", zipFileName);
    const bool countStored = SaveFlowEntry(L"UPDATE_FAILURE_COUNT", std::to_wstring(count));
    return zipStored && countStored;
}

void ReportUnstoredRecord(bool stored)
{
    if (!stored)
        QVN_LOG(Log(), ERROR, L"[OnStateChange] Could not store the update failure record");
}

// CountUpdateFailure's work; false when the record could not be stored.
bool CountFailure(const std::wstring& zipFileName, bool& shutdown, bool& abort)
{
    shutdown = HAUL::Detail::UpdatePolicy(L"SHUTDOWN_ON_UPDATE_FAIL", 1) != 0;
    abort = false;
    // wcstol gives 0 for empty or non-numeric text, so a first failure needs no entry prepared for
    // it.
    int count = static_cast<int>(std::wcstol(ReadFlowEntry(L"UPDATE_FAILURE_COUNT").c_str(), nullptr, 10));
    // The count belongs to one zip name; a failure of a different update starts again from zero.
    if (zipFileName != ReadFlowEntry(L"UPDATE_ZIP_FILE"))
        count = 0;
    ++count;
    // With the default limit of 3, the first two failures of a zip store 1 and 2 and leave
    // shutdown as the policy set it. The third makes the count 3, so 3 < 3 is false: shutdown is
    // forced off, abort is set and the record is cleared.
    if (count < HAUL::Detail::UpdatePolicy(L"MAX_UPDATE_FAILURE_COUNT", 3))
        return StoreFailureRecord(zipFileName, count);
    shutdown = false;
    abort = true;
    return StoreFailureRecord(L"", 0);
}

void StoreServerVariablesOf(int clientId)
{
    // Without the export the map stays empty, and StoreServerVariables then has nothing to store.
    HAULVariableMap serverVars;
    if (const auto get = Exports().GetServerVariableMap)
        get(clientId, &serverVars);
    StoreServerVariables(serverVars);
}

void LogStatus(int clientId, int status, const wchar_t* info)
{
    const auto convert = Exports().ConvertStatusEnumToStr;
    const wchar_t* text = convert ? convert(clientId, status) : nullptr;
    // The library's own text is preferred; a null or empty one falls back to the bare number.
    if (text && *text)
        QVN_LOG(Log(), DEBUG, text);
    else
        QVN_LOG(Log(), DEBUG, L"HAUL status " << status);
    QVN_LOG(Log(), DEBUG, L"HAUL Apply Update: Zip file name:" << info);
}

void EndCycle(int clientId, int endState)
{
    const auto end = Exports().EndApplyUpdate;
    if (!end) {
        QVN_LOG(Log(), ERROR, L"Couldn't find the EndApplyUpdate ProcAddr in callback");
        return;
    }
    if (end(clientId, endState) != 0)
        QVN_LOG(Log(), DEBUG, L"EndApplyUpdate is successfully in callback");
    else
        QVN_LOG(Log(), ERROR, L"EndApplyUpdate is failed in callback");
}

// After a failure: shuts the engine down (false: the caller returns at
// once) or sets the end state and tells the router nothing came of it.
bool HandleFailure(int clientId, const std::wstring& zipFileName, const wchar_t* shutdownLine, int& endState)
{
    bool shutdown = false;
    bool abort = false;
    // shutdown and abort are set even when the record could not be stored, so the decision below
    // holds either way and the lost record is only logged.
    ReportUnstoredRecord(CountFailure(zipFileName, shutdown, abort));
    if (shutdown) {
        QVN_LOG(Log(), DEBUG, shutdownLine << L"the updates will be applied when the application is restarted");
        // The update lock goes before the host is asked to stop: a host that
        // does not stop must still be able to update later.
        EndCycle(clientId, END_RETRY);
        HAUL::Detail::RequestShutdown();
        return false;
    }
    // The retry branch leaves endState as it is: callers must set END_RETRY before they call, as
    // both do here.
    if (abort) {
        QVN_LOG(Log(), INFO, L"HAUL Apply Update: Abort current update");
        endState = END_ABANDONED;
    } else {
        QVN_LOG(Log(), INFO, L"HAUL Apply Update: current update is failed, will retry in next heartbeat");
    }
    // Reached only when the engine goes on running; the shutdown path has returned before the
    // router is told anything.
    HAUL::Detail::PushToRouter(HAUL::MSG_NO_UPDATE);
    return true;
}

// The router prepares the engine for program files; false: go to the end
// of the cycle with endState.
bool AskRouterForBinaries(int clientId, const std::wstring& zipFileName, int& endState, bool& returnNow)
{
    QVN_LOG(Log(), DEBUG, L"Updates with binary files are avail in callback");
    // Set first so that the early exits below, no router or no answer in time, end the cycle as a
    // retry. Neither counts as an update failure; only an explicit refusal reaches HandleFailure.
    endState = END_RETRY;
    const auto answer = HAUL::Detail::PushToRouter(HAUL::MSG_BIN_UPDATE_AVAIL);
    if (!answer)
        return false;
    // The default policy of 60 gives 60 * 2 + 120 = 240 wait units.
    const int waitSeconds = HAUL::Detail::UpdatePolicy(L"APPLYUPDATE_WAIT_TIME", 60) * 2 + 120;
    if (!HAUL::Detail::WaitForAnswer(*answer, waitSeconds)) {
        QVN_LOG(Log(), DEBUG, L"HAUL Apply Update: Bin Avail: Didn't Get Notification from Router");
        return false;
    }
    if (answer->Succeeded()) {
        QVN_LOG(Log(), DEBUG, L"HAUL Apply Update: Bin Avail, Get Success Notification from Router");
        endState = END_APPLIED;
        return true;
    }
    QVN_LOG(Log(), DEBUG, L"HAUL Apply Update: Bin Avail: Get Failure Notification from Router");
    // HandleFailure returns false after it has ended the cycle and asked for the shutdown.
    // returnNow carries that to RunUpdate, which must then not end the cycle a second time.
    returnNow = !HandleFailure(clientId, zipFileName,
                               L"Shutdown the application due to HAUL Binary Apply Update Failure,", endState);
    return false;
}

// ApplyUpdate(1) and the router's loading of the new actions; false when
// the engine is being shut down (no end of the cycle then).
bool ApplyStaged(int clientId, const std::wstring& zipFileName, int& endState)
{
    QVN_LOG(Log(), DEBUG, L"Applying the updates in callback");
    // Stored before the apply, so the server's variables are kept even when applying fails.
    StoreServerVariablesOf(clientId);
    const auto apply = Exports().ApplyUpdate;
    // A missing export takes the same failure path as a call that returns zero, and so is counted
    // against the zip.
    if (apply && apply(clientId, 1) != 0) {
        QVN_LOG(Log(), DEBUG, L"ApplyUpdate is successfully in callback");
        if (const auto answer = HAUL::Detail::PushToRouter(HAUL::MSG_LOAD_ACTIONS)) {
            if (HAUL::Detail::WaitForAnswer(*answer, kLoadActionsWaitSeconds))
                QVN_LOG(Log(), DEBUG, L"HAUL Apply Update: Get Action Loaded Notification from Router in callback");
            else
                QVN_LOG(Log(), DEBUG,
                        L"HAUL Apply Update: Didn't Get Action Loaded Notification from Router in callback");
        }
    } else {
        QVN_LOG(Log(), ERROR, L"ApplyUpdate is failed in callback");
        // Must come before HandleFailure, which changes the state only to END_ABANDONED.
        endState = END_RETRY;
        if (!HandleFailure(clientId, zipFileName, L"Shutdown the application due to HAUL Apply Update Failure,",
                           endState))
            return false;
    }
    // Success clears the name and the count; otherwise earlier failures would still count against
    // the same zip name later.
    if (endState == END_APPLIED)
        ReportUnstoredRecord(StoreFailureRecord(L"", 0));
    return true;
}

// Runs one update cycle in order: take the lock, ask about binaries, tell the router, apply, end
// the cycle. Each step may lower endState from END_APPLIED, and the last call hands the result to
// the library.
void RunUpdate(int clientId, const std::wstring& zipFileName)
{
    QVN_LOG(Log(), DEBUG, L"BatchDownload/DownloadFiles is successful");
    const auto apply = Exports().ApplyUpdate;
    if (!apply) {
        QVN_LOG(Log(), DEBUG, L"Couldn't find the ApplyUpdate ProcAddr");
        return;
    }
    // The call with 0 takes the update lock and the later one with 1 applies the files. Zero here
    // means the lock was not acquired, so there is no cycle to end.
    if (apply(clientId, 0) == 0) {
        QVN_LOG(Log(), ERROR, L"Failed to acquire the lock in callback");
        return;
    }
    const auto hasBinary = Exports().HasBinaryUpdate;
    if (!hasBinary) {
        QVN_LOG(Log(), DEBUG, L"Couldn't get the Proc Addr of HasBinaryUpdate in callback");
        return;
    }
    int endState = END_APPLIED;
    bool goOn = true;
    if (hasBinary(clientId) != 0) {
        bool returnNow = false;
        // A false goOn without returnNow skips the apply but still ends the cycle below; with
        // returnNow the cycle has already been ended.
        goOn = AskRouterForBinaries(clientId, zipFileName, endState, returnNow);
        if (returnNow)
            return;
    } else {
        QVN_LOG(Log(), DEBUG, L"Updates without binary files are avail in callback");
        // The answer is not waited for: without program files the apply does not depend on the
        // router's consent.
        HAUL::Detail::PushToRouter(HAUL::MSG_UPDATE_AVAIL);
    }
    // False means a shutdown was requested and HandleFailure has already ended the cycle.
    if (goOn && !ApplyStaged(clientId, zipFileName, endState))
        return;
    EndCycle(clientId, endState);
}

} // namespace

// Only two statuses do more than log: "no update needed" stores the reply's variables and tells
// the router, and "download available" runs the whole update, waits included, before this callback
// returns. The result is 1 for every status.
int OnStateChange(int clientId, int status, const wchar_t* info)
{
    QVN_TRACER(Log(), "OnStateChange");
    // A null info becomes empty text, so the logging and the failure record below can use it
    // freely.
    const std::wstring zipFileName = info ? info : L"";
    LogStatus(clientId, status, zipFileName.c_str());
    switch (status) {
    case HAUL_FAILED: QVN_LOG(Log(), DEBUG, L"HAUL is failed"); break;
    case HAUL_MF_CHK_CRC_FAILED: QVN_LOG(Log(), DEBUG, L"CheckCRC is failed"); break;
    case HAUL_FILE_DL_FAILED: QVN_LOG(Log(), DEBUG, L"File DL is failed"); break;
    case HAUL_PUBLISH_FAILED: QVN_LOG(Log(), DEBUG, L"Upload Files is failed"); break;
    case HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS: QVN_LOG(Log(), DEBUG, L"CheckCRC is successful"); break;
    case HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS:
        QVN_LOG(Log(), DEBUG, L"CheckCRC is successful without any new update");
        StoreServerVariablesOf(clientId);
        HAUL::Detail::PushToRouter(HAUL::MSG_NO_UPDATE);
        break;
    case HAUL_DOWNLOAD_AVAILABLE_SUCCESS: RunUpdate(clientId, zipFileName); break;
    case HAUL_UPLOAD_SUCCESS: QVN_LOG(Log(), DEBUG, L"Upload is successful"); break;
    case HAUL_PUBLISH_SUCCESS: QVN_LOG(Log(), DEBUG, L"Upload Files is successful"); break;
    case HAUL_CANCEL_SUCCESS: QVN_LOG(Log(), DEBUG, L"Cancel is successful"); break;
    default: break;
    }
    return 1;
}

void CountUpdateFailure(const std::wstring& zipFileName, bool& shutdown, bool& abort)
{
    CountFailure(zipFileName, shutdown, abort);
}

void PreHeartBeat(int clientId)
{
    // Allocated once and never freed, so no static destructor can take the mutex away from a
    // callback still running at process exit. One lock serves all client ids because the refreshes
    // read, compare and save the same profile entries.
    static std::mutex* serial = new std::mutex;
    std::lock_guard<std::mutex> lock(*serial);
    QVN_TRACER(Log(), "PreHeartBeat");
    QVN_LOG(Log(), INFO, L"PreHeartBeat for HAULID:" << clientId);
    // All three run: each keeps its own entries current.
    const bool userChanged = UpdateUserData();
    // Must follow UpdateUserData: it compares against the LastLoggedOnUser and ComputerDomain
    // entries which that call has just brought up to date.
    const bool zentroChanged = UpdateZentroUserData();
    const bool proxyChanged = UpdateProxySettings();
    if (!userChanged && !zentroChanged && !proxyChanged) {
        QVN_LOG(Log(), INFO, L"PreHeartBeat is successful without any new changes");
        return;
    }
    QVN_LOG(Log(), INFO, L"Pushing new changes at PreHeartBeat to HAUL");
    if (UpdateHAULForValueChange())
        QVN_LOG(Log(), INFO, L"PreHeartBeat is successful with new changes");
    else
        QVN_LOG(Log(), INFO, L"PreHeartBeat is failed with new changes");
}
