#pragma once
// The policy scripts of the actions (table script), keyed by action id and
// sequence, with their code and the running record of their results.
#include "dataaccess/Script.h"
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace Vaultrow {

// Failures are logged and reported as false, an empty pointer or the rows
// read so far. -1000 (-1000.0) and the empty text are written as NULL and
// read back as -1000 (-1000.0) and the empty text. The code is stored
// byte for byte.
class VAULTROW_API IScriptDAO {
public:
    using Text = QVN::basic_stringex<wchar_t>;
    using ScriptPtr = boost::shared_ptr<CScript>;
    using ScriptList = std::vector<ScriptPtr>;

    IScriptDAO() = default;
    IScriptDAO(const IScriptDAO&) = default;
    IScriptDAO& operator=(const IScriptDAO&) = default;

    virtual ScriptPtr GetScript(Text actionId, int actionSeq) = 0;
    // The scripts of the action by ascending sequence.
    virtual ScriptList GetScripts(Text actionId) = 0;
    virtual ScriptList GetScripts() = 0;
    virtual bool SetStatus(int updateStatus) = 0;
    // Writes run count, local data, last run, result, error code and the
    // durations of the script's row; no row, nothing written, true.
    virtual bool SetScriptResult(ScriptPtr script) = 0;
    virtual bool Save(ScriptList scripts) = 0;
    // Replaces the row of the key; a failed insert keeps the old row.
    virtual bool Save(ScriptPtr script) = 0;
    virtual bool Remove(ScriptList scripts) = 0;
    virtual bool Remove(int updateStatus) = 0;
    virtual bool Remove(Text actionId) = 0;
    virtual bool Remove(ScriptPtr script) = 0;
    virtual bool Remove() = 0;

protected:
    ~IScriptDAO() = default;
};

} // namespace Vaultrow
