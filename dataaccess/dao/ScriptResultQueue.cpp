/*
 * Holds one queued script result with its status, sequence numbers and modification date, keeping
 * the result text as UTF-8 and widening it on read.
 */
#include "dataaccess/ScriptResultQueue.h"

#include "dataaccess/dao/DAOHelpers.h"
#include "platform/text/Utf.h"

#include <utility>

namespace Vaultrow {

// Stamps the entry with the local time of its creation; the other constructor takes the date from
// the caller. The neighbouring int arguments convert freely, so two in the wrong order compile
// unnoticed.
CScriptResultQueue::CScriptResultQueue(Text actionId, int actionSeq, Text scriptId, Text result, int errorCode,
                                       int status, int endSeq, int actionStatus, int runCount, Text destId)
    : CScriptResultQueue(std::move(actionId), actionSeq, std::move(scriptId), std::move(result), errorCode, status,
                         endSeq, actionStatus, runCount, QVN::CQvnTime::GetLocalTime().GetTM(), std::move(destId))
{
}

CScriptResultQueue::CScriptResultQueue(Text actionId, int actionSeq, Text scriptId, Text result, int errorCode,
                                       int status, int endSeq, int actionStatus, int runCount, QVN::_QvnTM modDate,
                                       Text destId)
    : m_actionId(std::move(actionId)), m_actionSeq(actionSeq), m_scriptId(std::move(scriptId)),
      m_result(ResultText(result)), m_endSeq(endSeq), m_actionStatus(actionStatus), m_errorCode(errorCode),
      m_runCount(runCount), m_status(status), m_modDate(modDate), m_destId(std::move(destId))
{
}

CScriptResultQueue::Text CScriptResultQueue::GetResult() const { return Platform::Utf8ToWide(m_result); }

// Expects UTF-8, since GetResult decodes the stored bytes as such.
void CScriptResultQueue::SetResultUtf8(std::string v) { m_result = ResultText(std::move(v)); }

} // namespace Vaultrow
