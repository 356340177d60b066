#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"
#include "utilities/ProcessNotification.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace UTILS;
using namespace std::chrono_literals;

namespace {

// A copy of sleep under a name no other process on the machine has.
class CUniqueProgram {
public:
    CUniqueProgram() : m_name("qvpn" + std::to_string(::getpid()))
    {
        const std::string src = std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
        std::filesystem::copy_file(src, m_dir / m_name);
        std::filesystem::permissions(m_dir / m_name, std::filesystem::perms::owner_all);
    }
    std::wstring Name() const { return Platform::Utf8ToWide(m_name); }

    // Starts `count` copies that live for `seconds`.
    std::vector<pid_t> Start(int count, const char* seconds)
    {
        std::vector<pid_t> pids;
        const std::string path = m_dir / m_name;
        for (int i = 0; i < count; ++i) {
            const char* argv[] = {m_name.c_str(), seconds, nullptr};
            pid_t pid;
            if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0)
                pids.push_back(pid);
        }
        return pids;
    }
    static void Reap(const std::vector<pid_t>& pids)
    {
        for (pid_t p : pids)
            ::waitpid(p, nullptr, 0);
    }

private:
    QvTest::CTempDir m_dir;
    std::string m_name;
};

// Names taken in the callbacks, as a subscriber does.
struct CNames {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::wstring> created, deleted;

    void Add(std::vector<std::wstring>& to, const std::wstring& name)
    {
        std::lock_guard<std::mutex> l(m);
        to.push_back(name);
        cv.notify_all();
    }
    std::size_t CountOf(const std::vector<std::wstring>& in, const std::wstring& name)
    {
        return static_cast<std::size_t>(std::count(in.begin(), in.end(), name));
    }
    bool WaitFor(const std::wstring& name, std::size_t starts, std::size_t stops, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] { return CountOf(created, name) >= starts && CountOf(deleted, name) >= stops; });
    }
};

class CFastProcessNotification : public CProcessNotificationImpl {
public:
    explicit CFastProcessNotification(std::size_t maxQueued) : CProcessNotificationImpl(100ms, maxQueued) { Start(); }
    ~CFastProcessNotification() override { Cancel(); }
};

} // namespace

TEST(ProcessNotification, FiveChildrenGiveFiveStartAndFiveStopNames)
{
    CUniqueProgram program;
    CNames names;
    IProcessNotification* n = IProcessNotification::Create();
    EXPECT_EQ(IProcessNotification::Create(), n);
    ASSERT_TRUE(n->RegisterCreateNotify([&] { names.Add(names.created, n->GetCreatedProcessName()); }, L"ProcMgr"));
    ASSERT_TRUE(n->RegisterDeleteNotify([&] { names.Add(names.deleted, n->GetDeletedProcessName()); }, L"ProcMgr"));
    // Let the first scan record what runs now.
    std::this_thread::sleep_for(1200ms);

    const std::vector<pid_t> pids = program.Start(5, "1.5");
    ASSERT_EQ(pids.size(), 5u);
    CUniqueProgram::Reap(pids);
    EXPECT_TRUE(names.WaitFor(program.Name(), 5, 5, 10s));
    n->UnregisterCreateNotify(L"ProcMgr");
    n->UnregisterDeleteNotify(L"ProcMgr");
    std::lock_guard<std::mutex> l(names.m);
    EXPECT_EQ(names.CountOf(names.created, program.Name()), 5u);
    EXPECT_EQ(names.CountOf(names.deleted, program.Name()), 5u);
}

TEST(ProcessNotification, NamesQueueOnlyWhileSubscribedAndStayBounded)
{
    CUniqueProgram program;
    CFastProcessNotification n(3);
    std::this_thread::sleep_for(300ms);

    // Started and ended while nobody subscribed: not handed to a later subscriber.
    std::vector<pid_t> pids = program.Start(2, "0.4");
    CUniqueProgram::Reap(pids);
    std::this_thread::sleep_for(400ms);
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    ASSERT_TRUE(n.RegisterCreateNotify(
        [&] {
            std::lock_guard<std::mutex> l(m);
            ++calls;
            cv.notify_all();
        },
        L"ProcMgr"));
    std::this_thread::sleep_for(350ms);
    for (QVN::basic_stringex<wchar_t> s = n.GetCreatedProcessName(); !s.empty(); s = n.GetCreatedProcessName())
        EXPECT_NE(s, program.Name());

    // A subscriber that never takes its names: the queue keeps the newest three.
    int before;
    {
        std::lock_guard<std::mutex> l(m);
        before = calls;
    }
    pids = program.Start(5, "0.3");
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return calls >= before + 5; }));
    }
    CUniqueProgram::Reap(pids);
    std::vector<std::wstring> queued;
    for (QVN::basic_stringex<wchar_t> s = n.GetCreatedProcessName(); !s.empty(); s = n.GetCreatedProcessName())
        queued.push_back(s);
    EXPECT_EQ(queued.size(), 3u);
    n.UnregisterCreateNotify(L"ProcMgr");
    EXPECT_EQ(n.GetCreatedProcessName(), L"");
    EXPECT_EQ(n.GetDeletedProcessName(), L"") << "nobody subscribed to ended processes";
}
