#pragma once
// One row of table script_result_queue: a script result waiting to be sent.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

#include <string>

namespace Vaultrow {

class VAULTROW_API CScriptResultQueue {
public:
    using Text = QVN::basic_stringex<wchar_t>;

    // Note the order of the integers: error code and status come first.
    // The mod date is the local time of construction.
    CScriptResultQueue(Text actionId, int actionSeq, Text scriptId, Text result, int errorCode, int status,
                       int endSeq, int actionStatus, int runCount, Text destId);
    CScriptResultQueue(Text actionId, int actionSeq, Text scriptId, Text result, int errorCode, int status,
                       int endSeq, int actionStatus, int runCount, QVN::_QvnTM modDate, Text destId);
    CScriptResultQueue(const CScriptResultQueue&) = default;
    CScriptResultQueue& operator=(const CScriptResultQueue&) = default;
    ~CScriptResultQueue() = default;

    // The texts by reference: a save binds them straight from the record.
    const Text& GetActionID() const { return m_actionId; }
    int GetActionSeq() const { return m_actionSeq; }
    const Text& GetScriptID() const { return m_scriptId; }
    // Kept in UTF-8, as it is stored and uploaded; GetResult widens a copy.
    Text GetResult() const;
    const std::string& GetResultUtf8() const { return m_result; }
    int GetErrorCode() const { return m_errorCode; }
    int GetStatus() const { return m_status; }
    int GetEndSeq() const { return m_endSeq; }
    int GetActionStatus() const { return m_actionStatus; }
    int GetRunCount() const { return m_runCount; }
    QVN::_QvnTM GetModDate() const { return m_modDate; }
    const Text& GetDestID() const { return m_destId; }

    void SetStatus(int v) { m_status = v; }
    void SetModDate(QVN::_QvnTM v) { m_modDate = v; }
    // Text up to its first NUL byte, as the column has always kept it.
    void SetResultUtf8(std::string v);

private:
    Text m_actionId;
    int m_actionSeq;
    Text m_scriptId;
    std::string m_result;
    int m_endSeq;
    int m_actionStatus;
    int m_errorCode;
    int m_runCount;
    int m_status;
    QVN::_QvnTM m_modDate;
    Text m_destId;
};

} // namespace Vaultrow
