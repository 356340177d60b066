// The profile, action-result, version and manifest script functions from
// real Lua chunks over a real encrypted database: their messages, the
// profile rows, the device-attribute and result rows they queue, the
// action lists, the test program's own version note and the stored manifest.
#include "engine/script/functions/tests/ScriptFunctionHost.h"
#include "engine/folders/EngineFolders.h"

#include "dataaccess/Action.h"
#include "dataaccess/Script.h"
#include "engine/RulewrightExports.h"
#include "tests/support/DatabaseFault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using QvTest::CRun;
using QvTest::U8;
using QvTest::W;
using Lines = std::vector<std::string>;

// CountValueChange takes no argument and has no object to write to, so the count sits at namespace
// scope. It carries over between uses: a test that counts must zero it first.
std::atomic<int> g_valueChanges{0};
void CountValueChange() { ++g_valueChanges; }

// Reads an expected text that belongs to the tests of the exports. The path is fixed at build time
// by QV_TEST_ENGINE_SOURCES, and a change to such a file changes what is expected here too.
std::string ProfileGolden(const std::string& name)
{
    return QvTest::ReadFileBytes(std::string(QV_TEST_ENGINE_SOURCES "/exports/tests/data/") + name);
}

// Takes over a text returned by an export: the UTF-8 copy is made before the release, and the
// pointer must not be used afterwards. A null shows as "<null>", so it cannot pass for an empty
// text.
std::string ProfileTake(const wchar_t* owned)
{
    const std::string text = owned ? U8(owned) : "<null>";
    ReleaseRulewrightText(owned);
    return text;
}

class ProfileFunctionsTest : public QvTest::CFunctionTest {
protected:
    void TearDown() override
    {
        // The hook is set through ScriptFunctions and not through the fixture, so it would outlive
        // the test that installed it and go on counting in later ones. Clearing it here also
        // covers a test that stopped at a failed ASSERT.
        ScriptFunctions::SetValueChangeHook(nullptr);
        QvTest::CFunctionTest::TearDown();
    }

    // The queued device-attribute rows of a destination, as "level|name|value|mode".
    Lines AttrRows(const std::wstring& destId)
    {
        Lines out;
        for (const auto& r : Factory().GetDeviceAttrQueueDAO()->GetDeviceAttrQueueList(0, destId))
            out.push_back(U8(r->GetLevel()) + "|" + U8(r->GetName()) + "|" + U8(r->GetValue()) + "|" +
                          std::to_string(r->GetMode()));
        // Sorting frees the comparison from the order in which the database returns rows. Expected
        // lists must therefore be written in byte order, such as "Other|old" before
        // "UserProfile|a".
        std::sort(out.begin(), out.end());
        return out;
    }
    // The current script of the host's thread, with its destination.
    void Assign(QvTest::CFunctionHost& host, const wchar_t* destId)
    {
        // The script itself does nothing of interest; running it is what gives the thread a
        // current script with this destination. The length 8 passed below is that of "return 1"
        // without its terminating zero. A failed ASSERT leaves this helper only, not the calling
        // test.
        const unsigned char code[] = "return 1";
        ASSERT_TRUE(host.thread->run(boost::make_shared<Vaultrow::CScript>(
            L"A1", 1, L"name", L"A1-s1", L"s.lua", code, 8, L"crc", L"", 0, 0, L"", destId, L"1.0", 0.0, 0, 0)));
    }
};

TEST_F(ProfileFunctionsTest, CountsAndTypesLogExactlyAndGiveNoValue)
{
    const std::string n = "ERROR [ST2 CScriptThread::";
    struct Case {
        const char* code;
        const char* results;
        Lines lines;
    };
    // select('#', f()) counts the values that f returns, so "0" proves that a refused call gave
    // back nothing at all, not even a nil.
    const Case cases[] = {
        {"return select('#', _ProfilePut('a'))", "0", {n + "ProfilePut] Invalid number of parameters"}},
        {"return select('#', _ProfileGet())", "0", {n + "ProfileGet] Invalid number of parameters"}},
        {"return select('#', _ProfileGet('a', 'b', 'c'))", "0", {n + "ProfileGet] Invalid number of parameters"}},
        {"return select('#', _DumpProfile('a', 'b'))", "0", {n + "DumpProfile] Invalid number of parameters"}},
        {"return select('#', _DumpActionResult(1))", "0", {n + "DumpActionResult] Invalid number of parameters"}},
        {"return select('#', _GetActionResults(1))", "0", {n + "GetActionResults] Invalid number of parameters"}},
        {"return select('#', _GetActionResultsTab(1))", "0",
         {n + "GetActionResultsTab] Invalid number of parameters"}},
        {"return select('#', _ClientVersion(1))", "0", {n + "ClientVersion] Invalid number of parameters"}},
        {"return select('#', _GetManifestFile(1))", "0", {n + "GetManifestFile] Invalid number of parameters"}},
        // The default is refused and then taken as the name.
        {"return _ProfileGet('k', {})", "",
         {n + "ProfileGet] value is not a string", n + "ProfileGet] name is not a string"}},
        {"return _ProfileGet(nil)", "", {n + "ProfileGet] name is not a string"}},
        {"_DumpProfile({})", "", {n + "DumpProfile] mode is not a string"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        QvTest::CFunctionHost& host = Host();
        // Called for its effect, with the result dropped: what was logged so far is passed over,
        // so that NewErrors() below can be compared with this case's lines exactly.
        NewLines();
        const CRun r = host.Run(c.code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, c.results);
        EXPECT_EQ(NewErrors(), c.lines);
        // Refused arguments belong in the log but are no failure for the host's own logger, a
        // separate list. The front() in the message is evaluated only if the check fails, when the
        // list has an element.
        EXPECT_TRUE(host.logger.m_errors.empty()) << host.logger.m_errors.front();
    }
}

TEST_F(ProfileFunctionsTest, ProfileValuesAreStoredReadAndReportedThroughTheHook)
{
    QvTest::CFunctionHost& host = Host();
    auto stored = [&](const wchar_t* key) {
        const auto entry = Factory().GetUserProfileEntryDAO()->GetUserProfileEntry(key);
        return entry ? U8(entry->GetValue().c_str()) : std::string("<none>");
    };

    // Without a file-request client nobody is told, and the value is stored all the same.
    CRun r = host.Run("_ProfilePut('k', 'first')");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(stored(L"k"), "first");

    // Installed only now, after the run without a hook. The counts checked below therefore start
    // with the two puts of the next chunk.
    ScriptFunctions::SetValueChangeHook(&CountValueChange);
    g_valueChanges = 0;
    r = host.Run("_ProfilePut('k', 'second') _ProfilePut('n', 12) "
                 "return _ProfileGet('k') .. '|' .. _ProfileGet('n', 'd') .. '|' .. _ProfileGet('missing', 'd') .. "
                 "'|' .. _ProfileGet('missing') .. '|' .. select('#', _ProfileGet('missing'))");
    ASSERT_TRUE(r.ok) << r.error;
    // In order: the later value of k; the number 12 stored as text, which wins over the default
    // 'd'; the default for a missing name; an empty string where no default was given; and 1, the
    // number of values that last form returns. A nil in its place would have made the
    // concatenation fail.
    EXPECT_EQ(r.results, "second|12|d||1");
    EXPECT_EQ(stored(L"k"), "second") << "one entry per name, the later value";
    EXPECT_EQ(Factory().GetUserProfileEntryDAO()->GetUserProfileEntries(L"k").size(), 1u);
    // Two puts and five gets ran since the reset: reading does not call the hook.
    EXPECT_EQ(g_valueChanges.load(), 2);

    // A failed pop still writes, with the default in its place.
    r = host.Run("_ProfilePut({}, 'v')");
    ASSERT_TRUE(r.ok) << r.error;
    // The value 'v' is popped first and accepted, then the table is refused as the name. The entry
    // has no name to ask for, so the whole profile is searched for an empty key.
    bool found = false;
    for (const auto& entry : Factory().GetUserProfileEntryDAO()->GetUserProfileEntries())
        if (entry->GetKey().empty())
            found = U8(entry->GetValue().c_str()) == "v";
    EXPECT_TRUE(found) << "an entry with an empty name holds v";
    EXPECT_EQ(g_valueChanges.load(), 3);
}

TEST_F(ProfileFunctionsTest, DumpProfileQueuesTheProfileForTheRunningScriptsDestination)
{
    auto profile = Factory().GetUserProfileEntryDAO();
    ASSERT_TRUE(profile->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(L"b", L"2")));
    ASSERT_TRUE(profile->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(L"a", L"1")));
    auto queue = Factory().GetDeviceAttrQueueDAO();
    // Gives a destination three older rows that differ in one point each from what an overwrite
    // removes. Only "UserProfile|old" with mode 0 matches; "kept" has mode 1 and "Other" has
    // another level, so both must survive every dump.
    auto seed = [&](const wchar_t* dest) {
        using Vaultrow::CDeviceAttrQueue;
        ASSERT_TRUE(queue->Save(boost::make_shared<CDeviceAttrQueue>(L"UserProfile", L"old", L"0", 0, dest, 0)));
        ASSERT_TRUE(queue->Save(boost::make_shared<CDeviceAttrQueue>(L"UserProfile", L"kept", L"0", 0, dest, 1)));
        ASSERT_TRUE(queue->Save(boost::make_shared<CDeviceAttrQueue>(L"Other", L"old", L"0", 0, dest, 0)));
    };
    struct Case {
        const char* code;
        const wchar_t* dest; // the running script's
        Lines rows;
    };
    // Appended rows carry mode 1 and leave the old row in place; overwriting ones carry mode 0 and
    // replace it. The word is matched with its case, so 'Append' overwrites like any other text.
    // Each case has its own destination, which keeps its rows out of the other cases' lists.
    const Case cases[] = {
        {"_DumpProfile()", L"D1", {"Other|old|0|0", "UserProfile|a|1|0", "UserProfile|b|2|0", "UserProfile|kept|0|1"}},
        {"_DumpProfile('append')", L"D2",
         {"Other|old|0|0", "UserProfile|a|1|1", "UserProfile|b|2|1", "UserProfile|kept|0|1", "UserProfile|old|0|0"}},
        {"_DumpProfile('Append')", L"D3",
         {"Other|old|0|0", "UserProfile|a|1|0", "UserProfile|b|2|0", "UserProfile|kept|0|1"}},
        {"_DumpProfile('overwrite')", L"D4",
         {"Other|old|0|0", "UserProfile|a|1|0", "UserProfile|b|2|0", "UserProfile|kept|0|1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        seed(c.dest);
        QvTest::CFunctionHost& host = Host();
        // Must come before the chunk: _DumpProfile takes the destination from the thread's current
        // script, and the chunk passed to Run does not supply one.
        Assign(host, c.dest);
        const CRun r = host.Run(c.code);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(AttrRows(c.dest), c.rows);
        EXPECT_TRUE(host.logger.m_errors.empty()) << host.logger.m_errors.front();
    }

    // Without a running script the rows carry no destination.
    ASSERT_TRUE(queue->Remove());
    QvTest::CFunctionHost& host = Host();
    const CRun r = host.Run("_DumpProfile('append')");
    ASSERT_TRUE(r.ok) << r.error;
    const auto row = queue->GetDeviceAttrQueue(L"UserProfile", L"a");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(U8(row->GetDestID().c_str()), "");
    EXPECT_EQ(row->GetMode(), 1);
}

TEST_F(ProfileFunctionsTest, DumpProfileInsertsNothingWhenTheOldRowsCannotBeRemoved)
{
    ASSERT_TRUE(Factory().GetUserProfileEntryDAO()->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(L"a", L"1")));
    auto queue = Factory().GetDeviceAttrQueueDAO();
    ASSERT_TRUE(queue->Save(boost::make_shared<Vaultrow::CDeviceAttrQueue>(L"UserProfile", L"old", L"0", 0, L"D", 0)));
    // From here on deletes from this table fail, while inserts still work. That is why the append
    // at the end of the test can succeed under the same fault.
    QvTest::RefuseDeletesFrom("device_attr_queue");
    QvTest::CFunctionHost& host = Host();
    Assign(host, L"D");
    NewLines();
    CRun r = host.Run("_DumpProfile() return 'went on'");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.results, "went on");
    // The old row alone shows both halves: it was not removed, and nothing was added. An insert in
    // spite of the failure would show as "UserProfile|a|1|0".
    EXPECT_EQ(AttrRows(L"D"), Lines{"UserProfile|old|0|0"});
    const Lines errors = NewErrors();
    // back() on an empty vector is undefined, hence the ASSERT. Only the last line is compared,
    // because the failed delete may log lines of its own before it.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "ERROR [ST2 CScriptThread::DumpProfile] failed to delete old records for overwrite mode, "
                             "won't insert the new records");
    EXPECT_TRUE(host.logger.ErrorHas("Condition: 'result'")) << "the dispatcher is told of the failure";

    // Appending needs no removal.
    r = host.Run("_DumpProfile('append')");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(AttrRows(L"D"), (Lines{"UserProfile|a|1|1", "UserProfile|old|0|0"}));
}

TEST_F(ProfileFunctionsTest, DumpActionResultQueuesEveryScriptsResultWithItsActionsStatus)
{
    QvTest::CFunctionHost& host = Host();
    auto results = Factory().GetScriptResultQueueDAO();
    CRun r = host.Run("_DumpActionResult()");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(results->GetScriptResultQueueList(0, L"D").empty()) << "no scripts, nothing saved";

    ASSERT_TRUE(Factory().GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
        L"A1", L"Inventory", L"", 1, L"a.lua", L"c", QVN::_QvnTM{}, QVN::_QvnTM{}, 1, 3, 1, 0, L"1", L"Y")));
    auto scripts = Factory().GetScriptDAO();
    const unsigned char code[] = "return 1";
    struct Seeded {
        const wchar_t* action;
        int seq, errorCode, runCount;
        const char* queued; // "endSeq actionStatus"
    };
    // With the action present, the end is its last sequence, 3, and the status follows from the
    // script: an error code gives 3, otherwise 2 for the last sequence and 1 for an earlier one.
    // Without the action row the script's own sequence, 1, serves as the end and the status is 2,
    // even though the error code is 7.
    const Seeded seeded[] = {
        {L"A1", 1, 0, 4, "3 1"},   // before the last script: more to come
        {L"A1", 2, 5, 2, "3 3"},   // failed
        {L"A1", 3, 0, 1, "3 2"},   // the last one
        {L"Gone", 1, 7, 9, "1 2"}, // its action row is missing
    };
    for (const Seeded& s : seeded)
        ASSERT_TRUE(scripts->Save(boost::make_shared<Vaultrow::CScript>(
            s.action, s.seq, L"n", std::wstring(s.action) + L"-" + std::to_wstring(s.seq), L"s.lua", code, 8, L"crc",
            L"", L"out" + std::to_wstring(s.seq), s.errorCode, s.runCount, 0, L"", L"D", L"1", QVN::_QvnTM{}, 0.0, 0,
            0)));

    r = host.Run("_DumpActionResult()");
    ASSERT_TRUE(r.ok) << r.error;
    // End sequence and action status are worked out by the dump; the script's ID, result text,
    // error code, run count and destination must arrive as they were saved.
    for (const Seeded& s : seeded) {
        SCOPED_TRACE(U8(s.action) + " " + std::to_string(s.seq));
        const auto row = results->GetScriptResultQueue(s.action, s.seq);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(std::to_string(row->GetEndSeq()) + " " + std::to_string(row->GetActionStatus()), s.queued);
        EXPECT_EQ(U8(row->GetScriptID().c_str()), U8(s.action) + "-" + std::to_string(s.seq));
        EXPECT_EQ(U8(row->GetResult().c_str()), "out" + std::to_string(s.seq));
        EXPECT_EQ(row->GetErrorCode(), s.errorCode);
        EXPECT_EQ(row->GetRunCount(), s.runCount);
        EXPECT_EQ(row->GetStatus(), 0);
        EXPECT_EQ(U8(row->GetDestID().c_str()), "D");
    }
}

TEST_F(ProfileFunctionsTest, ActionResultsAreTheTextsOfTheActionListExports)
{
    QvTest::CFunctionHost& host = Host();
    // Lua cuts a call in the middle of a return list to one value and expands only the last. The
    // results are joined without separators, so the expected "|1" with nothing after it says that
    // the tabbed form returned one value and that this value is empty.
    CRun r = host.Run("return _GetActionResults(), '|', select('#', _GetActionResultsTab()), _GetActionResultsTab()");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.results, ProfileGolden("exports_actions_empty.xml") + "|1");

    ASSERT_TRUE(Factory().GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
        L"A1", L"Caf\u00e9 <daily>", L"", 1, L"a.lua", L"c", QVN::_QvnTM{}, QVN::_QvnTM{}, 1, 3, 1, 0, L"1", L"Y")));
    r = host.Run("return _GetActionResults()");
    ASSERT_TRUE(r.ok) << r.error;
    // With a row present the expected text comes from the export itself, run on the same database.
    // The check for the escaped name that follows is needed because two equal texts could still
    // both lack the escaping.
    EXPECT_EQ(r.results, ProfileTake(GetActions()));
    EXPECT_NE(r.results.find("Caf\xC3\xA9 &lt;daily&gt;"), std::string::npos);
    r = host.Run("return _GetActionResultsTab()");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.results, ProfileTake(GetActionsTabbed()));
}

// The text counts against the script's memory cap like a string it makes:
// one that just fits is returned whole; one byte more is never built and
// raises an error naming the sizes, which a pcall catches, and the next run
// is as usual. The room left is the same in every fresh context running
// the same chunk, so a refused call tells the size that just fits.
TEST_F(ProfileFunctionsTest, ActionResultsTextCountsAgainstTheScriptsMemory)
{
    constexpr std::size_t kCap = 1u << 20;
    // The %s takes the function's name, passed to pcall uncalled. On success the chunk returns
    // just the length; on refusal the error text follows "refused: ", which the checks below take
    // apart.
    const char* probe = "local ok, x = pcall(%s) if ok then return #x end return 'refused: ', x";
    ASSERT_TRUE(Factory().GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
        L"A1", L"a", L"", 1, L"a.lua", L"c", QVN::_QvnTM{}, QVN::_QvnTM{}, 1, 3, 1, 0, L"1", L"Y")));
    // Saves the same script, A1 with sequence 1, each time, so that one row holds a result of the
    // wanted size. The size arithmetic below relies on the earlier result being replaced, not
    // added to.
    auto store = [&](std::size_t bytes, char c) {
        auto script = boost::make_shared<Vaultrow::CScript>(L"A1", 1, L"n", L"A1-1", L"s.lua",
                                                            reinterpret_cast<const unsigned char*>("x"), 1, L"crc",
                                                            L"", L"", 0, 1, 0, L"", L"D", L"1", QVN::_QvnTM{}, 0.0, 0, 0);
        script->SetResultUtf8(std::string(bytes, c));
        ASSERT_TRUE(Factory().GetScriptDAO()->Save(script));
    };
    for (const char* function : {"_GetActionResults", "_GetActionResultsTab"}) {
        SCOPED_TRACE(function);
        const ActionsTextForm form =
            std::string(function) == "_GetActionResults" ? ActionsTextForm::kXml : ActionsTextForm::kTabbed;
        char code[160];
        std::snprintf(code, sizeof code, probe, function);

        // A quarter of the cap of "<", each written "&lt;".
        store(kCap / 4, '<');
        // The full size, built outside the script and so without its cap. It is the upper bound
        // for the count in the message, which says "at least" and may stop short of the total.
        const std::size_t big = BuildActionsText(form).utf8.size();
        NewLines();
        CRun r = Host(nullptr, kCap).Run(code);
        ASSERT_TRUE(r.ok) << "caught, the run ends normally: " << r.error;
        const std::string prefix = std::string("refused: ") + function + ": the actions' results text is at least ";
        ASSERT_EQ(r.results.rfind(prefix, 0), 0u) << r.results;
        std::size_t counted = 0, room = 0;
        // Both numbers must be read, as the room found here sets the sizes for the two boundary
        // cases below. A change to the message's wording has to be matched in this format.
        ASSERT_EQ(std::sscanf(r.results.c_str() + prefix.size(), "%zu bytes, more than the %zu bytes left", &counted,
                              &room),
                  2)
            << r.results;
        EXPECT_GT(counted, room);
        EXPECT_LE(counted, big);
        EXPECT_LT(room, kCap);
        EXPECT_NE(r.results.find("of the script's memory cap of 1048576 bytes"), std::string::npos) << r.results;
        const Lines errors = NewErrors();
        ASSERT_EQ(errors.size(), 1u);
        // Nine is the length of "refused: ", which the probe put in front. The rest is the error
        // as the script caught it, and the log must hold the same words.
        EXPECT_NE(errors[0].find(r.results.substr(9)), std::string::npos) << errors[0];

        // Uncaught, it ends the run as an error; the next run is as usual.
        r = m_host->Run(std::string("return #") + function + "()");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind(std::string("EXECUTION ERROR: ") + function + ": ", 0), 0u) << r.error;
        r = m_host->Run("return 'next'");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, "next");

        // A result of plain letters, sized so the text takes the room exactly.
        store(1, 'a');
        // Measures the text around the result: a plain letter is not escaped, so each further one
        // adds a single byte. Were this 300 and the room 1000000, the next result would have 1 +
        // 1000000 - 300 = 999701 letters, and the text 299 + 999701 = 1000000 bytes.
        const std::size_t one = BuildActionsText(form).utf8.size();
        store(1 + room - one, 'a');
        // Checks that assumption of one byte per letter before the boundary is tried; if it were
        // wrong, the results below would say nothing about the limit.
        ASSERT_EQ(BuildActionsText(form).utf8.size(), room);
        r = Host(nullptr, kCap).Run(code);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, std::to_string(room)) << "just inside: the text whole";
        // The probe returned only a length. This run returns the text itself, to show that nothing
        // is cut or altered at the full size.
        r = Host(nullptr, kCap).Run(std::string("return ") + function + "()");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, BuildActionsText(form).utf8);

        // One letter more makes the text room + 1 bytes. The reported count has to exceed the room
        // and cannot exceed the text, so this is the one value it can have, and the message can be
        // compared exactly.
        store(2 + room - one, 'a');
        r = Host(nullptr, kCap).Run(code);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results.rfind(prefix + std::to_string(room + 1) + " bytes, more than the " +
                                      std::to_string(room) + " bytes left",
                                  0),
                  0u)
            << "just past: " << r.results;
    }
}

TEST_F(ProfileFunctionsTest, ClientVersionIsTheRunningProgramsProductVersion)
{
    QvTest::CFunctionHost& host = Host();
    NewLines();
    const CRun r = host.Run("return _ClientVersion()");
    ASSERT_TRUE(r.ok) << r.error;
    // The expected version comes from the build and not from a literal, so a new product version
    // needs no change here.
    EXPECT_EQ(r.results, QV_TEST_PRODUCT_VERSION);
    EXPECT_EQ(NewErrors(), Lines{});
}

TEST_F(ProfileFunctionsTest, GetManifestFileReadsOnlyTheProductionManifest)
{
    QvTest::CFunctionHost& host = Host();
    // The type is put in front so that an empty manifest reads "string:". A nil would make the
    // concatenation fail, and the run with it.
    auto read = [&] {
        const CRun r = host.Run("local m = _GetManifestFile() return type(m) .. ':' .. m");
        EXPECT_TRUE(r.ok) << r.error;
        return r.results;
    };
    EXPECT_EQ(read(), "string:");

    auto files = Factory().GetSecureFileDAO();
    // The file name is the same for every save; stage and action ID alone tell the files apart.
    auto save = [&](const char* stage, const char* action, const std::string& content) {
        auto file = boost::make_shared<Vaultrow::CSecureFile>(std::wstring(L"manifest.xml"));
        file->SetStage(W(stage));
        file->SetActionID(W(action));
        file->Write(reinterpret_cast<const unsigned char*>(content.data()), static_cast<unsigned>(content.size()),
                    nullptr);
        ASSERT_TRUE(files->Save(file));
    };
    // Two near misses: the first has the right action ID but the wrong stage, the second the right
    // stage but another action ID. A lookup that ignored either of them would return one of these
    // texts.
    save("staging", "unknown", "<staged/>");
    save("production", "A1", "<other/>");
    EXPECT_EQ(read(), "string:");

    save("production", "unknown", "<m v=\"caf\xC3\xA9\"/>");
    EXPECT_EQ(read(), "string:<m v=\"caf\xC3\xA9\"/>");
}

TEST_F(ProfileFunctionsTest, WithoutADatabaseTheFunctionsSaySoAndTheScriptGoesOn)
{
    // The base folder is a file: no database can be opened below it.
    QvTest::WriteFileBytes(Root() + "/notafolder", "x");
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(Root() + "/notafolder/"));
    QvTest::CFunctionHost& host = Host();
    NewLines();
    // In the result "d|11" the d is the default, given because the lookup failed, and each 1
    // counts the single value returned by the action list and by the manifest function.
    const CRun r = host.Run(
        "_ProfilePut('k', 'v') local g = _ProfileGet('k', 'd') _DumpProfile() _DumpActionResult() "
        "return g, '|', select('#', _GetActionResults()), select('#', _GetManifestFile())");
    EXPECT_TRUE(r.ok) << r.error;
    // The action list and the manifest are empty texts.
    EXPECT_EQ(r.results, "d|11");
    // Joined into one text because the failures are searched for as fragments: their order does
    // not matter, and further lines between them do no harm.
    std::string errors;
    for (const std::string& line : NewErrors())
        errors += line + "\n";
    // Each call left its failure in the log: nothing claimed success silently.
    for (const char* failure :
         {"ERROR Save() DESC: CPPSQLITE_ERROR[1000]: Database not open", "ERROR GetUserProfileEntry() DESC:",
          "ERROR GetUserProfileEntries() DESC:",
          "ERROR [ST2 CScriptThread::DumpProfile] failed to delete old records for overwrite mode",
          "ERROR GetScripts() DESC:", "ERROR GetActions() DESC:", "ERROR SecureFileExists() DESC:"})
        EXPECT_NE(errors.find(failure), std::string::npos) << failure << "\n" << errors;
}

} // namespace
