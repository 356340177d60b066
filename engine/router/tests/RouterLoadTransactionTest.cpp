// A load of stored action documents is one transaction: one commit, and a
// process killed part-way leaves the tables as they were before the load,
// never part of the new set.
#include "engine/tests/RouterTestSupport.h"
#include "engine/folders/EngineFolders.h"

#include "tests/support/RunSelf.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <set>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace RouterTest;
using Rows = std::vector<std::string>;

constexpr char kKillChild[] = "QV_ROUTER_LOAD_KILL";
constexpr int kActions = 40;

std::string Id(int a) { return "act-" + std::to_string(a); }
std::string ScriptName(int a, int s) { return "a" + std::to_string(a) + "_" + std::to_string(s) + ".lua"; }

// The commits of every connection: an auto extension hooks each new one,
// and the ones the pool holds are hooked by taking more than a load uses
// at once.
class CCommitCounter {
public:
    CCommitCounter()
    {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Hook));
        std::vector<boost::intrusive_ptr<CppSQLite3DB>> held;
        for (int i = 0; i < 6; ++i)
            held.push_back(CSQLiteDBUtil::GetSystemDatabase(nullptr, true));
        for (const auto& db : held)
            sqlite3_commit_hook(CSQLiteDBUtil::Handle(db), &OnCommit, nullptr);
    }
    ~CCommitCounter()
    {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Hook));
        std::vector<boost::intrusive_ptr<CppSQLite3DB>> held;
        for (int i = 0; i < 6; ++i)
            held.push_back(CSQLiteDBUtil::GetSystemDatabase(nullptr, true));
        for (const auto& db : held)
            sqlite3_commit_hook(CSQLiteDBUtil::Handle(db), nullptr, nullptr);
    }
    CCommitCounter(const CCommitCounter&) = delete;
    CCommitCounter& operator=(const CCommitCounter&) = delete;

    int Commits() const { return s_commits.load(); }

private:
    static int OnCommit(void*)
    {
        ++s_commits;
        return 0;
    }
    static int Hook(sqlite3* db, const char**, const void*)
    {
        sqlite3_commit_hook(db, &OnCommit, nullptr);
        return SQLITE_OK;
    }
    static std::atomic<int> s_commits;
};
std::atomic<int> CCommitCounter::s_commits{0};

class RouterLoadTransactionTest : public CRouterTest {
protected:
    // Every action of the bundle with two scripts, in version `v` ("v1",
    // "v2"): the documents' frequency and the scripts' code tell them apart.
    static void StageBundle(const std::string& v)
    {
        for (int a = 0; a < kActions; ++a) {
            ASSERT_TRUE(StoreAction(
                "doc" + std::to_string(a) + ".xml", Id(a),
                SimpleAction(Id(a), {ScriptName(a, 1), ScriptName(a, 2)}, v == "v1" ? "0 3 * * *" : "0 4 * * *")));
            for (int s = 1; s <= 2; ++s)
                ASSERT_TRUE(StoreScript(ScriptName(a, s), Id(a), "return '" + v + "'"));
        }
    }
    // Which version every action and script row is of: "v1", "v2" or "mixed".
    static std::string LoadedVersion()
    {
        std::set<std::string> seen;
        for (int a = 0; a < kActions; ++a) {
            const auto action = Action(Id(a));
            seen.insert(!action ? "none" : action->GetFrequency() == L"0 3 * * *" ? "v1" : "v2");
            for (int s = 1; s <= 2; ++s) {
                const auto script = Script(Id(a), s);
                const std::string code = script ? ScriptRow(*script) : "none";
                seen.insert(code.find("return 'v1'") != std::string::npos   ? "v1"
                            : code.find("return 'v2'") != std::string::npos ? "v2"
                                                                            : "none");
            }
        }
        return seen.size() == 1 ? *seen.begin() : "mixed";
    }
};

TEST_F(RouterLoadTransactionTest, ALoadCommitsOnce)
{
    // A good document, one whose script is missing (its result row) and a
    // broken one (its failure row and its move to "prod_error").
    ASSERT_TRUE(StoreAction("a.xml", "A", SimpleAction("A", {"a.lua"})));
    ASSERT_TRUE(StoreScript("a.lua", "A", "print(1)"));
    ASSERT_TRUE(StoreAction("b.xml", "B", SimpleAction("B", {"gone.lua"})));
    ASSERT_TRUE(StoreAction("c.xml", "C", "<Action>"));
    ASSERT_TRUE(StoreScript("orphan.lua", "D", "print(4)"));

    CCommitCounter counter;
    const int before = counter.Commits();
    EXPECT_EQ(Router().LoadActions(L"staging"), -1002);
    EXPECT_EQ(counter.Commits() - before, 1);

    EXPECT_EQ(StageOf("a.xml", "A"), "production");
    EXPECT_EQ(StageOf("c.xml", "C"), "prod_error");
    EXPECT_EQ(StageOf("orphan.lua", "D"), "production");
    EXPECT_TRUE(Action("A"));
    EXPECT_TRUE(Action("B"));

    // A reload: one commit at most as well.
    const int reloaded = counter.Commits();
    EXPECT_EQ(Router().LoadActions(L"production"), 0);
    EXPECT_LE(counter.Commits() - reloaded, 1);
}

// The child: loads the staged bundle of the parent's database and kills
// itself with SIGKILL at the n-th document (its schedule is worked out
// after its scripts are written), or, with 0, once the load has returned.
TEST(RouterLoadKillChild, LoadsUntilKilled)
{
    const char* spec = std::getenv(kKillChild);
    if (!spec)
        GTEST_SKIP() << "runs as the child of RouterLoadTransactionTest.AKilledLoadLeavesOneWholeSet";
    const std::string text = spec;
    const std::string root = text.substr(0, text.find('|'));
    const int killAt = std::atoi(text.c_str() + text.find('|') + 1);
    ::setenv("QUORVANE_ROOT", root.c_str(), 1);
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(root + "/base/"));

    CRouter router;
    router.SetLocalClock([] { return FixedNow(); });
    int documents = 0;
    router.SetCronEval(
        [&](const std::wstring& entry, bool immediate, unsigned& plus, unsigned* next, std::int64_t now) {
            if (++documents == killAt)
                ::kill(::getpid(), SIGKILL);
            processCrontabEntryAt(entry, immediate, plus, next, now);
        });
    router.LoadActions(L"staging");
    ::kill(::getpid(), SIGKILL);
}

TEST_F(RouterLoadTransactionTest, AKilledLoadLeavesOneWholeSet)
{
    StageBundle("v1");
    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    ASSERT_EQ(LoadedVersion(), "v1");
    const Rows oldActions = ActionRows();
    const Rows oldScripts = ScriptRows();
    StageBundle("v2");
    const Rows staged = FileRows();

    struct Case {
        const char* what;
        int killAt;
        const char* expected;
    };
    // The last case changes the tables: it comes last.
    const Case cases[] = {
        {"at the first document", 1, "v1"},
        {"half-way", kActions / 2, "v1"},
        {"at the last document", kActions, "v1"},
        {"after the load returned", 0, "v2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int status = QvTest::RunSelf("RouterLoadKillChild.LoadsUntilKilled",
                                           std::string(kKillChild) + "=" + Root() + "|" + std::to_string(c.killAt),
                                           Root() + "/child.txt", {}, 120);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << "\n"
                                                                        << QvTest::ReadFileBytes(Root() + "/child.txt");
        EXPECT_EQ(LoadedVersion(), c.expected);
        if (std::string(c.expected) == "v1") {
            EXPECT_EQ(ActionRows(), oldActions);
            EXPECT_EQ(ScriptRows(), oldScripts);
            EXPECT_EQ(FileRows(), staged) << "the new bundle waits, whole, for its next load";
        }
    }
    for (const std::string& row : FileRows())
        EXPECT_EQ(row.find("staging"), std::string::npos) << row;
}

} // namespace
