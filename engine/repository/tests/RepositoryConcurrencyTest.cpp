// The settings repository across threads: callbacks run outside the lock,
// compound operations write once, and mixed use stays race-free.
#include "engine/repository/tests/RepositoryTestSupport.h"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace RepositoryTest;

namespace {

// A callback that needs another thread's read: it would wait for ever if
// callbacks ran under the repository lock.
struct CCrossThreadRead {
    // The callback is a plain function pointer that receives just three strings, so the repository
    // it works on has to reach it through a static. Callback dereferences the pointer without a
    // null check, so a test sets it before the first change.
    static CRepository2*& Repo()
    {
        static CRepository2* repo = nullptr;
        return repo;
    }
    static std::string& Seen()
    {
        static std::string seen;
        return seen;
    }
    static void Callback(const wchar_t*, const wchar_t*, const wchar_t*)
    {
        // std::launch::async forces a second thread. Under the default policy the read could be
        // deferred: wait_for would then report neither ready nor a hang, and the test would prove
        // nothing about the lock.
        auto read = std::async(std::launch::async, [] { return Take(Repo()->GetValue(L"P", L"x")); });
        // The limit only turns a hang into a failure.
        if (read.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
            Seen() = read.get();
        else
            Seen() = "<deadlock>";
        // A call back into the repository on the same thread works too.
        Seen() += "/" + Take(Repo()->GetValue(L"P", L"x"));
    }
};

TEST_F(CRepositoryTest, CallbackWaitingForAnotherThreadsReadReturns)
{
    CCrossThreadRead::Repo() = &Repo();
    Repo().SetOnChangeCallback(&CCrossThreadRead::Callback);
    Repo().SetValue(L"P", L"x", L"1");
    // The part before the slash was read by the other thread, the part after it by the callback's
    // own thread. Both are 1, so the new value is already visible when the callback starts.
    EXPECT_EQ("1/1", CCrossThreadRead::Seen());
}

// The callback runs after the save: the file already holds the new value.
struct CFileAtCallback {
    static std::string& File()
    {
        static std::string file;
        return file;
    }
    static std::vector<std::string>& Seen()
    {
        static std::vector<std::string> seen;
        return seen;
    }
    // Looks for name and value as neighbouring attributes in the saved text, for example name="k0"
    // value="changed". The value is not escaped here, so the check suits values without XML
    // special characters.
    static void Callback(const wchar_t*, const wchar_t* name, const wchar_t* value)
    {
        const bool saved = FileText(File()).find("name=\"" + U8(name) + "\" value=\"" + U8(value) + "\"") !=
                           std::string::npos;
        Seen().push_back(U8(name) + (saved ? " saved" : " not saved"));
    }
};

TEST_F(CRepositoryTest, SetPolicyOfManyValuesWritesOnceAndCallsBackForEach)
{
    constexpr int kValues = 20;
    // The repository is handed raw pointers while the entries stay owned here. Growing this vector
    // moves the unique_ptrs but not the entries, so pointers already collected stay valid.
    std::vector<std::unique_ptr<PolicyEntry>> owned;
    std::vector<PolicyEntry*> entries;
    for (int i = 0; i < kValues; ++i) {
        owned.push_back(std::make_unique<PolicyEntry>(i % 2 ? L"Even" : L"Odd", L"k" + std::to_wstring(i),
                                                       std::to_wstring(i)));
        entries.push_back(owned.back().get());
    }
    // A null entry is expected to be passed over: it adds no change and does not stop the entry
    // after it. That one, Odd/k0, is a new item, because i = 0 went to Even, so 20 + 1 = 21
    // changes are expected.
    entries.push_back(nullptr);
    owned.push_back(std::make_unique<PolicyEntry>(L"Odd", L"k0", L"last wins"));
    entries.push_back(owned.back().get());
    // A policy from before the list, which has to disappear since the list replaces the whole
    // Policy level. Its removal brings no callback, or the count below would exceed 21. Calling
    // Changes() empties the record so that this set-up is not counted.
    Repo().SetPolicy(L"Stale", L"s", 1, true, false);
    Changes();

    CWriteCounter writes(Base(), "Repository.xml");
    Repo().SetPolicy(entries);
    EXPECT_EQ(1, writes.Writes());
    const auto changes = Changes();
    // An assertion that ends the test, because the loop below indexes the changes and would run
    // past the end of a shorter list.
    ASSERT_EQ(static_cast<std::size_t>(kValues + 1), changes.size());
    for (int i = 0; i < kValues; ++i)
        EXPECT_EQ((CChangeRecord::Change{i % 2 ? "Policy/Even" : "Policy/Odd", "k" + std::to_string(i), std::to_string(i)}),
                  changes[i]);
    EXPECT_EQ("last wins", Value(L"Policy/Odd", L"k0"));
    EXPECT_EQ("<null>", Value(L"Policy/Stale", L"s"));
    const std::string file = FileText(File());
    EXPECT_NE(std::string::npos, file.find("name=\"k19\" value=\"19\" persist=\"1\" readonly=\"0\""));
    EXPECT_EQ(std::string::npos, file.find("Stale"));

    CFileAtCallback::File() = File();
    CFileAtCallback::Seen().clear();
    Repo().SetOnChangeCallback(&CFileAtCallback::Callback);
    // The list stored k0 as persistent and writable, so this change saves the file before the
    // callback looks into it. A non-persistent item would not be written and would be seen as "not
    // saved".
    Repo().SetValue(L"Policy/Odd", L"k0", L"changed");
    EXPECT_EQ((std::vector<std::string>{"k0 saved"}), CFileAtCallback::Seen());
}

// SetPolicy of a list gives the tree, the changes and the callbacks of
// storing the entries one by one.
TEST_F(CRepositoryTest, SetPolicyOfAListEqualsStoringOneByOne)
{
    using Entry = std::array<const wchar_t*, 3>;
    // P1/a comes three times: new, unchanged, then changed, which makes two changes. Below Policy,
    // "a/b" and "a\b" name the same level, so k goes from v to w. The last entry holds a control
    // character and takes part only when count is 11.
    const std::vector<Entry> list = {
        {L"P1", L"a", L"1"},        {L"P2", L"a", L"x<&>\"'y"}, {L"P1", L"b", L"2"},   {L"", L"top", L"t"},
        {L"P1", L"a", L"1"},        {L"P1", L"a", L"changed"},   {L"a/b", L"k", L"v"},  {L"a\\b", L"k", L"w"},
        {L"P2", L"", L"unnamed"},   {L"//", L"k", L""},          {L"P3", L"c", L"ctl\x01"},
    };
    struct Case {
        const char* what;
        std::size_t count;
        // The third case's file has two Policy levels, the second with its own P1/a, so the
        // comparison also covers how both ways treat a repeated level.
        const char* before; // plain file restored first, or null
    } cases[] = {
        {"plain entries", 10, nullptr},
        {"a value XML cannot hold", 11, nullptr},
        {"a second Policy level",
         10,
         "<Repository><level name=\"Policy\"><data name=\"old\" value=\"1\" persist=\"1\" readonly=\"0\"/></level>"
         "<level name=\"G\"/><level name=\"Policy\"><level name=\"P1\"><data name=\"a\" value=\"0\" persist=\"0\" "
         "readonly=\"0\"/></level></level></Repository>"},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<PolicyEntry>> owned;
        std::vector<PolicyEntry*> entries;
        for (std::size_t i = 0; i < c.count; ++i) {
            owned.push_back(std::make_unique<PolicyEntry>(list[i][0], list[i][1], list[i][2]));
            entries.push_back(owned.back().get());
        }
        CRepository2 oneByOne;
        oneByOne.SetAgentFolders(EngineAgentFolders);
        oneByOne.SetOnChangeCallback(&CChangeRecord::Callback);
        Text path = L"before.xml";
        if (c.before) {
            QvTest::WriteFileBytes(Base() + "/before.xml", c.before);
            ASSERT_TRUE(Repo().Restore(path)) << c.what;
            ASSERT_TRUE(oneByOne.Restore(path)) << c.what;
        }
        Repo().SetValue(L"Other", L"o", L"1");
        oneByOne.SetValue(L"Other", L"o", L"1");
        Changes();

        // The reference sequence: drop the Policy level, then store the entries in list order as
        // persistent and writable.
        oneByOne.DeleteLevel(L"Policy", 0);
        for (PolicyEntry* e : entries)
            oneByOne.SetPolicy(e->m_policy, e->m_name, e->m_value, true, false);
        // Must be taken before the list is stored. Both repositories report to the same record, so
        // the two sets of changes would otherwise run together.
        const auto expected = Changes();
        Repo().SetPolicy(entries);
        EXPECT_EQ(expected, Changes()) << c.what;
        Text a, b;
        oneByOne.SerializeToString(a);
        Repo().SerializeToString(b);
        EXPECT_EQ(U8(a), U8(b)) << c.what;
        EXPECT_EQ(oneByOne.Serialize(), Repo().Serialize()) << c.what;
        Repo().Clear();
    }
}

TEST_F(CRepositoryTest, EightThreadsMixingSetGetDeleteAndSave)
{
    // Each round saves the file (a synced write under the lock): the
    // rounds are what mixes every operation with the others, not a load.
    constexpr int kThreads = 8, kRounds = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads start; the
        // other variables outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            const std::wstring own = L"T" + std::to_wstring(t) + L"/Sub";
            for (int i = 0; i < kRounds; ++i) {
                Repo().SetValue(own.c_str(), L"v", std::to_wstring(i).c_str());
                // No other thread touches this level, so the value just written must come back
                // whatever the others do meanwhile.
                if (Take(Repo().GetValue(own.c_str(), L"v")) != std::to_string(i))
                    ++wrong;
                Repo().SetValue(L"Shared", (L"p" + std::to_wstring(i % 5)).c_str(), std::to_wstring(t).c_str(), 1, 0);
                // Reading, adding and storing have to happen as one step. If two threads could
                // read the same number, increments would be lost and the total would fall short of
                // 8 * 50 = 400.
                Repo().IncrementValue(L"Shared", L"count");
                switch (i % 5) {
                case 0: Repo().DeleteValue(own.c_str(), L"v"); break;
                case 1: Repo().Serialize(); break;
                case 2: Repo().DeleteLevelByAttr(L"ActionID", L"none"); break;
                case 3: Repo().OnChangeStartCallback(own.c_str(), L"v", [](const wchar_t*, const wchar_t*, const wchar_t*) {}); break;
                default: Repo().SetOnChangeNotifyInternal(own.c_str(), L"v", L"@script"); break;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(std::to_string(kThreads * kRounds), Value(L"Shared", L"count"));
    // Every own value and every increment changed something; the shared values only some times.
    EXPECT_LE(static_cast<std::size_t>(kThreads * kRounds * 2), Changes().size());
    CRepository2 restarted;
    restarted.SetAgentFolders(EngineAgentFolders);
    Text path = L"Repository.xml";
    ASSERT_TRUE(restarted.Restore(path));
    // Which thread wrote p4 last is left to chance, so the test asks for its presence and not for
    // a value.
    EXPECT_NE("<null>", Take(restarted.GetValue(L"Shared", L"p4")));
}

// Set-up, Clear and Restore take the lock too: run beside other threads'
// operations they neither race nor tear the tree (ThreadSanitizer and
// AddressSanitizer are the judges).
TEST_F(CRepositoryTest, ClearRestoreAndSetUpRunBesideOtherThreads)
{
    std::atomic<bool> stop{false};
    std::thread user([&] {
        for (int i = 0; !stop; ++i) {
            Repo().SetValue(L"U/V", L"x", std::to_wstring(i).c_str(), 1, 0);
            Take(Repo().GetValue(L"U/V", L"x"));
            // This form writes below the working path, which the main thread keeps switching
            // between W and null.
            Repo().SetValue(L"w", std::to_wstring(i).c_str());
        }
    });
    for (int i = 0; i < 200; ++i) {
        Text path = i % 2 ? L"Repository.xml" : L"missing.xml";
        // The result is ignored on purpose: even rounds name a missing file, and in odd rounds the
        // file's presence depends on what the other thread has saved.
        Repo().Restore(path);
        Repo().Clear();
        Repo().SetWorkingPath(i % 2 ? L"W" : nullptr);
        Repo().SetPersistAll(i % 3 == 0);
        Repo().SetSerializePath(i % 5 ? L"Repository.xml" : L"");
        Repo().SetOnChangeCallback(i % 2 ? &CChangeRecord::Callback : nullptr);
    }
    // The flag has to be set before join, or the loop would not end. After the join no other
    // writer is left, so the last value can be checked exactly.
    stop = true;
    user.join();
    Repo().SetValue(L"U/V", L"x", L"last");
    EXPECT_EQ("last", Value(L"U/V", L"x"));
}

} // namespace
