#pragma once
// One row of table action: a scheduled action with its schedule, its last
// and next run and the sequence numbers of its scripts.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

namespace Vaultrow {

class VAULTROW_API CAction {
public:
    using Text = QVN::basic_stringex<wchar_t>;

    CAction(Text actionId, Text actionName, Text frequency, int priority, Text filename, Text crc,
            QVN::_QvnTM lastRun, QVN::_QvnTM nextRun, int nextSeq, int lastSeq, int actionStatus, int updateStatus,
            Text version, Text active);
    CAction(const CAction&) = default;
    CAction& operator=(const CAction&) = default;
    ~CAction() = default;

    Text GetActionID() const { return m_actionId; }
    Text GetActionName() const { return m_actionName; }
    Text GetFrequency() const { return m_frequency; }
    int GetPriority() const { return m_priority; }
    Text GetFilename() const { return m_filename; }
    Text GetActionCRC() const { return m_crc; }
    QVN::_QvnTM GetLastRun() const { return m_lastRun; }
    QVN::_QvnTM GetNextRun() const { return m_nextRun; }
    int GetNextSeq() const { return m_nextSeq; }
    int GetLastSeq() const { return m_lastSeq; }
    int GetActionStatus() const { return m_actionStatus; }
    int GetUpdateStatus() const { return m_updateStatus; }
    Text GetVersion() const { return m_version; }
    Text GetActive() const { return m_active; }

    void SetActionId(Text v) { m_actionId = v; }
    void SetActionName(Text v) { m_actionName = v; }
    void SetFrequency(Text v) { m_frequency = v; }
    void SetPriority(int v) { m_priority = v; }
    void SetFilename(Text v) { m_filename = v; }
    void SetActionCRC(Text v) { m_crc = v; }
    void SetLastRun(QVN::_QvnTM v) { m_lastRun = v; }
    void SetNextRun(QVN::_QvnTM v) { m_nextRun = v; }
    void SetNextSeq(int v) { m_nextSeq = v; }
    void SetLastSeq(int v) { m_lastSeq = v; }
    void SetActionStatus(int v) { m_actionStatus = v; }
    void SetUpdateStatus(int v) { m_updateStatus = v; }
    void SetVersion(Text v) { m_version = v; }
    void SetActive(Text v) { m_active = v; }

private:
    Text m_actionId;
    Text m_actionName;
    Text m_frequency;
    int m_priority;
    Text m_filename;
    Text m_crc;
    QVN::_QvnTM m_lastRun;
    QVN::_QvnTM m_nextRun;
    int m_nextSeq;
    int m_lastSeq;
    int m_actionStatus;
    int m_updateStatus;
    Text m_version;
    Text m_active;
};

} // namespace Vaultrow
