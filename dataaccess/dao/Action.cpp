#include "dataaccess/Action.h"

namespace Vaultrow {

CAction::CAction(Text actionId, Text actionName, Text frequency, int priority, Text filename, Text crc,
                 QVN::_QvnTM lastRun, QVN::_QvnTM nextRun, int nextSeq, int lastSeq, int actionStatus,
                 int updateStatus, Text version, Text active)
    : m_actionId(actionId), m_actionName(actionName), m_frequency(frequency), m_priority(priority),
      m_filename(filename), m_crc(crc), m_lastRun(lastRun), m_nextRun(nextRun), m_nextSeq(nextSeq),
      m_lastSeq(lastSeq), m_actionStatus(actionStatus), m_updateStatus(updateStatus), m_version(version),
      m_active(active)
{
}

} // namespace Vaultrow
