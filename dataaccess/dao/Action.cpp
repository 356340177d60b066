/*
 * Keeps the seven texts of an action back to back in one UTF-8 buffer with an end offset for each,
 * and converts them to and from wide text on access. The buffer starts inside the object and moves
 * to a heap string when it outgrows kInline. Every change has to keep m_size, the offsets and,
 * once on the heap, the length of m_heap in step.
 */
#include "dataaccess/Action.h"

#include "platform/text/Utf.h"

#include <cstring>
#include <utility>

namespace Vaultrow {
namespace {

// ASCII (nearly every text here) is copied as it is; the rest goes through
// the strict codecs.
void AppendUtf8(std::string& out, const CAction::Text& text)
{
    // The OR of all characters is below 0x80 only when each one is, so a single test after the
    // loop covers the text: 0x41 | 0xE9 gives 0xE9 and takes the slow way. The unsigned cast keeps
    // a negative wchar_t from passing as small.
    wchar_t high = 0;
    for (const wchar_t c : text)
        high |= c;
    if (static_cast<std::uint32_t>(high) < 0x80) {
        const std::size_t at = out.size();
        out.resize(at + text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
            out[at + i] = static_cast<char>(text[i]);
        return;
    }
    out += Platform::WideToUtf8(text);
}

} // namespace

CAction::CAction(Text actionId, Text actionName, Text frequency, int priority, Text filename, Text crc,
                 QVN::_QvnTM lastRun, QVN::_QvnTM nextRun, int nextSeq, int lastSeq, int actionStatus,
                 int updateStatus, Text version, Text active)
    : m_priority(priority), m_lastRun(lastRun), m_nextRun(nextRun), m_nextSeq(nextSeq), m_lastSeq(lastSeq),
      m_actionStatus(actionStatus), m_updateStatus(updateStatus)
{
    // The order here fixes the field numbers, from 0 for actionId to 6 for active.
    const Text* texts[CTexts::kCount] = {&actionId, &actionName, &frequency, &filename, &crc, &version, &active};
    std::size_t size = 0;
    for (const Text* text : texts)
        size += text->size();
    // Counted in characters, which equals the bytes for ASCII; other text can need more, and
    // Append then grows the buffer.
    m_texts.Reserve(size);
    std::string utf8;
    for (int i = 0; i < CTexts::kCount; ++i) {
        utf8.clear();
        AppendUtf8(utf8, *texts[i]);
        m_texts.Append(utf8);
        m_texts.End(i);
    }
}

CAction::CAction(CTexts texts, int priority, QVN::_QvnTM lastRun, QVN::_QvnTM nextRun, int nextSeq, int lastSeq,
                 int actionStatus, int updateStatus)
    : m_texts(std::move(texts)), m_priority(priority), m_lastRun(lastRun), m_nextRun(nextRun), m_nextSeq(nextSeq),
      m_lastSeq(lastSeq), m_actionStatus(actionStatus), m_updateStatus(updateStatus)
{
}

CAction::Text CAction::Field(int field) const
{
    const std::string_view utf8 = m_texts.Get(field);
    unsigned char high = 0;
    for (const char c : utf8)
        high |= static_cast<unsigned char>(c);
    if (high >= 0x80)
        return Text(Platform::Utf8ToWide(utf8));
    Text text;
    text.resize(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i)
        text[i] = static_cast<wchar_t>(utf8[i]);
    return text;
}

void CAction::SetField(int field, const Text& value)
{
    std::string utf8;
    AppendUtf8(utf8, value);
    m_texts.Replace(field, utf8);
}

void CAction::CTexts::MoveToHeap(std::size_t capacity)
{
    // Once on the heap only the capacity may change: copying m_inline again would bring back
    // outdated text.
    if (m_onHeap) {
        m_heap.reserve(capacity);
        return;
    }
    m_heap.reserve(capacity);
    m_heap.assign(m_inline, m_size);
    m_onHeap = true;
}

void CAction::CTexts::Reserve(std::size_t bytes)
{
    if (bytes > kInline)
        MoveToHeap(bytes);
}

void CAction::CTexts::Append(std::string_view utf8)
{
    const std::size_t size = m_size + utf8.size();
    if (!m_onHeap && size > kInline)
        MoveToHeap(size);
    if (m_onHeap)
        m_heap.append(utf8.data(), utf8.size());
    else if (!utf8.empty())
        std::memcpy(m_inline + m_size, utf8.data(), utf8.size());
    m_size = static_cast<std::uint32_t>(size);
}

std::string_view CAction::CTexts::Get(int text) const
{
    // A text begins where the one before it ends: "A1", "Run" and "" give the ends 2, 5, 5, so
    // text 1 is bytes 2 to 4 and text 2 is empty. The index is not checked, and the view holds
    // only until the buffer changes.
    const std::size_t t = static_cast<std::size_t>(text);
    const std::uint32_t begin = t == 0 ? 0 : m_ends[t - 1];
    return std::string_view(Data() + begin, m_ends[t] - begin);
}

void CAction::CTexts::Replace(int text, std::string_view utf8)
{
    const std::size_t t = static_cast<std::size_t>(text);
    const std::uint32_t begin = t == 0 ? 0 : m_ends[t - 1];
    const std::uint32_t oldLength = m_ends[t] - begin;
    // Rebuilt whole: setters are rare beside reads.
    std::string all(Data(), m_size);
    all.replace(begin, oldLength, utf8.data(), utf8.size());
    // Signed, since a shorter text moves the ends back. Replacing "Run" by "Stop" turns the ends
    // 2, 5, 5 into 2, 6, 6.
    const std::int64_t shift = static_cast<std::int64_t>(utf8.size()) - static_cast<std::int64_t>(oldLength);
    for (std::size_t i = t; i < kCount; ++i)
        m_ends[i] = static_cast<std::uint32_t>(static_cast<std::int64_t>(m_ends[i]) + shift);
    m_size = 0;
    if (all.size() > kInline)
        MoveToHeap(all.size());
    // Append writes at m_size, now 0, so the heap string must be empty too, or the old text would
    // stay in front.
    if (m_onHeap)
        m_heap.clear();
    Append(all);
}

} // namespace Vaultrow
