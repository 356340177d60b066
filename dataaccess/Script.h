#pragma once
// One row of table script: a policy script of an action with its code and
// the running record of its results.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

#include <memory>
#include <string>

namespace Vaultrow {

class VAULTROW_API CScript {
public:
    using Text = QVN::basic_stringex<wchar_t>;

    CScript(Text actionId, int actionSeq, Text actionName, Text scriptId, Text scriptFn, const unsigned char* code,
            int codeLen, Text crc, Text attr, Text result, int errorCode, int runCount, int updateStatus,
            Text localData, Text destId, Text version, QVN::_QvnTM lastRun, double totalDuration, int minDuration,
            int maxDuration);
    // No result, run count 0, last run all zero.
    CScript(Text actionId, int actionSeq, Text actionName, Text scriptId, Text scriptFn, const unsigned char* code,
            int codeLen, Text crc, Text attr, int errorCode, int updateStatus, Text localData, Text destId,
            Text version, double totalDuration, int minDuration, int maxDuration);
    CScript(const CScript& other);
    CScript& operator=(const CScript& other);
    ~CScript();

    const Text& GetActionID() const { return m_actionId; }
    int GetActionSeq() const { return m_actionSeq; }
    Text GetActionName() const { return m_actionName; }
    const Text& GetScriptID() const { return m_scriptId; }
    const Text& GetScriptFilename() const { return m_scriptFn; }
    // Owned by the record; codeLen bytes followed by a 0 byte.
    const unsigned char* GetScriptCode() const { return m_code.get(); }
    int GetScriptCodeLen() const { return m_codeLen; }
    Text GetScriptCRC() const { return m_crc; }
    Text GetScriptAttr() const { return m_attr; }
    QVN::_QvnTM GetLastRun() const { return m_lastRun; }
    // The result is kept as the database and the upload hold it, in UTF-8:
    // a script's result can be large. GetResult widens a copy.
    Text GetResult() const;
    const std::string& GetResultUtf8() const { return m_result; }
    int GetErrorCode() const { return m_errorCode; }
    int GetRunCount() const { return m_runCount; }
    int GetUpdateStatus() const { return m_updateStatus; }
    // The local data is kept as the database holds it, in UTF-8: it can be
    // as large as a script's memory. GetLocalData widens a copy.
    Text GetLocalData() const;
    const std::string& GetLocalDataUtf8() const { return m_localData; }
    Text GetDestID() const { return m_destId; }
    Text GetVersion() const { return m_version; }
    double GetTotalDuration() const { return m_totalDuration; }
    int GetMinDuration() const { return m_minDuration; }
    int GetMaxDuration() const { return m_maxDuration; }

    void SetActionId(Text v) { m_actionId = v; }
    void SetActionSeq(int v) { m_actionSeq = v; }
    void SetActionName(Text v) { m_actionName = v; }
    void SetScriptId(Text v) { m_scriptId = v; }
    void SetScriptFilename(Text v) { m_scriptFn = v; }
    // Copies the bytes (null or a negative length: none) and adds a 0 byte.
    void SetScriptCode(const unsigned char* data, int length);
    void SetScriptCRC(Text v) { m_crc = v; }
    void SetScriptAttr(Text v) { m_attr = v; }
    void SetLastRun(QVN::_QvnTM v) { m_lastRun = v; }
    void SetResult(const Text& v);
    // Text up to its first NUL byte, as the column has always kept it.
    void SetResultUtf8(std::string v);
    void SetErrorCode(int v) { m_errorCode = v; }
    void SetRunCount(int v) { m_runCount = v; }
    void SetUpdateStatus(int v) { m_updateStatus = v; }
    void SetLocalData(const Text& v);
    // Text up to its first NUL, as the column has always kept it.
    void SetLocalDataUtf8(std::string v);
    void SetDestID(Text v) { m_destId = v; }
    void SetVersion(Text v) { m_version = v; }
    void SetTotalDuration(double v) { m_totalDuration = v; }
    void SetMinDuration(int v) { m_minDuration = v; }
    void SetMaxDuration(int v) { m_maxDuration = v; }

private:
    Text m_actionId;
    int m_actionSeq;
    Text m_actionName;
    Text m_scriptId;
    Text m_scriptFn;
    std::unique_ptr<unsigned char[]> m_code;
    int m_codeLen = 0;
    Text m_crc;
    Text m_attr;
    QVN::_QvnTM m_lastRun;
    std::string m_result;
    int m_errorCode;
    int m_runCount;
    int m_updateStatus;
    std::string m_localData;
    Text m_destId;
    Text m_version;
    double m_totalDuration;
    int m_minDuration;
    int m_maxDuration;
};

} // namespace Vaultrow
