#pragma once
// One row of table action: a scheduled action with its schedule, its last
// and next run and the sequence numbers of its scripts.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

#include <array>
#include <cstdint>
#include <string>

namespace Vaultrow {

class VAULTROW_API CAction {
public:
    using Text = QVN::basic_stringex<wchar_t>;

    // The seven texts in the order of the constructor (id, name, frequency,
    // file name, CRC, version, active) one after the other in one buffer;
    // `ends[i]` is where text i ends. A reader of many rows builds a row's
    // texts with one allocation.
    struct CTexts {
        static constexpr int kCount = 7;
        std::wstring chars;
        std::array<std::uint32_t, kCount> ends{};
    };

    CAction(Text actionId, Text actionName, Text frequency, int priority, Text filename, Text crc,
            QVN::_QvnTM lastRun, QVN::_QvnTM nextRun, int nextSeq, int lastSeq, int actionStatus, int updateStatus,
            Text version, Text active);
    CAction(CTexts texts, int priority, QVN::_QvnTM lastRun, QVN::_QvnTM nextRun, int nextSeq, int lastSeq,
            int actionStatus, int updateStatus);
    CAction(const CAction&) = default;
    CAction& operator=(const CAction&) = default;
    ~CAction() = default;

    Text GetActionID() const { return Field(kId); }
    Text GetActionName() const { return Field(kName); }
    Text GetFrequency() const { return Field(kFrequency); }
    int GetPriority() const { return m_priority; }
    Text GetFilename() const { return Field(kFilename); }
    Text GetActionCRC() const { return Field(kCrc); }
    QVN::_QvnTM GetLastRun() const { return m_lastRun; }
    QVN::_QvnTM GetNextRun() const { return m_nextRun; }
    int GetNextSeq() const { return m_nextSeq; }
    int GetLastSeq() const { return m_lastSeq; }
    int GetActionStatus() const { return m_actionStatus; }
    int GetUpdateStatus() const { return m_updateStatus; }
    Text GetVersion() const { return Field(kVersion); }
    Text GetActive() const { return Field(kActive); }

    void SetActionId(Text v) { SetField(kId, v); }
    void SetActionName(Text v) { SetField(kName, v); }
    void SetFrequency(Text v) { SetField(kFrequency, v); }
    void SetPriority(int v) { m_priority = v; }
    void SetFilename(Text v) { SetField(kFilename, v); }
    void SetActionCRC(Text v) { SetField(kCrc, v); }
    void SetLastRun(QVN::_QvnTM v) { m_lastRun = v; }
    void SetNextRun(QVN::_QvnTM v) { m_nextRun = v; }
    void SetNextSeq(int v) { m_nextSeq = v; }
    void SetLastSeq(int v) { m_lastSeq = v; }
    void SetActionStatus(int v) { m_actionStatus = v; }
    void SetUpdateStatus(int v) { m_updateStatus = v; }
    void SetVersion(Text v) { SetField(kVersion, v); }
    void SetActive(Text v) { SetField(kActive, v); }

private:
    enum TextField { kId, kName, kFrequency, kFilename, kCrc, kVersion, kActive };

    Text Field(int field) const
    {
        const std::uint32_t begin = field == 0 ? 0 : m_texts.ends[static_cast<std::size_t>(field) - 1];
        return Text(m_texts.chars.data() + begin, m_texts.ends[static_cast<std::size_t>(field)] - begin);
    }
    void SetField(int field, const Text& value);

    // One buffer for the seven texts: a table of thousands of actions is
    // read with two allocations a row, not eight.
    CTexts m_texts;
    int m_priority;
    QVN::_QvnTM m_lastRun;
    QVN::_QvnTM m_nextRun;
    int m_nextSeq;
    int m_lastSeq;
    int m_actionStatus;
    int m_updateStatus;
};

} // namespace Vaultrow
