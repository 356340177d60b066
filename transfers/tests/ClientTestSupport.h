#pragma once
// Shared by the client tests: a machine root with a log folder, a trusted
// test CA for HTTPS, direct connections, and a recorder for the caller's
// callback (a plain C function, as the flat interface wants).
#include "transfers/HAULProperties.h"
#include "transfers/HaulmasterExports.h"
#include "transfers/client/TransferClient.h"
#include "transfers/tests/HaulTestSupport.h"

#include "platform/text/Utf.h"
#include "tests/support/HttpTestFixture.h"
#include "tests/support/ManagementServer.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace HaulTest {

inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A bound for a slow machine (ThreadSanitizer on two loaded cores), not a
// measure: only a failing wait takes that long.
inline bool WaitUntil(const std::function<bool()>& done, int seconds = 60)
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
        HaulTest::UseAgentFolders(Root() + "/base/");
        m_served = Root() + "/srv";
        std::filesystem::create_directories(m_served);
        CCallbackRecorder::Instance().Clear();
    }
    void TearDown() override
    {
        QvTest::ResetHttpEnvironment();
        HaulTest::UseAgentFolders(std::string());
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

// A client root whose manifests live below "<root>/data": the staging
// folder (not made) and the current manifest's path in "data/Cfg".
class CManifestClientTest : public CClientTest {
protected:
    void SetUp() override
    {
        CClientTest::SetUp();
        CHAULProperties::Instance().SetGlobalDataDir(W(Root() + "/data/"));
        CHAULProperties::Instance().SetFileMediaType(0);
        m_staging = Root() + "/data/Staging/";
        m_manifest = Root() + "/data/Cfg/manifest.xml";
        std::filesystem::create_directories(Root() + "/data/Cfg");
    }
    void TearDown() override
    {
        CHAULProperties::Instance().SetFileMediaType(1);
        CHAULProperties::Instance().SetGlobalDataDir(L"");
        CClientTest::TearDown();
    }

    // A synchronous HTTP client with the staging folder and `context` set.
    std::unique_ptr<CTransferClient> SyncClient(const wchar_t* context = L"crc=%CRC%")
    {
        auto client = std::make_unique<CTransferClient>(0);
        client->SetSyncFlag(1);
        client->SetJobType(HTTP_JOB);
        client->SetStagingDir(W(m_staging).c_str());
        client->SetRequestContext(context, 0);
        return client;
    }

    std::string m_staging, m_manifest;
};

// A client of its own whose staging folder "data/Staging/" (root's only, as
// a merge wants it) and production tree "prod/" (target "bin") are made,
// with the current manifest in "prod/" and the new one staged.
class CStagedClientTest : public CClientTest {
protected:
    void SetUp() override
    {
        CClientTest::SetUp();
        m_owned = std::make_unique<CTransferClient>(0);
        m_client = m_owned.get();
        CHAULProperties::Instance().SetGlobalDataDir(Platform::Utf8ToWide(Root() + "/data/"));
        CHAULProperties::Instance().SetFileMediaType(0); // manifests and files on disk
        m_stage = Root() + "/data/Staging/";
        m_prod = Root() + "/prod/";
        std::filesystem::create_directories(m_stage);
        std::filesystem::create_directories(m_prod + "bin");
        ::chmod(m_stage.c_str(), 0700);
        m_client->SetUpdateFiles(Platform::Utf8ToWide(m_stage), Platform::Utf8ToWide(m_prod + "Manifest.xml"),
                                 Platform::Utf8ToWide(m_stage + "NewManifest.xml"));
        ASSERT_TRUE(m_client->SetTargetDir(L"bin", Platform::Utf8ToWide(m_prod + "bin").c_str()));
    }
    void TearDown() override
    {
        CHAULProperties::Instance().SetFileMediaType(1);
        m_owned.reset();
        CClientTest::TearDown();
    }

    std::string m_stage, m_prod;
    // Made after the logging set-up, so its lines are captured.
    std::unique_ptr<CTransferClient> m_owned;
    CTransferClient* m_client = nullptr;
};

} // namespace HaulTest
