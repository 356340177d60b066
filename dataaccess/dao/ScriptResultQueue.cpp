#include "dataaccess/ScriptResultQueue.h"

namespace Vaultrow {

CScriptResultQueue::CScriptResultQueue(Text actionId, int actionSeq, Text scriptId, Text result, int errorCode,
                                       int status, int endSeq, int actionStatus, int runCount, Text destId)
    : CScriptResultQueue(actionId, actionSeq, scriptId, result, errorCode, status, endSeq, actionStatus, runCount,
                         QVN::CQvnTime::GetLocalTime().GetTM(), destId)
{
}

CScriptResultQueue::CScriptResultQueue(Text actionId, int actionSeq, Text scriptId, Text result, int errorCode,
                                       int status, int endSeq, int actionStatus, int runCount, QVN::_QvnTM modDate,
                                       Text destId)
    : m_actionId(actionId), m_actionSeq(actionSeq), m_scriptId(scriptId), m_result(result), m_endSeq(endSeq),
      m_actionStatus(actionStatus), m_errorCode(errorCode), m_runCount(runCount), m_status(status),
      m_modDate(modDate), m_destId(destId)
{
}

} // namespace Vaultrow
