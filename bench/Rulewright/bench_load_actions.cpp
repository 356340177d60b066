// Loading stored bundles into action and script rows, in one run:
// - BM_LoadActions_First: 500 staged action documents of 3 scripts each
//   (stored untimed, in one commit) through CRouter::LoadActions("staging")
//   on the encrypted agent database, all in one transaction: per action the
//   reads of its scripts, the script rows, the stage moves, the status-4
//   result row and the action row, then the document's own move.
// - BM_LoadActions_Reload: the same 500 documents loaded again under
//   "production" after a first load: reads only, nothing written.
// - BM_Raw_First and BM_Raw_Reload: the same reads and writes, with the
//   same commit (and savepoints), through raw sqlite3 on a plain
//   (unencrypted) file of the same schema.
// Repetitions interleaved in random order (QV_BENCH_REPETITIONS, default
// 5); min and median of each arm and of the paired ratios printed at the
// end: first load against its raw peer, and the unchanged reload against
// the first load. Logging goes to a scratch folder at WARN, as a production
// configuration would have it.
#include "bench/support/BenchSupport.h"
#include "bench/support/SideBySide.h"
#include "dataaccess/DAOFactory.h"
#include "engine/Repository2.h"
#include "engine/router/Router.h"
#include "platform/text/Utf.h"
#include "engine/folders/EngineFolders.h"
#include "utilities/SHA1.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// One bundle is 500 documents and 1500 scripts, 2000 files in all; both arms store the same ones,
// and item rates count actions, not files.
constexpr int kActions = 500;
// Script sequence numbers run from 1 to this. The raw result and action inserts carry the same 3
// as a literal (end_seq, last_seq), so change them together.
constexpr int kScripts = 3;

// Set by main before the benchmarks run; each CRawDb puts its file below it.
std::string g_scratch;

// Reached only through StageBundle, so first used after main has pointed the agent's folders at
// the scratch root.
Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

// Hex digest kept as the crc of a stored file. CRawDb::Load also computes it for each script row
// it inserts, inside the timed part.
std::string Sha1(const std::string& bytes)
{
    CSHA1 sha;
    sha.Update(bytes.data(), bytes.size());
    sha.Final();
    return sha.ReportHashString(CSHA1::REPORT_HEX);
}

// CRawDb::Load gets the number back by skipping the seven characters of "action-", so a new prefix
// needs a new offset there.
std::string Id(int a) { return "action-" + std::to_string(a); }
// Action 7, script 2 gives "a7_s2.lua". The document, the stored file and the raw lookups all
// build the name here, which keeps them in step.
std::string ScriptName(int a, int s) { return "a" + std::to_string(a) + "_s" + std::to_string(s) + ".lua"; }
// The first line differs for each action and script, so no two scripts share bytes or digest. The
// text depends on the arguments alone, which lets the raw load rebuild it when it writes a script
// row.
std::string ScriptCode(int a, int s)
{
    return "-- check " + std::to_string(a) + "/" + std::to_string(s) +
           "\nlocal n = _LocalGet('Counter') or 0\n_LocalPut('Counter', n + 1)\nreturn 'ok'\n";
}
// Names its scripts in sequence order, 1 to kScripts, under the names the bundle stores them by.
std::string Document(int a)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Action version=\"2.1\">\r\n"
                      "  <actionParameters>\r\n    <parameter name=\"ID\">" + Id(a) +
                      "</parameter>\r\n    <parameter name=\"ActionName\">Check " + std::to_string(a) +
                      "</parameter>\r\n    <parameter name=\"Frequency\">0 3 * * *</parameter>\r\n"
                      "    <parameter name=\"Priority\">3</parameter>\r\n  </actionParameters>\r\n  <scripts>\r\n";
    for (int s = 1; s <= kScripts; ++s)
        xml += "    <script fileName=\"" + ScriptName(a, s) +
               "\" DestinationID=\"0\"><parameter name=\"Path\">/var/tmp</parameter></script>\r\n";
    return xml + "  </scripts>\r\n</Action>\r\n";
}

// One file as both arms store it: the raw arm binds these strings as they are, StageBundle widens
// all but the bytes. The type is "act" for a document and "script" for a script.
struct CStoredFile {
    std::string name, type, actionId, bytes, crc;
};

// Built once, on the first call. That call comes from a staging step, which is outside the timed
// part in all four benchmarks, so making texts and digests is never measured. Each document is
// followed by its own scripts: action a starts at index 4 * a.
const std::vector<CStoredFile>& Bundle()
{
    static const std::vector<CStoredFile> files = [] {
        std::vector<CStoredFile> out;
        for (int a = 0; a < kActions; ++a) {
            const std::string doc = Document(a);
            out.push_back({"doc" + std::to_string(a) + ".xml", "act", Id(a), doc, Sha1(doc)});
            for (int s = 1; s <= kScripts; ++s) {
                const std::string code = ScriptCode(a, s);
                out.push_back({ScriptName(a, s), "script", Id(a), code, Sha1(code)});
            }
        }
        return out;
    }();
    return files;
}

// Puts the agent database back to the state before a first load: the whole bundle under "staging"
// and no rows from earlier loads. The result is that of the Save.
bool StageBundle()
{
    // A finished load leaves files under "production" and rows for actions, scripts and results.
    // Without emptying all four, the next first load would meet its own earlier output.
    Factory().GetSecureFileDAO()->Remove();
    Factory().GetActionDAO()->Remove();
    Factory().GetScriptDAO()->Remove();
    Factory().GetScriptResultQueueDAO()->Remove();
    Vaultrow::ISecureFileDAO::FileList list;
    for (const auto& f : Bundle()) {
        auto file = boost::make_shared<Vaultrow::CSecureFile>(Platform::Utf8ToWide(f.name));
        file->Write(reinterpret_cast<const unsigned char*>(f.bytes.data()), static_cast<unsigned>(f.bytes.size()),
                    nullptr);
        file->SetType(Platform::Utf8ToWide(f.type));
        file->SetStage(std::wstring(L"staging"));
        file->SetCrc(Platform::Utf8ToWide(f.crc));
        file->SetVersion(std::wstring(L"1"));
        file->SetActionID(Platform::Utf8ToWide(f.actionId));
        list.push_back(file);
    }
    return Factory().GetSecureFileDAO()->Save(list);
}

// A load moves its files out of "staging", so every iteration has to stage the bundle again, with
// the clock stopped.
void BM_LoadActions_First(benchmark::State& state)
{
    CRouter router;
    for (auto _ : state) {
        state.PauseTiming();
        const bool staged = StageBundle();
        state.ResumeTiming();
        // Tested after the clock runs again, so a failed staging and a failed load leave by the
        // same path; LoadActions gives 0 on success.
        if (!staged || router.LoadActions(L"staging") != 0) {
            state.SkipWithError("load failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kActions);
}

// The set-up load leaves the bundle under "production". The reloads leave it there, so the
// iterations can follow one another without staging again.
void BM_LoadActions_Reload(benchmark::State& state)
{
    CRouter router;
    if (!StageBundle() || router.LoadActions(L"staging") != 0) {
        state.SkipWithError("first load failed");
        return;
    }
    for (auto _ : state)
        if (router.LoadActions(L"production") != 0) {
            state.SkipWithError("reload failed");
            return;
        }
    state.SetItemsProcessed(state.iterations() * kActions);
}

// The raw peer: the statements the DAOs run, on a plain file.
class CRawDb {
public:
    // Makes the four tables in a new file. m_ok turns true only at the end, so a failed open is
    // seen through Ok(). The column order counts: the inserts of Load and Stage give values by
    // position, and Load reads columns by number.
    CRawDb()
    {
        const std::string path = g_scratch + "/plain.db";
        // Each raw benchmark run uses this same path; a file left by the one before would bring
        // its tables and rows along.
        std::remove(path.c_str());
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            return;
        // Load relies on column 0 (filename), 1 (content) and 8 (action_id). The stage is part of
        // the key, so moving a file to another stage changes its key.
        Exec("create table files (filename varchar, content blob, timestamp_UTC date, size integer, crc varchar, "
             "type varchar, stage varchar, version varchar, action_id varchar, PRIMARY KEY (filename, stage, "
             "action_id))");
        Exec("create table action (action_id varchar, action_name varchar, frequency varchar, priority integer, "
             "filename varchar, crc varchar, last_run date, next_run date, next_seq integer, last_seq integer, "
             "update_status integer, version varchar, action_status integer, active char(1), PRIMARY KEY "
             "(action_id))");
        Exec("create table script (action_id varchar, action_seq integer, action_name varchar, script_id varchar, "
             "script_fn varchar, code varchar, crc varchar, attr varchar, last_run date, result varchar, local_data "
             "varchar, error_code integer, run_count integer, update_status integer, dest_id varchar, version "
             "varchar, total_duration real, min_duration integer, max_duration integer, PRIMARY KEY (action_id, "
             "action_seq))");
        Exec("create table script_result_queue (action_id varchar, action_seq integer, script_id varchar, result "
             "varchar, error_code integer, status integer, end_seq integer, action_status integer, run_count "
             "integer, mod_date date, dest_id varchar)");
        m_ok = true;
    }
    // Finalize has to come first: sqlite3_close refuses a connection that still has prepared
    // statements and leaves it open.
    ~CRawDb() { sqlite3_close(m_db); }
    bool Ok() const { return m_ok; }

    void Exec(const char* sql) { sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }

    // The statement belongs to m_statements and lives until Finalize; callers must not finalize it
    // themselves.
    sqlite3_stmt* Prepare(const char* sql)
    {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
        m_statements.push_back(stmt);
        return stmt;
    }
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such
    // as ScriptName(a, s) may be passed.
    static void Text(sqlite3_stmt* s, int i, const std::string& v)
    {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    // Steps to the end; the bytes of column 1 when there is one.
    static std::size_t Run(sqlite3_stmt* s)
    {
        std::size_t bytes = 0;
        // For a row of files, column 1 is the content. A count(*) row has one column only and adds
        // 0.
        while (sqlite3_step(s) == SQLITE_ROW)
            bytes += sqlite3_column_count(s) > 1 ? static_cast<std::size_t>(sqlite3_column_bytes(s, 1)) : 0;
        // A statement must be reset before it can be bound again. Its old bindings survive the
        // reset, so each caller binds every parameter anew.
        sqlite3_reset(s);
        return bytes;
    }

    // The raw counterpart of StageBundle: the four tables emptied, then the 2000 files inserted in
    // one transaction instead of one commit each.
    void Stage()
    {
        Exec("delete from files");
        Exec("delete from action");
        Exec("delete from script");
        Exec("delete from script_result_queue");
        Exec("BEGIN");
        // Six parameters: name, content, size, crc, type and action id. Time, stage and version
        // are fixed in the text.
        sqlite3_stmt* ins = Prepare("insert into files values (?, ?, datetime('now'), ?, ?, ?, 'staging', '1', ?)");
        for (const auto& f : Bundle()) {
            Text(ins, 1, f.name);
            sqlite3_bind_blob(ins, 2, f.bytes.data(), static_cast<int>(f.bytes.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(ins, 3, static_cast<int>(f.bytes.size()));
            Text(ins, 4, f.crc);
            Text(ins, 5, f.type);
            Text(ins, 6, f.actionId);
            Run(ins);
        }
        Exec("COMMIT");
    }

    // One load of the stage: what LoadActions reads and (first) writes.
    std::size_t Load(const std::string& stage, bool write)
    {
        // Sums the sizes of what was read, so that the caller has a result to hand to
        // DoNotOptimize.
        std::size_t bytes = 0;
        Text(m_ofType, 1, "act");
        Text(m_ofType, 2, stage);
        // File name and action id of each document. They are copied because SQLite's column
        // pointers die with the next step, and collected first so that the stage moves below don't
        // change the table during its own scan.
        std::vector<std::pair<std::string, std::string>> docs;
        while (sqlite3_step(m_ofType) == SQLITE_ROW) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(m_ofType, 1));
            docs.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(m_ofType, 0)),
                              reinterpret_cast<const char*>(sqlite3_column_text(m_ofType, 8)));
        }
        // Frees the statement for its second use, the listing of scripts at the end.
        sqlite3_reset(m_ofType);
        // Takes the write lock at once and holds all 500 actions in one commit. A reload opens no
        // transaction, so each of its selects reads in one of its own.
        if (write)
            Exec("BEGIN IMMEDIATE");
        for (const auto& doc : docs) {
            // "action-42" from its eighth character on is "42", which gives 42.
            const int a = std::atoi(doc.second.c_str() + 7);
            // Three reads per script and one for the action make 10 per document; with the two
            // listings a reload runs 5002 selects.
            for (int s = 1; s <= kScripts; ++s) {
                Text(m_exists, 1, ScriptName(a, s));
                Text(m_exists, 2, stage);
                Text(m_exists, 3, doc.second);
                bytes += Run(m_exists);
                Text(m_get, 1, ScriptName(a, s));
                Text(m_get, 2, stage);
                Text(m_get, 3, doc.second);
                bytes += Run(m_get);
                Text(m_getScript, 1, doc.second);
                sqlite3_bind_int(m_getScript, 2, s);
                bytes += Run(m_getScript);
            }
            Text(m_getAction, 1, doc.second);
            bytes += Run(m_getAction);
            // A reload ends its work on the document here; all that follows in this loop writes.
            if (!write)
                continue;
            // Nested in the open transaction: RELEASE only folds the rows into it, and nothing is
            // durable before the final COMMIT.
            Exec("SAVEPOINT l");
            for (int s = 1; s <= kScripts; ++s) {
                // The key is (action_id, action_seq), so an old row has to go before the insert.
                // On a freshly staged bundle the delete finds none.
                Text(m_deleteScript, 1, doc.second);
                sqlite3_bind_int(m_deleteScript, 2, s);
                Run(m_deleteScript);
                const std::string code = ScriptCode(a, s);
                Text(m_insertScript, 1, doc.second);
                sqlite3_bind_int(m_insertScript, 2, s);
                Text(m_insertScript, 3, ScriptName(a, s));
                Text(m_insertScript, 4, code);
                Text(m_insertScript, 5, Sha1(code));
                Run(m_insertScript);
            }
            Exec("RELEASE l");
            for (int s = 1; s <= kScripts; ++s)
                MoveStage(ScriptName(a, s), doc.second, stage, "production");
            // Reads back the row of script 1 just inserted, ahead of the result row, which is
            // written for that script alone.
            Text(m_getScript, 1, doc.second);
            sqlite3_bind_int(m_getScript, 2, 1);
            bytes += Run(m_getScript);
            Text(m_insertResult, 1, doc.second);
            Text(m_insertResult, 2, ScriptName(a, 1));
            Run(m_insertResult);
            Exec("SAVEPOINT a");
            Text(m_deleteAction, 1, doc.second);
            Run(m_deleteAction);
            Text(m_insertAction, 1, doc.second);
            Text(m_insertAction, 2, doc.first);
            Run(m_insertAction);
            Exec("RELEASE a");
            // The document moves last, after its scripts and its action row.
            MoveStage(doc.first, doc.second, stage, "production");
        }
        // In a first load the moves have emptied the stage by now, so this finds no rows; in a
        // reload it returns all 1500 scripts with their content.
        Text(m_ofType, 1, "script");
        Text(m_ofType, 2, stage);
        bytes += Run(m_ofType);
        if (write)
            Exec("COMMIT");
        return bytes;
    }

    // Called once per database, before the timed loop, so that compiling the SQL is not measured.
    // The tables must exist by then, which the constructor sees to.
    void PrepareAll()
    {
        // LIKE compares the stage, but the two names used hold no wildcard, so each matches only
        // itself.
        m_ofType = Prepare("select * from files where type=? and stage like ?");
        m_exists = Prepare("select count(*) from files where filename=? and stage like ? and action_id=?");
        m_get = Prepare("select * from files where filename=? and stage like ? and action_id=?");
        m_getScript = Prepare("select * from script where action_id=? and action_seq=?");
        m_getAction = Prepare("select * from action where action_id=?");
        m_deleteScript = Prepare("delete from script where action_id=? and action_seq=?");
        // ?3 is used twice, as script_id and script_fn. A plain ? takes the number after the
        // highest so far, so code is 4 and crc is 5.
        m_insertScript = Prepare("insert into script values (?, ?, 'Check', ?, ?3, ?, ?, '<script/>', "
                                 "'00-00-00T00:00:00', '', '<ScriptLocalData/>', 0, 0, 0, '0', '1', 0, 0, 0)");
        m_updateStage = Prepare("UPDATE files SET stage=? where filename=? and stage=? and action_id=?");
        // Only the action id and script name vary: the row is for sequence 1 of 3, with action
        // status 4.
        m_insertResult = Prepare("insert into script_result_queue values (?, 1, ?, '', 0, 0, 3, 4, 0, "
                                 "datetime('now','localtime'), '0')");
        m_deleteAction = Prepare("delete from action where action_id=?");
        m_insertAction = Prepare("insert into action values (?, 'Check', '0 3 * * *', 3, ?, 'crc', "
                                 "'00-00-00T00:00:00', '2025-06-02T03:00:00', 1, 3, 0, '1', 4, 'Y')");
    }

private:
    // Matches the old stage exactly. The new key must be free: Stage empties the table before each
    // first load, so no "production" row stands in the way.
    void MoveStage(const std::string& name, const std::string& id, const std::string& from, const char* to)
    {
        Text(m_updateStage, 1, to);
        Text(m_updateStage, 2, name);
        Text(m_updateStage, 3, from);
        Text(m_updateStage, 4, id);
        Run(m_updateStage);
    }

    sqlite3* m_db = nullptr;
    bool m_ok = false;
    // Owns every prepared statement; the named pointers below only borrow from it and dangle after
    // Finalize.
    std::vector<sqlite3_stmt*> m_statements;
    sqlite3_stmt *m_ofType = nullptr, *m_exists = nullptr, *m_get = nullptr, *m_getScript = nullptr,
                 *m_getAction = nullptr, *m_deleteScript = nullptr, *m_insertScript = nullptr,
                 *m_updateStage = nullptr, *m_insertResult = nullptr, *m_deleteAction = nullptr,
                 *m_insertAction = nullptr;

public:
    // Call it as the last use of the database, before the destructor closes the connection.
    // Finalizing a null statement does nothing.
    void Finalize()
    {
        for (auto* s : m_statements)
            sqlite3_finalize(s);
        m_statements.clear();
    }
};

// Same shape as BM_LoadActions_First: staging with the clock stopped, then one writing load.
void BM_Raw_First(benchmark::State& state)
{
    CRawDb db;
    if (!db.Ok()) {
        state.SkipWithError("plain database not made");
        return;
    }
    db.PrepareAll();
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db.Stage();
        state.ResumeTiming();
        bytes += db.Load("staging", true);
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * kActions);
    db.Finalize();
}

void BM_Raw_Reload(benchmark::State& state)
{
    CRawDb db;
    if (!db.Ok()) {
        state.SkipWithError("plain database not made");
        return;
    }
    db.PrepareAll();
    db.Stage();
    // Untimed first load; it moves the bundle to "production", where the timed reloads look for
    // it.
    db.Load("staging", true);
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes += db.Load("production", false);
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * kActions);
    db.Finalize();
}

// Wall time, because waiting for the disk does not show in CPU time. First loads get one
// iteration, since each needs its own staging; reloads can repeat on unchanged data.
BENCHMARK(BM_LoadActions_First)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Raw_First)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LoadActions_Reload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Raw_Reload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Takes 3 to 100 and otherwise falls back to 5: "10" gives 10, while "2", "500" and "abc" (0 to
// atoi) all give 5.
int Repetitions()
{
    const char* v = std::getenv("QV_BENCH_REPETITIONS");
    const int n = v ? std::atoi(v) : 5;
    return n >= 3 && n <= 100 ? n : 5;
}

// Min and median of both arms and of their paired ratio.
void PrintRatio(const QvBench::CRunCollector& runs, const char* what, const char* a, const char* b, const char* target)
{
    // Either list may be empty, for instance when a filter left that arm out; the line is then not
    // printed.
    const std::vector<double>& x = runs.Get(a, "seconds");
    const std::vector<double>& y = runs.Get(b, "seconds");
    if (x.empty() || y.empty())
        return;
    const std::vector<double> r = QvBench::Ratios(x, y);
    // Seconds times 1e3 are the milliseconds shown. The target is only text beside the figures:
    // nothing compares them, and the exit code does not depend on it.
    std::printf("%s: %s min %.1f median %.1f ms, %s min %.1f median %.1f ms; paired ratio min %.3f median %.3f "
                "(%s)\n",
                what, a, QvBench::Min(x) * 1e3, QvBench::Median(x) * 1e3, b, QvBench::Min(y) * 1e3,
                QvBench::Median(y) * 1e3, QvBench::Min(r), QvBench::Median(r), target);
}

} // namespace

int main(int argc, char** argv)
{
    QvBench::CScratchRoot root("bench_load_actions");
    if (!root.Made())
        return 1;
    // This path, the machine id and the agent's folders must all be in place before
    // RunInterleaved, as the benchmarks open both databases under them.
    g_scratch = root.Path();
    root.WriteMachineId();
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(root.Folder("base", 0700) + "/"));

    // Sampled on both sides of the runs, so that a reader can tell whether other load on the
    // machine may have bent the figures.
    double before[3] = {0, 0, 0}, after[3] = {0, 0, 0};
    ::getloadavg(before, 3);
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs, Repetitions()))
        return 1;
    benchmark::Shutdown();
    PrintRatio(runs, "first load / raw peer", "BM_LoadActions_First", "BM_Raw_First", "target <= 2");
    PrintRatio(runs, "unchanged reload / first load", "BM_LoadActions_Reload", "BM_LoadActions_First", "target <= 0.1");
    PrintRatio(runs, "unchanged reload / raw peer", "BM_LoadActions_Reload", "BM_Raw_Reload", "for reference");
    ::getloadavg(after, 3);
    std::printf("load average (1, 5, 15 min): %.2f %.2f %.2f before, %.2f %.2f %.2f after\n", before[0], before[1],
                before[2], after[0], after[1], after[2]);
    return 0;
}
