// What the server learns after each synchronisation: the queued script
// results and device attributes of destination "0", each sent as one
// single-line document behind its request context. Rows are marked in
// flight (1) while they go, deleted once the server took them, and kept
// otherwise; rows queued meanwhile keep status 0 and go next time.
#include "engine/router/Router.h"
#include "engine/router/RouterShared.h"

#include "Common/RequestContext.h"
#include "Common/UploadProxy.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/DeviceAttrQueue.h"
#include "dataaccess/IDeviceAttrQueueDAO.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/ScriptResultQueue.h"
#include "engine/Repository2.h"
#include "logging/Logger.h"
#include "platform/text/Redact.h"
#include "platform/xml/XmlEscape.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"
#include "utilities/SHA1.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

using namespace RouterShared;

namespace {

const wchar_t kDestination[] = L"0";
const wchar_t kRootTag[] = L"Request";
// Markup of one row beside its texts, and room for the request context
// that goes in front of the document: one allocation for the whole payload.
constexpr std::size_t kRowMarkupChars = 320;
constexpr std::size_t kContextChars = 8192;



// Escaped in one pass; line breaks become references so that the document
// stays on one line without losing them (a reader turns them back). Removing
// them, as a plain single-line writer would, changes a multi-line result or
// value the server stores: data lost for no gain.
void AppendUploadEscaped(std::wstring& out, const std::wstring& value, bool attribute)
{
    // Straight into the document: no escaped copy of each value first.
    // Characters XML cannot carry at all become U+FFFD.
    Platform::AppendXmlEscaped(out, value,
                               (attribute ? Platform::kXmlAttribute : Platform::kXmlCr | Platform::kXmlLf) |
                                   Platform::kXmlReplaceInvalid);
}

void AppendElement(std::wstring& out, const wchar_t* name, const std::wstring& value)
{
    out += L'<';
    out += name;
    out += L'>';
    AppendUploadEscaped(out, value, false);
    out += L"</";
    out += name;
    out += L'>';
}

// Digits straight into the document, at least `width` of them: a number
// per field of every row, so no temporary text and no format parsing.
void AppendNumber(std::wstring& out, unsigned value, int width = 1)
{
    wchar_t digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i)
        out += L'0';
    while (n > 0)
        out += digits[--n];
}

void AppendElement(std::wstring& out, const wchar_t* name, int value)
{
    out += L'<';
    out += name;
    out += L'>';
    if (value < 0)
        out += L'-';
    // Negated in unsigned arithmetic: INT_MIN has no positive int.
    AppendNumber(out, value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value));
    out += L"</";
    out += name;
    out += L'>';
}

void AppendAttribute(std::wstring& out, const wchar_t* name, const std::wstring& value)
{
    out += L' ';
    out += name;
    out += L"=\"";
    AppendUploadEscaped(out, value, true);
    out += L'"';
}

// The local zone's text now ("+0530"); empty when it cannot be read.
std::wstring ZoneText()
{
    char zone[10] = {};
    if (GetTimeZoneText(zone, sizeof zone) != 1)
        return std::wstring();
    return std::wstring(zone, zone + std::char_traits<char>::length(zone));
}

// "YYYY-MM-DD hh:mm:ss " and the zone, already escaped for where it goes.
// A part read as NULL (negative) is 0; a part wider than its field keeps all
// its digits.
void AppendStamp(std::wstring& out, int year, int month, int day, int hour, int minute, int second,
                 const std::wstring& escapedZone)
{
    const auto part = [](int v) { return static_cast<unsigned>(v < 0 ? 0 : v); };
    AppendNumber(out, part(year), 4);
    out += L'-';
    AppendNumber(out, part(month), 2);
    out += L'-';
    AppendNumber(out, part(day), 2);
    out += L' ';
    AppendNumber(out, part(hour), 2);
    out += L':';
    AppendNumber(out, part(minute), 2);
    out += L':';
    AppendNumber(out, part(second), 2);
    out += L' ';
    out += escapedZone;
}

void AppendStamp(std::wstring& out, const QVN::_QvnTM& t, const std::wstring& escapedZone)
{
    AppendStamp(out, t.year, t.month, t.day, t.hour, t.minute, t.second, escapedZone);
}

// The zone as an element's text or an attribute's value: escaped once per
// document, not once per row.
std::wstring EscapedZone(const std::wstring& zone, bool attribute)
{
    std::wstring out;
    AppendUploadEscaped(out, zone, attribute);
    return out;
}

void AppendRoot(std::wstring& out, const wchar_t* root, const QVN::CQvnTime& now, const std::wstring& zone)
{
    out += L'<';
    out += root;
    AppendAttribute(out, L"Version", L"1.0");
    out += L" Date=\"";
    AppendStamp(out, now.GetYear(), now.GetMonth(), now.GetDay(), now.GetHour(), now.GetMinute(), now.GetSecond(),
                EscapedZone(zone, true));
    out += L"\">";
}

// The context as the log shows it: values of secret-named variables masked.
std::wstring LoggedContext(const std::wstring& context, const std::map<std::wstring, std::wstring>& vars)
{
    std::map<std::wstring, std::wstring> shown;
    for (const auto& [name, value] : vars)
        shown.emplace_hint(shown.end(), name, Platform::RedactValue(name, value));
    std::wstring text = context;
    CRouter::SubstituteVariables(shown, text);
    return text;
}

enum class ESend { Aborted, Failed, Sent };

} // namespace

// Tests: called before each post, after the rows were marked in flight; a
// throw stands for any failure (memory, the library) on the way out.
std::function<void()>& RouterUploadsBeforeSendForTests()
{
    static std::function<void()> hook;
    return hook;
}

namespace {

// Steps shared by both uploads once the document is built: the request
// context with the document's DataCrc, the server, the post.
ESend SendDocument(const std::wstring& caller, const wchar_t* contextName, std::wstring& document,
                   std::map<std::wstring, std::wstring>& vars)
{
    CRepository2::Text empty;
    CRepository2::Text context;
    Repo().GetPolicy(L"UPDATE_PLC", contextName, empty, context);
    if (context.empty()) {
        QVN_LOG(Log(), ERROR, caller << L" Couldn't get the request context, upload is aborted");
        return ESend::Aborted;
    }
    if (!CRouter::ComputeDataCrc(document, vars)) {
        QVN_LOG(Log(), DEBUG, caller << L" upload data hash is failed, won't upload");
        return ESend::Aborted;
    }
    QVN_LOG(Log(), DEBUG, caller << L" upload data hash is successful");
    std::wstring request = context;
    CRouter::SubstituteVariables(vars, request);
    QVN_LOG(Log(), DEBUG, caller << L" request context:" << LoggedContext(context, vars));
    const auto server = vars.find(L"SERVER");
    if (server == vars.end() || server->second.empty()) {
        QVN_LOG(Log(), ERROR, caller << L" Couldn't get the back end server url, upload is aborted");
        return ESend::Aborted;
    }
    if (const auto& hook = RouterUploadsBeforeSendForTests())
        hook();
    CUploadProxy proxy(UPLOAD_POST);
    // The payload is the context followed by the document, built in the
    // document's own buffer (reserved with room for the context) and moved
    // into the proxy: the wide text is held once.
    document.insert(0, request);
    proxy.AddData(std::move(document));
    std::wstring().swap(document);
    return proxy.Upload(kRootTag, server->second, 1) ? ESend::Sent : ESend::Failed;
}

template <typename Rows>
void Release(Rows& rows)
{
    Rows().swap(rows);
}

// Gives the in-flight attributes back, keeping only the newest value of an
// attribute: an in-flight row that an overwrite row queued meanwhile
// replaced is deleted, the rest wait again. False when they could not be
// set waiting again.
bool RestoreDeviceAttr(const std::wstring& caller, Vaultrow::IDeviceAttrQueueDAO& dao)
{
    const auto newer = dao.GetDeviceAttrQueueList(0, kDestination, 0);
    if (!newer.empty())
        QVN_LOG(Log(), DEBUG, L"New Device Attr Records with overwrite mode are added during uploading");
    for (const auto& row : newer)
        if (row && !dao.Remove(1, kDestination, row->GetLevel(), row->GetName(), row->GetMode()))
            QVN_LOG(Log(), ERROR,
                    caller << L" Failed to remove the replaced value of " << row->GetLevel() << L"/"
                           << row->GetName());
    if (!dao.UpdateStatus(0, kDestination)) {
        QVN_LOG(Log(), ERROR, caller << L" Failed to set the status back on device_attr_queue table.");
        return false;
    }
    return true;
}

} // namespace

void CRouter::SubstituteVariables(const std::map<std::wstring, std::wstring>& vars, std::wstring& text)
{
    SubstituteMapVariables(vars, text);
}

std::wstring CRouter::ActionResultDocument(const std::vector<boost::shared_ptr<Vaultrow::CScriptResultQueue>>& rows,
                                           const QVN::CQvnTime& now)
{
    const std::wstring zone = ZoneText();
    std::size_t chars = kContextChars;
    for (const auto& row : rows)
        if (row)
            chars += kRowMarkupChars + row->GetActionID().size() + row->GetScriptID().size() +
                     row->GetResult().size() * 11 / 10;
    std::wstring out;
    out.reserve(chars);
    const std::wstring zoneText = EscapedZone(zone, false);
    AppendRoot(out, L"ActionResult", now, zone);
    for (const auto& row : rows) {
        if (!row)
            continue;
        out += L"<ResultItem>";
        AppendElement(out, L"ActionID", row->GetActionID());
        AppendElement(out, L"ActionSeq", row->GetActionSeq());
        AppendElement(out, L"ScriptID", row->GetScriptID());
        AppendElement(out, L"EndSeq", row->GetEndSeq());
        AppendElement(out, L"Status", row->GetActionStatus());
        AppendElement(out, L"Result", row->GetResult());
        AppendElement(out, L"ErrorCode", row->GetErrorCode());
        out += L"<modified>";
        AppendStamp(out, row->GetModDate(), zoneText);
        out += L"</modified></ResultItem>";
    }
    out += L"</ActionResult>";
    return out;
}

std::wstring CRouter::DeviceAttrDocument(const std::vector<boost::shared_ptr<Vaultrow::CDeviceAttrQueue>>& rows,
                                         const QVN::CQvnTime& now)
{
    const std::wstring zone = ZoneText();
    std::size_t chars = kContextChars;
    for (const auto& row : rows)
        if (row)
            chars += kRowMarkupChars + row->GetLevel().size() + (row->GetName().size() + row->GetValue().size()) * 11 / 10;
    std::wstring out;
    out.reserve(chars);
    const std::wstring zoneValue = EscapedZone(zone, true);
    AppendRoot(out, L"Repository", now, zone);
    bool open = false;
    std::wstring level;
    for (const auto& row : rows) {
        if (!row)
            continue;
        // A row without a level still gets one (name ""): no Data stands
        // outside a level.
        if (!open || row->GetLevel() != level) {
            if (open)
                out += L"</level>";
            level = row->GetLevel();
            out += L"<level";
            AppendAttribute(out, L"name", level);
            out += L'>';
            open = true;
        }
        out += L"<Data";
        AppendAttribute(out, L"name", row->GetName());
        AppendAttribute(out, L"value", row->GetValue());
        out += L" modified=\"";
        AppendStamp(out, row->GetModDate(), zoneValue);
        out += L"\"/>";
    }
    if (open)
        out += L"</level>";
    out += L"</Repository>";
    return out;
}

bool CRouter::UploadActionResult(std::map<std::wstring, std::wstring>& vars)
{
    const std::wstring caller = L"[CRouter::UploadActionResult]";
    if (!PreUploadCheck(vars)) {
        QVN_LOG(Log(), INFO, caller << L" won't upload action results since UserID or DeviceID or URL is empty.");
        return true;
    }
    try {
        const auto dao = Factory().GetScriptResultQueueDAO();
        if (!dao->UpdateStatus(1, kDestination)) {
            QVN_LOG(Log(), ERROR, caller << L" Failed to set the status on script_result_queue table.");
            return false;
        }
        auto rows = dao->GetScriptResultQueueList(1, kDestination);
        if (rows.empty()) {
            QVN_LOG(Log(), DEBUG, caller << L" no results at script_result_queue to upload.");
            return false;
        }
        std::wstring document = ActionResultDocument(rows, LocalNow());
        Release(rows);
        switch (SendDocument(caller, kScriptResultRequest, document, vars)) {
        case ESend::Aborted:
            return false;
        case ESend::Failed:
            // The rows stay in flight: the next pass marks them again.
            QVN_LOG(Log(), DEBUG, caller << L" Upload is failed");
            return false;
        case ESend::Sent:
            break;
        }
        QVN_LOG(Log(), DEBUG, caller << L" Upload is successful");
        if (!dao->Remove(1, kDestination)) {
            QVN_LOG(Log(), ERROR,
                    caller << L" Failed to remove rows with status as 1 at script_result_queue table.");
            return false;
        }
        return true;
    } catch (...) {
        // The rows stay in flight, as after a failed upload.
        QVN_LOG(Log(), ERROR, caller << L" the upload stopped on an exception");
        return false;
    }
}

bool CRouter::UploadDeviceAttr(std::map<std::wstring, std::wstring>& vars)
{
    const std::wstring caller = L"[CRouter::UploadDeviceAttr]";
    if (!PreUploadCheck(vars)) {
        QVN_LOG(Log(), INFO, caller << L" won't upload device attr since UserID or DeviceID  or URL is empty.");
        return true;
    }
    boost::shared_ptr<Vaultrow::IDeviceAttrQueueDAO> dao;
    bool marked = false;
    try {
        dao = Factory().GetDeviceAttrQueueDAO();
        if (!dao->UpdateStatus(1, kDestination)) {
            QVN_LOG(Log(), ERROR, caller << L" Failed to set the status on device_attr_queue table.");
            return false;
        }
        marked = true;
        auto rows = dao->GetDeviceAttrQueueList(1, kDestination);
        if (rows.empty()) {
            QVN_LOG(Log(), DEBUG, caller << L" no attributes at device_attr_queue to upload.");
            return false;
        }
        std::wstring document = DeviceAttrDocument(rows, LocalNow());
        Release(rows);
        switch (SendDocument(caller, kDeviceAttributeRequest, document, vars)) {
        case ESend::Aborted:
            return false;
        case ESend::Failed:
            QVN_LOG(Log(), DEBUG, caller << L" Upload is failed");
            break;
        case ESend::Sent:
            QVN_LOG(Log(), DEBUG, caller << L" Upload is successful");
            if (dao->Remove(1, kDestination))
                return true;
            QVN_LOG(Log(), ERROR, caller << L" Failed to remove rows with status as 1 at device_attr_queue table.");
            break;
        }
        // A successful restore still returns false: the attributes did not
        // reach the server (or were taken but stay queued and go again), and
        // reporting true would call that failure a success.
        if (RestoreDeviceAttr(caller, *dao))
            QVN_LOG(Log(), INFO, caller << L" the attributes were not uploaded; they wait for the next pass");
        return false;
    } catch (...) {
        QVN_LOG(Log(), ERROR, caller << L" the upload stopped on an exception");
    }
    // Rows left in flight would keep a superseded value beside its newer
    // one: give them back as a failed upload does.
    if (marked) {
        try {
            RestoreDeviceAttr(caller, *dao);
        } catch (...) {
            QVN_LOG(Log(), ERROR, caller << L" the rows could not be given back after an exception");
        }
    }
    return false;
}
