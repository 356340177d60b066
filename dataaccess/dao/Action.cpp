#include "dataaccess/Action.h"

#include <utility>

namespace Vaultrow {

CAction::CAction(Text actionId, Text actionName, Text frequency, int priority, Text filename, Text crc,
                 QVN::_QvnTM lastRun, QVN::_QvnTM nextRun, int nextSeq, int lastSeq, int actionStatus,
                 int updateStatus, Text version, Text active)
    : m_actionId(std::move(actionId)), m_actionName(std::move(actionName)), m_frequency(std::move(frequency)),
      m_priority(priority), m_filename(std::move(filename)), m_crc(std::move(crc)), m_lastRun(lastRun),
      m_nextRun(nextRun), m_nextSeq(nextSeq), m_lastSeq(lastSeq), m_actionStatus(actionStatus),
      m_updateStatus(updateStatus), m_version(std::move(version)), m_active(std::move(active))
{
}

} // namespace Vaultrow
