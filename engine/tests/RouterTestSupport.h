#pragma once
// Fixture of the router tests: a machine root holding the agent's real
// encrypted database and the settings repository, bundles stored the way
// the file request manager stores them (type, stage, SHA-1 checksum,
// version, action id), a router on a fixed local clock with a seeded delay
// generator, and row dumps that tests compare with golden states.
#include "dataaccess/DAOFactory.h"
#include "engine/folders/EngineFolders.h"
#include "dataaccess/IActionDAO.h"
#include "dataaccess/IEventActionMappingDAO.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/ISecureFileDAO.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "engine/Repository2.h"
#include "engine/router/Router.h"
#include "engine/tests/AgentMachineTest.h"
#include "tests/support/DatabaseFault.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"
#include "utilities/Cron.h"
#include "utilities/SHA1.h"
#include "tests/support/Text.h"
#include "engine/tests/EngineSingletons.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace RouterTest {

using QvTest::U8;
using QvTest::W;

using EngineTest::Factory;
using EngineTest::Repo;

// The checksum the file request manager stores: SHA-1 as 40 lower-case hex digits.
inline std::string Sha1Hex(const std::string& bytes)
{
    CSHA1 sha;
    sha.Update(bytes.data(), bytes.size());
    sha.Final();
    return sha.ReportHashString(CSHA1::REPORT_HEX);
}

// The router's "now" in these tests (local time).
inline QVN::CQvnTime FixedNow() { return QVN::CQvnTime(2025, 6, 1, 12, 0, 0); }

// "YYYY-MM-DD hh:mm:ss", or "0" for an all-zero time.
inline std::string TimeText(const QVN::_QvnTM& t)
{
    if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0)
        return "0";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

// One script element of an action document.
struct ScriptSpec {
    std::string fileName;
    // Extra attributes (` DestinationID="7"`) and child parameters, as markup.
    std::string attributes;
    std::string parameters;
};

// An action document in the shape the server sends. `parameters` are
// (name, value) pairs, written as <parameter name="..">value</parameter>;
// the scripts element is left out when `withScripts` is false.
inline std::string ActionXml(const std::vector<std::pair<std::string, std::string>>& parameters,
                             const std::vector<ScriptSpec>& scripts, bool withScripts = true)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Action version=\"2.1\">\r\n";
    xml += "  <actionParameters>\r\n";
    for (const auto& p : parameters)
        xml += "    <parameter name=\"" + p.first + "\">" + p.second + "</parameter>\r\n";
    xml += "  </actionParameters>\r\n";
    if (withScripts) {
        xml += "  <scripts>\r\n";
        for (const auto& s : scripts) {
            xml += "    <script fileName=\"" + s.fileName + "\"" + s.attributes;
            xml += s.parameters.empty() ? std::string("/>") : ">" + s.parameters + "</script>";
            xml += "\r\n";
        }
        xml += "  </scripts>\r\n";
    }
    xml += "</Action>\r\n";
    return xml;
}

// The usual document: id, name, frequency "0 3 * * *" and the scripts by file name.
inline std::string SimpleAction(const std::string& id, const std::vector<std::string>& scriptFiles,
                                const std::string& frequency = "0 3 * * *")
{
    std::vector<ScriptSpec> scripts;
    for (const auto& f : scriptFiles)
        scripts.push_back({f, "", ""});
    return ActionXml({{"ID", id}, {"ActionName", "Name " + id}, {"Frequency", frequency}}, scripts);
}

class CRouterTest : public QvTest::CAgentMachineTest {
protected:
    void SetUp() override
    {
        QvTest::CAgentMachineTest::SetUp();
        WriteDebugConfig();
        PrepareAgentMachine();
        Repo().Clear();
        Repo().SetAgentFolders(EngineAgentFolders);
        CRouter::ResetPassCountersForTests();
        m_router = std::make_unique<CRouter>();
        m_router->SetAgentFolders(EngineAgentFolders);
        m_router->SetLocalClock([] { return FixedNow(); });
        m_router->SetCronEval([](const std::wstring& entry, bool immediate, unsigned& plus, unsigned* next,
                                 std::int64_t now) { processCrontabEntryAt(entry, immediate, plus, next, now); });
        m_router->SetDelayGenerator(std::mt19937(12345));
    }
    void TearDown() override
    {
        m_router.reset();
        Repo().SetOnChangeCallback(nullptr);
        Repo().Clear();
        SetEngineAgentFolders(Platform::CAgentFolders());
        QvTest::CAgentMachineTest::TearDown();
    }

    CRouter& Router() { return *m_router; }

    // A file stored as the file request manager stores a bundle's file; the
    // checksum is the SHA-1 of the bytes unless one is given.
    static bool StoreFile(const std::string& name, const std::string& type, const std::string& stage,
                          const std::string& actionId, const std::string& bytes, const std::string& version = "1",
                          const std::string* crc = nullptr)
    {
        auto file = boost::make_shared<Vaultrow::CSecureFile>(W(name));
        file->Write(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                    nullptr);
        file->SetType(W(type));
        file->SetStage(W(stage));
        file->SetCrc(W(crc ? *crc : Sha1Hex(bytes)));
        file->SetVersion(W(version));
        file->SetActionID(W(actionId));
        return Factory().GetSecureFileDAO()->Save(file);
    }
    static bool StoreAction(const std::string& name, const std::string& actionId, const std::string& xml,
                            const std::string& stage = "staging", const std::string& version = "1")
    {
        return StoreFile(name, "act", stage, actionId, xml, version);
    }
    static bool StoreScript(const std::string& name, const std::string& actionId, const std::string& code,
                            const std::string& stage = "staging", const std::string& version = "1")
    {
        return StoreFile(name, "script", stage, actionId, code, version);
    }

    // Runs SQL on a connection of its own: a trigger or a renamed table makes
    // the router's reads and writes fail for real.
    static void Sql(const std::string& sql)
    {
        QvTest::ExecuteSql(sql);
    }

    // Sorted rows "name|type|stage|action id|version|crc".
    static std::vector<std::string> FileRows()
    {
        std::vector<std::string> rows;
        for (const auto& f : Factory().GetSecureFileDAO()->GetSecureFilesByStage(L"%"))
            rows.push_back(U8(f->Name()) + "|" + U8(f->TypeW()) + "|" + U8(f->StageW()) + "|" +
                           U8(f->ActionIDW()) + "|" + U8(f->VersionW()) + "|" + U8(f->CrcW()));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // The stage of one stored file ("" when it is not stored, "a,b" when at two).
    static std::string StageOf(const std::string& name, const std::string& actionId)
    {
        std::vector<std::string> stages;
        for (const auto& f : Factory().GetSecureFileDAO()->GetSecureFilesByStage(L"%"))
            if (U8(f->Name()) == name && U8(f->ActionIDW()) == actionId)
                stages.push_back(U8(f->StageW()));
        std::sort(stages.begin(), stages.end());
        std::string out;
        for (const auto& s : stages)
            out += (out.empty() ? "" : ",") + s;
        return out;
    }

    // "id|name|frequency|priority|file|crc|last|next|nextSeq|lastSeq|status|update|version|active".
    static std::string ActionRow(const Vaultrow::CAction& a)
    {
        return U8(a.GetActionID()) + "|" + U8(a.GetActionName()) + "|" + U8(a.GetFrequency()) + "|" +
               std::to_string(a.GetPriority()) + "|" + U8(a.GetFilename()) + "|" + U8(a.GetActionCRC()) + "|" +
               TimeText(a.GetLastRun()) + "|" + TimeText(a.GetNextRun()) + "|" + std::to_string(a.GetNextSeq()) +
               "|" + std::to_string(a.GetLastSeq()) + "|" + std::to_string(a.GetActionStatus()) + "|" +
               std::to_string(a.GetUpdateStatus()) + "|" + U8(a.GetVersion()) + "|" + U8(a.GetActive());
    }
    static std::vector<std::string> ActionRows()
    {
        std::vector<std::string> rows;
        for (const auto& a : Factory().GetActionDAO()->GetActions())
            rows.push_back(ActionRow(*a));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static boost::shared_ptr<Vaultrow::CAction> Action(const std::string& id)
    {
        return Factory().GetActionDAO()->GetAction(W(id));
    }

    // "id|seq|name|script id|file|code|crc|error|update|dest|version|run count|result".
    static std::string ScriptRow(const Vaultrow::CScript& s)
    {
        const std::string code(reinterpret_cast<const char*>(s.GetScriptCode() ? s.GetScriptCode()
                                                                               : reinterpret_cast<const unsigned char*>("")),
                               static_cast<std::size_t>(std::max(0, s.GetScriptCodeLen())));
        return U8(s.GetActionID()) + "|" + std::to_string(s.GetActionSeq()) + "|" + U8(s.GetActionName()) + "|" +
               U8(s.GetScriptID()) + "|" + U8(s.GetScriptFilename()) + "|" + code + "|" + U8(s.GetScriptCRC()) +
               "|" + std::to_string(s.GetErrorCode()) + "|" + std::to_string(s.GetUpdateStatus()) + "|" +
               U8(s.GetDestID()) + "|" + U8(s.GetVersion()) + "|" + std::to_string(s.GetRunCount()) + "|" +
               U8(s.GetResult());
    }
    static std::vector<std::string> ScriptRows()
    {
        std::vector<std::string> rows;
        for (const auto& s : Factory().GetScriptDAO()->GetScripts())
            rows.push_back(ScriptRow(*s));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static boost::shared_ptr<Vaultrow::CScript> Script(const std::string& id, int seq)
    {
        return Factory().GetScriptDAO()->GetScript(W(id), seq);
    }

    // Queued rows of a destination ("0" by default) with status 0:
    // "action|seq|script|result|error|status|end|action status|run count|dest".
    static std::vector<std::string> ResultRows(const std::wstring& destId = L"0")
    {
        std::vector<std::string> rows;
        for (const auto& r : Factory().GetScriptResultQueueDAO()->GetScriptResultQueueList(0, destId))
            rows.push_back(U8(r->GetActionID()) + "|" + std::to_string(r->GetActionSeq()) + "|" +
                           U8(r->GetScriptID()) + "|" + U8(r->GetResult()) + "|" + std::to_string(r->GetErrorCode()) +
                           "|" + std::to_string(r->GetStatus()) + "|" + std::to_string(r->GetEndSeq()) + "|" +
                           std::to_string(r->GetActionStatus()) + "|" + std::to_string(r->GetRunCount()) + "|" +
                           U8(r->GetDestID()));
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    std::string DbPath() const { return Root() + "/base/Data/TalvoAgent.db"; }
    std::string DbBytes() const { return QvTest::ReadFileBytes(DbPath()); }
    // What the router logged so far.
    std::string LogText() const
    {
        std::string text;
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }

    std::unique_ptr<CRouter> m_router;
};

} // namespace RouterTest
