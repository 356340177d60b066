#include "dataaccess/Action.h"

#include <utility>

namespace Vaultrow {

CAction::CAction(Text actionId, Text actionName, Text frequency, int priority, Text filename, Text crc,
                 QVN::_QvnTM lastRun, QVN::_QvnTM nextRun, int nextSeq, int lastSeq, int actionStatus,
                 int updateStatus, Text version, Text active)
    : m_priority(priority), m_lastRun(lastRun), m_nextRun(nextRun), m_nextSeq(nextSeq), m_lastSeq(lastSeq),
      m_actionStatus(actionStatus), m_updateStatus(updateStatus)
{
    const Text* texts[CTexts::kCount] = {&actionId, &actionName, &frequency, &filename, &crc, &version, &active};
    std::size_t size = 0;
    for (const Text* text : texts)
        size += text->size();
    m_texts.chars.reserve(size);
    for (std::size_t i = 0; i < CTexts::kCount; ++i) {
        m_texts.chars += *texts[i];
        m_texts.ends[i] = static_cast<std::uint32_t>(m_texts.chars.size());
    }
}

CAction::CAction(CTexts texts, int priority, QVN::_QvnTM lastRun, QVN::_QvnTM nextRun, int nextSeq, int lastSeq,
                 int actionStatus, int updateStatus)
    : m_texts(std::move(texts)), m_priority(priority), m_lastRun(lastRun), m_nextRun(nextRun), m_nextSeq(nextSeq),
      m_lastSeq(lastSeq), m_actionStatus(actionStatus), m_updateStatus(updateStatus)
{
}

void CAction::SetField(int field, const Text& value)
{
    const std::size_t f = static_cast<std::size_t>(field);
    const std::uint32_t begin = f == 0 ? 0 : m_texts.ends[f - 1];
    const std::uint32_t oldLength = m_texts.ends[f] - begin;
    m_texts.chars.replace(begin, oldLength, value);
    const std::int64_t shift = static_cast<std::int64_t>(value.size()) - static_cast<std::int64_t>(oldLength);
    for (std::size_t i = f; i < CTexts::kCount; ++i)
        m_texts.ends[i] = static_cast<std::uint32_t>(static_cast<std::int64_t>(m_texts.ends[i]) + shift);
}

} // namespace Vaultrow
