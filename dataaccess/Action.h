#pragma once
// One row of table action: a scheduled action with its schedule, its last
// and next run and the sequence numbers of its scripts.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Vaultrow {

class VAULTROW_API CAction {
public:
    using Text = QVN::basic_stringex<wchar_t>;

    // The seven texts in the order of the constructor (id, name, frequency,
    // file name, CRC, version, active) one after the other, in UTF-8 as the
    // database stores them; a getter widens its text. The usual row's texts
    // fit in the record itself: a reader of many rows allocates nothing per
    // text, and with its records made in blocks, nothing per row.
    class VAULTROW_API CTexts {
    public:
        static constexpr int kCount = 7;
        static constexpr std::size_t kInline = 72;

        // Builds the texts in order: Reserve the bytes of all, then each
        // text's Append and End.
        void Reserve(std::size_t bytes);
        void Append(std::string_view utf8);
        void End(int text) { m_ends[static_cast<std::size_t>(text)] = m_size; }

        std::string_view Get(int text) const;
        void Replace(int text, std::string_view utf8);

    private:
        char* Data() { return m_onHeap ? m_heap.data() : m_inline; }
        const char* Data() const { return m_onHeap ? m_heap.data() : m_inline; }
        void MoveToHeap(std::size_t capacity);

        char m_inline[kInline]{};
        std::string m_heap;
        bool m_onHeap = false;
        std::uint32_t m_size = 0;
        std::array<std::uint32_t, kCount> m_ends{};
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

    Text Field(int field) const;
    void SetField(int field, const Text& value);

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
