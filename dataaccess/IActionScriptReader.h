#pragma once
// The scripts of one action read one row at a time, their texts as stored
// (UTF-8): the action lists are written straight from the rows, without
// holding every script's result (each up to the results bound) at once.
// The script DAO of the factory offers it beside IScriptDAO; reach it with
// a dynamic_cast of that DAO.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

#include <functional>
#include <string_view>

namespace Vaultrow {

// The columns GetScripts(actionId) reads for the lists, as it reads them (a
// NULL number -1000, a NULL last run all parts 0); the texts are the stored
// bytes up to their first NUL, unchecked, valid during the visit only.
struct CActionScriptRow {
    std::string_view filename;
    std::string_view crc;
    std::string_view result;
    std::string_view destId;
    std::string_view version;
    int actionSeq = 0;
    int errorCode = 0;
    int runCount = 0;
    int minDuration = 0;
    int maxDuration = 0;
    double totalDuration = 0;
    QVN::_QvnTM lastRun{};
};

class VAULTROW_API IActionScriptReader {
public:
    using Text = QVN::basic_stringex<wchar_t>;
    // False ends the read early (not a failure).
    using Visit = std::function<bool(const CActionScriptRow&)>;

    IActionScriptReader() = default;
    IActionScriptReader(const IActionScriptReader&) = default;
    IActionScriptReader& operator=(const IActionScriptReader&) = default;

    // The action's scripts by ascending sequence, each handed to `visit`.
    // False, logged, when reading failed; the rows visited before stand. An
    // exception from `visit` ends the read (the statement released) and
    // goes on to the caller.
    virtual bool ForEachScriptOf(const Text& actionId, const Visit& visit) = 0;

protected:
    ~IActionScriptReader() = default;
};

} // namespace Vaultrow
