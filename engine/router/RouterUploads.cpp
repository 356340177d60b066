// What the server learns after each synchronisation: the queued script
// results and device attributes of destination "0", each sent as one
// single-line document behind its request context. Rows are marked in
// flight (1) while they go, deleted once the server took them (attributes:
// exactly the rows read into the document), and kept otherwise; rows
// queued meanwhile keep status 0 and go next time.
#include "engine/router/Router.h"
#include "engine/router/RouterShared.h"

#include "Common/RequestContext.h"
#include "Common/UploadProxy.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/DeviceAttrQueue.h"
#include "dataaccess/IDeviceAttrQueueDAO.h"
#include "dataaccess/IQueuedAttrReader.h"
#include "dataaccess/IQueuedResultReader.h"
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
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <utility>

using namespace RouterShared;

namespace {

const wchar_t kDestination[] = L"0";
const wchar_t kRootTag[] = L"Request";
// A document grows by pieces, never by copying itself into a larger buffer:
// its bytes are held once while it is written. The pieces double from the
// first size up to the last: each piece let go costs a flush of every
// CPU's address cache, while only the pages written count in memory.
constexpr std::size_t kFirstPieceBytes = 64 * 1024;
constexpr std::size_t kLastPieceBytes = 1024 * 1024;

// One piece of a document, mapped on its own: let go, its pages leave the
// process at once instead of staying in the heap, so a piece already
// copied into the request is not held beside it.
class CPiece {
public:
    explicit CPiece(std::size_t capacity) : m_capacity(capacity)
    {
        void* p = ::mmap(nullptr, m_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        m_data = static_cast<char*>(p);
    }
    CPiece(CPiece&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
          m_capacity(other.m_capacity)
    {
    }
    CPiece& operator=(CPiece&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_capacity = other.m_capacity;
        }
        return *this;
    }
    CPiece(const CPiece&) = delete;
    CPiece& operator=(const CPiece&) = delete;
    ~CPiece() { Release(); }

    std::size_t Room() const { return m_data ? m_capacity - m_size : 0; }
    void Append(const char* text, std::size_t n)
    {
        std::memcpy(m_data + m_size, text, n);
        m_size += n;
    }
    std::string_view View() const { return std::string_view(m_data, m_size); }
    void Release()
    {
        if (m_data)
            ::munmap(m_data, m_capacity);
        m_data = nullptr;
        m_size = 0;
    }

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// A document in UTF-8, the bytes the server receives, as pieces that each
// hold whole characters.
class CUploadText {
public:
    void Append(std::string_view text)
    {
        while (!text.empty()) {
            if (m_pieces.empty() || m_pieces.back().Room() == 0)
                AddPiece();
            CPiece& piece = m_pieces.back();
            // A character is not cut: a piece converts on its own.
            const std::size_t n = Platform::Utf8CutAt(text, piece.Room());
            if (n == 0) {
                AddPiece();
                continue;
            }
            piece.Append(text.data(), n);
            m_size += n;
            text.remove_prefix(n);
        }
    }
    void Append(char c) { Append(std::string_view(&c, 1)); }

    std::size_t Size() const { return m_size; }
    std::vector<CPiece>& Pieces() { return m_pieces; }
    std::string Joined() const
    {
        std::string out;
        out.reserve(m_size);
        for (const CPiece& piece : m_pieces)
            out += piece.View();
        return out;
    }

private:
    void AddPiece()
    {
        const std::size_t shift = std::min<std::size_t>(m_pieces.size(), 4);
        m_pieces.emplace_back(std::min(kLastPieceBytes, kFirstPieceBytes << shift));
    }

    std::vector<CPiece> m_pieces;
    std::size_t m_size = 0;
};

// Escaped in one pass; line breaks become references so that the document
// stays on one line without losing them (a reader turns them back). Removing
// them, as a plain single-line writer would, changes a multi-line result or
// value the server stores: data lost for no gain. Characters XML cannot
// carry at all become U+FFFD; so does each bad sequence of stored text, as
// its widening would make it.
unsigned UploadEscapeFlags(bool attribute)
{
    return (attribute ? Platform::kXmlAttribute : Platform::kXmlCr | Platform::kXmlLf) | Platform::kXmlReplaceInvalid;
}

void AppendUploadEscaped(CUploadText& out, std::string_view utf8, bool attribute)
{
    std::string repaired;
    if (!Platform::IsValidUtf8(utf8)) {
        repaired = Platform::WideToUtf8(Platform::Utf8ToWide(utf8));
        utf8 = repaired;
    }
    const auto append = [&out](std::string_view text) { out.Append(text); };
    Platform::ForEachXmlEscaped<char>(utf8, UploadEscapeFlags(attribute), append, append);
}

// Digits straight into the document, at least `width` of them: a number
// per field of every row, so no temporary text and no format parsing.
void AppendNumber(CUploadText& out, unsigned value, int width = 1)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[24];
    int at = 0;
    for (int i = n; i < width && at < 12; ++i)
        text[at++] = '0';
    while (n > 0)
        text[at++] = digits[--n];
    out.Append(std::string_view(text, static_cast<std::size_t>(at)));
}

void AppendElement(CUploadText& out, std::string_view name, std::string_view value)
{
    out.Append('<');
    out.Append(name);
    out.Append('>');
    AppendUploadEscaped(out, value, false);
    out.Append("</");
    out.Append(name);
    out.Append('>');
}

void AppendElement(CUploadText& out, std::string_view name, int value)
{
    out.Append('<');
    out.Append(name);
    out.Append('>');
    if (value < 0)
        out.Append('-');
    // Negated in unsigned arithmetic: INT_MIN has no positive int.
    AppendNumber(out, value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value));
    out.Append("</");
    out.Append(name);
    out.Append('>');
}

void AppendAttribute(CUploadText& out, std::string_view name, std::string_view value)
{
    out.Append(' ');
    out.Append(name);
    out.Append("=\"");
    AppendUploadEscaped(out, value, true);
    out.Append('"');
}

// The local zone's text now ("+0530"); empty when it cannot be read.
std::string ZoneText()
{
    char zone[10] = {};
    if (GetTimeZoneText(zone, sizeof zone) != 1)
        return std::string();
    return std::string(zone);
}

// "YYYY-MM-DD hh:mm:ss " and the zone, already escaped for where it goes.
// A part read as NULL (negative) is 0; a part wider than its field keeps all
// its digits.
void AppendStamp(CUploadText& out, int year, int month, int day, int hour, int minute, int second,
                 std::string_view escapedZone)
{
    const auto part = [](int v) { return static_cast<unsigned>(v < 0 ? 0 : v); };
    AppendNumber(out, part(year), 4);
    out.Append('-');
    AppendNumber(out, part(month), 2);
    out.Append('-');
    AppendNumber(out, part(day), 2);
    out.Append(' ');
    AppendNumber(out, part(hour), 2);
    out.Append(':');
    AppendNumber(out, part(minute), 2);
    out.Append(':');
    AppendNumber(out, part(second), 2);
    out.Append(' ');
    out.Append(escapedZone);
}

void AppendStamp(CUploadText& out, const QVN::_QvnTM& t, std::string_view escapedZone)
{
    AppendStamp(out, t.year, t.month, t.day, t.hour, t.minute, t.second, escapedZone);
}

// The zone as an element's text or an attribute's value: escaped once per
// document, not once per row.
std::string EscapedZone(const std::string& zone, bool attribute)
{
    const std::string text = Platform::IsValidUtf8(zone) ? zone : Platform::WideToUtf8(Platform::Utf8ToWide(zone));
    return Platform::EscapeXml(text, UploadEscapeFlags(attribute));
}

void AppendRoot(CUploadText& out, std::string_view root, const QVN::CQvnTime& now, const std::string& zone)
{
    out.Append('<');
    out.Append(root);
    AppendAttribute(out, "Version", "1.0");
    out.Append(" Date=\"");
    AppendStamp(out, now.GetYear(), now.GetMonth(), now.GetDay(), now.GetHour(), now.GetMinute(), now.GetSecond(),
                EscapedZone(zone, true));
    out.Append("\">");
}

// The writer of the ActionResult document: the root, then each row as it
// is read.
class CResultWriter {
public:
    CResultWriter(CUploadText& out, const QVN::CQvnTime& now) : m_out(out)
    {
        const std::string zone = ZoneText();
        m_zone = EscapedZone(zone, false);
        AppendRoot(m_out, "ActionResult", now, zone);
    }
    void Row(std::string_view actionId, int actionSeq, std::string_view scriptId, int endSeq, int status,
             std::string_view result, int errorCode, const QVN::_QvnTM& modified)
    {
        m_out.Append("<ResultItem>");
        AppendElement(m_out, "ActionID", actionId);
        AppendElement(m_out, "ActionSeq", actionSeq);
        AppendElement(m_out, "ScriptID", scriptId);
        AppendElement(m_out, "EndSeq", endSeq);
        AppendElement(m_out, "Status", status);
        AppendElement(m_out, "Result", result);
        AppendElement(m_out, "ErrorCode", errorCode);
        m_out.Append("<modified>");
        AppendStamp(m_out, modified, m_zone);
        m_out.Append("</modified></ResultItem>");
        ++m_rows;
    }
    void Row(const Vaultrow::CScriptResultQueue& row)
    {
        Row(Platform::WideToUtf8(row.GetActionID()), row.GetActionSeq(), Platform::WideToUtf8(row.GetScriptID()),
            row.GetEndSeq(), row.GetActionStatus(), row.GetResultUtf8(), row.GetErrorCode(),
            row.GetModDate());
    }
    void End() { m_out.Append("</ActionResult>"); }
    std::size_t Rows() const { return m_rows; }

private:
    CUploadText& m_out;
    std::string m_zone;
    std::size_t m_rows = 0;
};

// The writer of the Repository document: the root, then each row as it is
// read, the rows of one level inside one <level> element.
class CAttrWriter {
public:
    CAttrWriter(CUploadText& out, const QVN::CQvnTime& now) : m_out(out)
    {
        const std::string zone = ZoneText();
        m_zone = EscapedZone(zone, true);
        AppendRoot(m_out, "Repository", now, zone);
    }
    void Row(std::string_view level, std::string_view name, std::string_view value, const QVN::_QvnTM& modified)
    {
        // Levels compared as the document shows them: a bad sequence is
        // U+FFFD there. A row without a level still gets one (name ""): no
        // Data stands outside a level.
        std::string repaired;
        if (!Platform::IsValidUtf8(level)) {
            repaired = Platform::WideToUtf8(Platform::Utf8ToWide(level));
            level = repaired;
        }
        if (!m_open || level != m_level) {
            if (m_open)
                m_out.Append("</level>");
            m_level.assign(level);
            m_out.Append("<level");
            AppendAttribute(m_out, "name", level);
            m_out.Append('>');
            m_open = true;
        }
        m_out.Append("<Data");
        AppendAttribute(m_out, "name", name);
        AppendAttribute(m_out, "value", value);
        m_out.Append(" modified=\"");
        AppendStamp(m_out, modified, m_zone);
        m_out.Append("\"/>");
    }
    void Row(const Vaultrow::CDeviceAttrQueue& row)
    {
        Row(Platform::WideToUtf8(row.GetLevel()), Platform::WideToUtf8(row.GetName()),
            Platform::WideToUtf8(row.GetValue()), row.GetModDate());
    }
    void End()
    {
        if (m_open)
            m_out.Append("</level>");
        m_out.Append("</Repository>");
    }

private:
    CUploadText& m_out;
    std::string m_zone;
    std::string m_level;
    bool m_open = false;
};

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
ESend SendDocument(const std::wstring& caller, const wchar_t* contextName, CUploadText& document,
                   std::map<std::wstring, std::wstring>& vars)
{
    CRepository2::Text empty;
    CRepository2::Text context;
    Repo().GetPolicy(L"UPDATE_PLC", contextName, empty, context);
    if (context.empty()) {
        QVN_LOG(Log(), ERROR, caller << L" Couldn't get the request context, upload is aborted");
        return ESend::Aborted;
    }
    if (document.Size() == 0) {
        QVN_LOG(Log(), DEBUG, caller << L" upload data hash is failed, won't upload");
        return ESend::Aborted;
    }
    // The digest of the bytes sent, taken from the pieces as they are.
    CSHA1 sha;
    for (const CPiece& piece : document.Pieces())
        sha.Update(piece.View().data(), piece.View().size());
    sha.Final();
    vars[L"DataCrc"] = Platform::Utf8ToWide(sha.ReportHashString(CSHA1::REPORT_HEX));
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
    // The payload in UTF-8, the bytes the server receives: the context, then
    // the document read piece by piece straight into the library's copy of
    // the request, each piece let go once read, so the body is held about
    // once.
    CUploadProxy proxy(UPLOAD_POST);
    proxy.AddUtf8Data(Platform::WideToUtf8(request));
    std::vector<CPiece>& pieces = document.Pieces();
    std::size_t next = 0, at = 0;
    proxy.AddUtf8Stream(document.Size(), [&pieces, &next, &at](char* buffer, std::size_t room) -> std::size_t {
        while (next < pieces.size() && pieces[next].View().empty())
            ++next;
        if (next == pieces.size())
            return 0;
        const std::string_view piece = pieces[next].View();
        const std::size_t n = std::min(room, piece.size() - at);
        std::memcpy(buffer, piece.data() + at, n);
        at += n;
        if (at == piece.size()) {
            pieces[next++].Release();
            at = 0;
        }
        return n;
    });
    return proxy.Upload(kRootTag, server->second, 1) ? ESend::Sent : ESend::Failed;
}

// Gives the in-flight attributes back, keeping only the newest value of an
// attribute: an in-flight row that an overwrite row queued meanwhile
// replaced is deleted, the rest wait again, all in one commit. False when
// they could not be given back.
bool RestoreDeviceAttr(const std::wstring& caller, Vaultrow::IQueuedAttrReader& reader)
{
    int replaced = 0;
    if (!reader.GiveBackQueuedAttrs(1, 0, kDestination, replaced)) {
        QVN_LOG(Log(), ERROR, caller << L" Failed to set the status back on device_attr_queue table.");
        return false;
    }
    if (replaced > 0)
        QVN_LOG(Log(), DEBUG, L"New Device Attr Records with overwrite mode are added during uploading");
    return true;
}

} // namespace

void CRouter::SubstituteVariables(const std::map<std::wstring, std::wstring>& vars, std::wstring& text)
{
    SubstituteMapVariables(vars, text);
}

std::string CRouter::ActionResultDocument(const std::vector<boost::shared_ptr<Vaultrow::CScriptResultQueue>>& rows,
                                          const QVN::CQvnTime& now)
{
    CUploadText out;
    CResultWriter writer(out, now);
    for (const auto& row : rows)
        if (row)
            writer.Row(*row);
    writer.End();
    return out.Joined();
}

std::string CRouter::DeviceAttrDocument(const std::vector<boost::shared_ptr<Vaultrow::CDeviceAttrQueue>>& rows,
                                        const QVN::CQvnTime& now)
{
    CUploadText out;
    CAttrWriter writer(out, now);
    for (const auto& row : rows)
        if (row)
            writer.Row(*row);
    writer.End();
    return out.Joined();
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
        // Straight from the rows as they are read, when the DAO offers it:
        // no list of every row beside the document.
        CUploadText document;
        CResultWriter writer(document, LocalNow());
        if (auto* reader = dynamic_cast<Vaultrow::IQueuedResultReader*>(dao.get())) {
            const bool read = reader->ForEachQueuedResult(1, kDestination, [&writer](const Vaultrow::CQueuedResultRow& row) {
                writer.Row(row.actionId, row.actionSeq, row.scriptId, row.endSeq, row.actionStatus, row.result,
                           row.errorCode, row.modDate);
            });
            // Every marked row is removed once the server took the document:
            // one that could not be read would go unsent.
            if (!read) {
                QVN_LOG(Log(), ERROR, caller << L" reading the queued results failed; they wait for the next pass");
                return false;
            }
        } else {
            for (const auto& row : dao->GetScriptResultQueueList(1, kDestination))
                if (row)
                    writer.Row(*row);
        }
        if (writer.Rows() == 0) {
            QVN_LOG(Log(), DEBUG, caller << L" no results at script_result_queue to upload.");
            return false;
        }
        writer.End();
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
    Vaultrow::IQueuedAttrReader* reader = nullptr;
    bool marked = false;
    try {
        dao = Factory().GetDeviceAttrQueueDAO();
        // The rows read are remembered by id and only they are removed
        // once the server took them: removing by status alone would also
        // take rows that reached status 1 without being sent.
        reader = dynamic_cast<Vaultrow::IQueuedAttrReader*>(dao.get());
        if (!reader) {
            QVN_LOG(Log(), ERROR, caller << L" the device attribute queue cannot name its rows; nothing is uploaded");
            return false;
        }
        if (!dao->UpdateStatus(1, kDestination)) {
            QVN_LOG(Log(), ERROR, caller << L" Failed to set the status on device_attr_queue table.");
            return false;
        }
        marked = true;
        CUploadText document;
        CAttrWriter writer(document, LocalNow());
        std::vector<std::int64_t> sent;
        const bool read = reader->ForEachQueuedAttr(1, kDestination, [&](const Vaultrow::CQueuedAttrRow& row) {
            writer.Row(row.level, row.name, row.value, row.modDate);
            sent.push_back(row.id);
        });
        if (!read) {
            // A document without the rows that could not be read would be
            // taken for all of them.
            QVN_LOG(Log(), ERROR, caller << L" reading the queued attributes failed; they wait for the next pass");
            RestoreDeviceAttr(caller, *reader);
            return false;
        }
        if (sent.empty()) {
            QVN_LOG(Log(), DEBUG, caller << L" no attributes at device_attr_queue to upload.");
            return false;
        }
        writer.End();
        switch (SendDocument(caller, kDeviceAttributeRequest, document, vars)) {
        case ESend::Aborted:
            return false;
        case ESend::Failed:
            QVN_LOG(Log(), DEBUG, caller << L" Upload is failed");
            break;
        case ESend::Sent:
            QVN_LOG(Log(), DEBUG, caller << L" Upload is successful");
            if (reader->RemoveQueuedAttrs(1, kDestination, sent))
                return true;
            QVN_LOG(Log(), ERROR, caller << L" Failed to remove rows with status as 1 at device_attr_queue table.");
            break;
        }
        // A successful restore still returns false: the attributes did not
        // reach the server (or were taken but stay queued and go again), and
        // reporting true would call that failure a success.
        if (RestoreDeviceAttr(caller, *reader))
            QVN_LOG(Log(), INFO, caller << L" the attributes were not uploaded; they wait for the next pass");
        return false;
    } catch (...) {
        QVN_LOG(Log(), ERROR, caller << L" the upload stopped on an exception");
    }
    // Rows left in flight would keep a superseded value beside its newer
    // one: give them back as a failed upload does.
    if (marked) {
        try {
            RestoreDeviceAttr(caller, *reader);
        } catch (...) {
            QVN_LOG(Log(), ERROR, caller << L" the rows could not be given back after an exception");
        }
    }
    return false;
}
