// The actions and scripts of the agent database as the host and the
// scripts read them: an XML document, and one tab-separated line per action.
//
// A stored result can be as large as the results bound, and every action
// has its scripts' results in the text, so it is written straight from the
// rows, one script at a time, in UTF-8: a first pass counts it (and stops
// once it passes what the caller can take), a second writes it into a
// buffer of that size. The document is what CMarkup made of the same
// elements: "\r\n" after each element and start tag, an empty value as
// "<param name=\"x\"/>", "<", ">" and "&" as references, every text up to
// its first NUL with each bad UTF-8 sequence as U+FFFD.
#include "engine/hostlink/HostCallbacks.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/IActionScriptReader.h"
#include "platform/text/Utf.h"
#include "platform/xml/XmlEscape.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using Vaultrow::CAction;
using Vaultrow::CActionScriptRow;

// "%Y-%m-%d %H:%M:%S"; a time never set (year 0) is empty.
std::string Time(const QVN::_QvnTM& t)
{
    if (t.year == 0)
        return std::string();
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

// The stored total truncated; a value outside int (or not a number) must
// not reach the conversion, whose result would be undefined.
int Truncate(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (v <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(v);
}

// A stored text as the lists show it: up to its first NUL, valid UTF-8
// (copied only when it was not).
class CShown {
public:
    explicit CShown(std::string_view stored) : m_view(stored.substr(0, stored.find('\0')))
    {
        if (Platform::IsValidUtf8(m_view))
            return;
        m_fixed.assign(m_view);
        Platform::MakeValidUtf8(m_fixed);
        m_view = m_fixed;
    }
    explicit CShown(const QVN::basic_stringex<wchar_t>& wide)
        : m_fixed(Platform::WideToUtf8(std::wstring_view(wide.c_str()))), m_view(m_fixed)
    {
    }
    std::string_view View() const { return m_view; }

private:
    std::string m_fixed;
    std::string_view m_view;
};

// Counts what the text takes, bytes and characters, and stops being fed
// once the bytes pass the limit.
struct CCountSink {
    std::size_t limit;
    std::size_t bytes = 0;
    std::size_t chars = 0;

    void Put(std::string_view s)
    {
        bytes += s.size();
        chars += Platform::Utf8ToWideLength(s);
    }
    bool Full() const { return bytes > limit; }
};

struct CUtf8Sink {
    std::string& out;
    void Put(std::string_view s) { out.append(s); }
    bool Full() const { return false; }
};

// Wide text straight into the new[] buffer the exports hand over, sized by
// the count (the rows may change between the passes: then it grows).
struct CWideSink {
    std::unique_ptr<wchar_t[]> text;
    std::size_t size = 0;
    std::size_t capacity = 0;

    explicit CWideSink(std::size_t chars) : text(new wchar_t[chars + 1]), capacity(chars) {}

    void Put(std::string_view s)
    {
        // A piece has no more characters than bytes: counted only when its
        // bytes would not fit, so a buffer the count sized never grows.
        if (capacity - size < s.size()) {
            const std::size_t chars = Platform::Utf8ToWideLength(s);
            if (capacity - size < chars)
                Grow(size + chars);
        }
        size += Platform::Utf8ToWideInto(s, text.get() + size);
    }
    bool Full() const { return false; }

    void Grow(std::size_t chars)
    {
        capacity = std::max(chars, capacity + capacity / 2);
        std::unique_ptr<wchar_t[]> bigger(new wchar_t[capacity + 1]);
        std::copy(text.get(), text.get() + size, bigger.get());
        text = std::move(bigger);
    }
    wchar_t* Release()
    {
        text[size] = L'\0';
        return text.release();
    }
};

template <class Sink>
class CListWriter {
public:
    CListWriter(Sink& sink, ActionsTextForm form, Vaultrow::IActionScriptReader& scripts)
        : m_sink(sink), m_tabbed(form == ActionsTextForm::kTabbed), m_scripts(scripts)
    {
    }

    // Every action; false when the sink stopped taking text.
    bool Write(const std::vector<boost::shared_ptr<CAction>>& actions)
    {
        if (!m_tabbed)
            Tag(actions.empty() ? "<actions/>" : "<actions>");
        for (const auto& a : actions) {
            if (m_tabbed)
                Fields(*a);
            else
                Action(*a);
            if (m_sink.Full())
                return false;
        }
        if (!m_tabbed && !actions.empty())
            Tag("</actions>");
        return !m_sink.Full();
    }

private:
    void Put(std::string_view s) { m_sink.Put(s); }

    // An element's tag; in the document it ends a line. The tabbed line has
    // no line breaks in its scripts' part.
    void Tag(std::string_view tag)
    {
        Put(tag);
        if (!m_tabbed)
            Put("\r\n");
    }

    void Escaped(std::string_view text)
    {
        Platform::ForEachXmlEscaped<char>(
            text, Platform::kXmlText, [this](std::string_view plain) { Put(plain); },
            [this](std::string_view reference) { Put(reference); });
    }

    // The tabbed line drops a value's tabs and line feeds, and a CR whose
    // next character past any tabs is a line feed (a CR-LF pair once the
    // tabs are gone); any other CR stays.
    void Value(std::string_view text)
    {
        if (!m_tabbed) {
            Escaped(text);
            return;
        }
        std::size_t from = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            std::size_t last = i; // the last character dropped with this one
            if (text[i] == '\r') {
                last = text.find_first_not_of('\t', i + 1);
                if (last == std::string_view::npos || text[last] != '\n')
                    continue;
            } else if (text[i] != '\t' && text[i] != '\n') {
                continue;
            }
            Escaped(text.substr(from, i - from));
            i = last;
            from = i + 1;
        }
        Escaped(text.substr(from));
    }

    void Param(std::string_view name, std::string_view value)
    {
        Put("<param name=\"");
        Put(name);
        if (value.empty()) {
            Tag("\"/>");
            return;
        }
        Put("\">");
        Value(value);
        Tag("</param>");
    }
    void Param(std::string_view name, const CShown& value) { Param(name, value.View()); }
    void Param(std::string_view name, int value) { Param(name, std::to_string(value)); }

    void Action(const CAction& a)
    {
        Tag("<action>");
        Tag("<parameters>");
        Param("action_id", CShown(a.GetActionID()));
        Param("action_name", CShown(a.GetActionName()));
        Param("action_status", a.GetActionStatus());
        Param("frequency", CShown(a.GetFrequency()));
        Param("filename", CShown(a.GetFilename()));
        Param("priority", a.GetPriority());
        Param("last_run", Time(a.GetLastRun()));
        Param("next_run", Time(a.GetNextRun()));
        Param("last_seq", a.GetLastSeq());
        Param("next_seq", a.GetNextSeq());
        Param("crc", CShown(a.GetActionCRC()));
        Param("version", CShown(a.GetVersion()));
        Tag("</parameters>");
        Scripts(a);
        Tag("</action>");
    }

    // The action's fields as they are, each followed by a tab, then its
    // scripts on the same line.
    void Fields(const CAction& a)
    {
        const auto field = [this](std::string_view text) {
            Put(text);
            Put("\t");
        };
        const auto wide = [&](const QVN::basic_stringex<wchar_t>& text) {
            field(Platform::WideToUtf8(std::wstring_view(text)));
        };
        wide(a.GetActionID());
        wide(a.GetActionName());
        field(std::to_string(a.GetActionStatus()));
        wide(a.GetFrequency());
        wide(a.GetFilename());
        field(std::to_string(a.GetPriority()));
        field(Time(a.GetLastRun()));
        field(Time(a.GetNextRun()));
        field(std::to_string(a.GetLastSeq()));
        field(std::to_string(a.GetNextSeq()));
        wide(a.GetVersion());
        Scripts(a);
        Put("\n");
    }

    void Scripts(const CAction& a)
    {
        bool any = false;
        const bool read = m_scripts.ForEachScriptOf(a.GetActionID(), [&](const CActionScriptRow& s) {
            if (!any)
                Tag("<scripts>");
            any = true;
            Script(s);
            return !m_sink.Full();
        });
        (void)read; // a failed read is logged; the rows before it stand, as in every list
        Tag(any ? "</scripts>" : "<scripts/>");
    }

    void Script(const CActionScriptRow& s)
    {
        Tag("<script>");
        Param("action_seq", s.actionSeq);
        Param("filename", CShown(s.filename));
        Param("crc", CShown(s.crc));
        Param("result", CShown(s.result));
        Param("error_code", s.errorCode);
        Param("dest_id", CShown(s.destId));
        Param("last_run", Time(s.lastRun));
        Param("run_count", s.runCount);
        Param("total_duration", Truncate(s.totalDuration));
        Param("min_duration", s.minDuration);
        Param("max_duration", s.maxDuration);
        Param("version", CShown(s.version));
        Tag("</script>");
    }

    Sink& m_sink;
    const bool m_tabbed;
    Vaultrow::IActionScriptReader& m_scripts;
};

Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

// Counts the text, then writes it to a sink the counts prepared.
template <class Write>
CActionsText Build(ActionsTextForm form, std::size_t limit, Write write)
{
    const auto actions = Factory().GetActionDAO()->GetActions();
    const auto dao = Factory().GetScriptDAO();
    auto* scripts = dynamic_cast<Vaultrow::IActionScriptReader*>(dao.get());
    if (!scripts)
        throw std::logic_error("the script data access object reads no rows");
    CCountSink count{limit};
    CActionsText text;
    if (!CListWriter<CCountSink>(count, form, *scripts).Write(actions)) {
        text.size = count.bytes;
        text.passed = true;
        return text;
    }
    write(text, count, actions, *scripts);
    return text;
}

} // namespace

CActionsText BuildActionsText(ActionsTextForm form, std::size_t limit)
{
    return Build(form, limit,
                 [form, limit](CActionsText& text, const CCountSink& count, const auto& actions, auto& scripts) {
                     text.utf8.reserve(count.bytes);
                     CUtf8Sink sink{text.utf8};
                     CListWriter<CUtf8Sink>(sink, form, scripts).Write(actions);
                     // The rows may have changed between the passes.
                     text.size = text.utf8.size();
                     text.passed = text.size > limit;
                     if (text.passed)
                         std::string().swap(text.utf8);
                 });
}

wchar_t* NewActionsText(ActionsTextForm form)
{
    wchar_t* wide = nullptr;
    Build(form, SIZE_MAX, [&](CActionsText&, const CCountSink& count, const auto& actions, auto& scripts) {
        CWideSink sink(count.chars);
        CListWriter<CWideSink>(sink, form, scripts).Write(actions);
        wide = sink.Release();
    });
    return wide;
}
