/*
 * Holds one script of an action: its identity, its code bytes and the outcome of its runs. The
 * code lives in a buffer the object owns, filled only by SetScriptCode, which the constructors and
 * the copy operations rely on. Result and local data are kept as UTF-8 and converted to wide text
 * each time they are read. Copies are deep, so two scripts never share a code buffer.
 */
#include "dataaccess/Script.h"

#include "dataaccess/dao/DAOHelpers.h"
#include "platform/text/Utf.h"

#include <cstring>

namespace Vaultrow {

CScript::CScript(Text actionId, int actionSeq, Text actionName, Text scriptId, Text scriptFn,
                 const unsigned char* code, int codeLen, Text crc, Text attr, Text result, int errorCode,
                 int runCount, int updateStatus, Text localData, Text destId, Text version, QVN::_QvnTM lastRun,
                 double totalDuration, int minDuration, int maxDuration)
    : m_actionId(actionId), m_actionSeq(actionSeq), m_actionName(actionName), m_scriptId(scriptId),
      m_scriptFn(scriptFn), m_crc(crc), m_attr(attr), m_lastRun(lastRun), m_result(ResultText(result)), m_errorCode(errorCode),
      m_runCount(runCount), m_updateStatus(updateStatus), m_localData(ResultText(localData)), m_destId(destId),
      m_version(version), m_totalDuration(totalDuration), m_minDuration(minDuration), m_maxDuration(maxDuration)
{
    SetScriptCode(code, codeLen);
}

// Starts with an empty result, a run count of 0 and a zeroed last run time; error code and
// durations still come from the caller.
CScript::CScript(Text actionId, int actionSeq, Text actionName, Text scriptId, Text scriptFn,
                 const unsigned char* code, int codeLen, Text crc, Text attr, int errorCode, int updateStatus,
                 Text localData, Text destId, Text version, double totalDuration, int minDuration, int maxDuration)
    : CScript(actionId, actionSeq, actionName, scriptId, scriptFn, code, codeLen, crc, attr, Text(), errorCode, 0,
              updateStatus, localData, destId, version, QVN::_QvnTM{}, totalDuration, minDuration, maxDuration)
{
}

// Converts on every call, so a caller that needs the text repeatedly should keep the returned
// value.
CScript::Text CScript::GetResult() const { return Platform::Utf8ToWide(m_result); }

void CScript::SetResult(const Text& v) { m_result = ResultText(v); }

// Takes text that is already UTF-8, which saves the way through wide text that SetResult makes.
void CScript::SetResultUtf8(std::string v) { m_result = ResultText(std::move(v)); }

CScript::Text CScript::GetLocalData() const { return Platform::Utf8ToWide(m_localData); }

void CScript::SetLocalData(const Text& v) { m_localData = ResultText(v); }

void CScript::SetLocalDataUtf8(std::string v) { m_localData = ResultText(std::move(v)); }

// Written out because the owned code buffer cannot be copied member by member. A new field must be
// added here and in the assignment, or copies lose it without an error.
CScript::CScript(const CScript& other)
    : m_actionId(other.m_actionId), m_actionSeq(other.m_actionSeq), m_actionName(other.m_actionName),
      m_scriptId(other.m_scriptId), m_scriptFn(other.m_scriptFn), m_crc(other.m_crc), m_attr(other.m_attr),
      m_lastRun(other.m_lastRun), m_result(other.m_result), m_errorCode(other.m_errorCode),
      m_runCount(other.m_runCount), m_updateStatus(other.m_updateStatus), m_localData(other.m_localData),
      m_destId(other.m_destId), m_version(other.m_version), m_totalDuration(other.m_totalDuration),
      m_minDuration(other.m_minDuration), m_maxDuration(other.m_maxDuration)
{
    SetScriptCode(other.m_code.get(), other.m_codeLen);
}

CScript& CScript::operator=(const CScript& other)
{
    if (this != &other) {
        // All allocation happens in this copy, before the object is touched: if it throws, the old
        // state is intact. The swaps then leave the old buffer and strings in the copy, which
        // frees them at the end of the block.
        CScript copy(other);
        std::swap(m_actionId, copy.m_actionId);
        m_actionSeq = copy.m_actionSeq;
        std::swap(m_actionName, copy.m_actionName);
        std::swap(m_scriptId, copy.m_scriptId);
        std::swap(m_scriptFn, copy.m_scriptFn);
        std::swap(m_code, copy.m_code);
        m_codeLen = copy.m_codeLen;
        std::swap(m_crc, copy.m_crc);
        std::swap(m_attr, copy.m_attr);
        m_lastRun = copy.m_lastRun;
        std::swap(m_result, copy.m_result);
        m_errorCode = copy.m_errorCode;
        m_runCount = copy.m_runCount;
        m_updateStatus = copy.m_updateStatus;
        std::swap(m_localData, copy.m_localData);
        std::swap(m_destId, copy.m_destId);
        std::swap(m_version, copy.m_version);
        m_totalDuration = copy.m_totalDuration;
        m_minDuration = copy.m_minDuration;
        m_maxDuration = copy.m_maxDuration;
    }
    return *this;
}

CScript::~CScript() = default;

void CScript::SetScriptCode(const unsigned char* data, int length)
{
    // Null data or a negative length gives empty code, not an error.
    if (!data || length < 0)
        length = 0;
    // One byte more than the code, for a closing zero that the length does not count: 5 bytes of
    // code allocate 6, buffer[5] is 0 and m_codeLen is 5. Empty code still gets a one-byte buffer,
    // so the pointer is not null.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[static_cast<size_t>(length) + 1]);
    if (length > 0)
        std::memcpy(buffer.get(), data, static_cast<size_t>(length));
    buffer[static_cast<size_t>(length)] = 0;
    // The old buffer is released only after the copy, so data may point into the script's own
    // code.
    m_code = std::move(buffer);
    m_codeLen = length;
}

} // namespace Vaultrow
