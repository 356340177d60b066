#pragma once
// Shared by the client tests: a machine root with a log folder, a trusted
// test CA for HTTPS, direct connections, and a recorder for the caller's
// callback (a plain C function, as the flat interface wants).
#include "transfers/tests/HaulTestSupport.h"

#include "tests/support/HttpTestFixture.h"
#include "tests/support/ManagementServer.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HaulTest {

inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

inline bool WaitUntil(const std::function<bool()>& done, int seconds = 20)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What the caller's callback saw.
struct CCallbackRecord {
    int id;
    int status;
    std::wstring stagedName;
    std::thread::id thread;
};

class CCallbackRecorder {
public:
    static CCallbackRecorder& Instance()
    {
        static CCallbackRecorder recorder;
        return recorder;
    }
    static int Callback(int id, int status, const wchar_t* stagedName)
    {
        CCallbackRecorder& self = Instance();
        std::lock_guard<std::mutex> lock(self.m_lock);
        self.m_records.push_back({id, status, stagedName ? stagedName : L"", std::this_thread::get_id()});
        self.m_cond.notify_all();
        return 1;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_records.clear();
    }
    std::vector<CCallbackRecord> Records()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_records;
    }
    bool WaitFor(size_t count, int seconds = 20)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_records.size() >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<CCallbackRecord> m_records;
};

// A logged machine root that trusts a test CA and connects directly.
class CClientTest : public CLoggedTest {
protected:
    void SetUp() override
    {
        CLoggedTest::SetUp();
        m_ca = QvTest::UseTestHttpEnvironment(Root());
        m_served = Root() + "/srv";
        std::filesystem::create_directories(m_served);
        CCallbackRecorder::Instance().Clear();
    }
    void TearDown() override
    {
        QvTest::ResetHttpEnvironment();
        CLoggedTest::TearDown();
    }

    // A management server over HTTP, or HTTPS with a leaf of the test CA.
    std::unique_ptr<QvTest::CManagementServer> Server(bool https)
    {
        if (https)
            return std::make_unique<QvTest::CManagementServer>(
                m_served, QvTest::MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1"));
        return std::make_unique<QvTest::CManagementServer>(m_served);
    }

    // A file of the served folder.
    void Serve(const std::string& name, const std::string& bytes)
    {
        const std::filesystem::path path = std::filesystem::path(m_served) / name;
        std::filesystem::create_directories(path.parent_path());
        QvTest::WriteFileBytes(path.string(), bytes);
    }

    QvTest::CPemPair m_ca;
    std::string m_served;
};

} // namespace HaulTest
