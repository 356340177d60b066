// The manifest check end to end: the real file request manager, scheduled
// against the reference server over HTTPS, stages every file of the bundle
// with its digest, takes the ids handed out, and is in sync (52) once the
// update is in place; and the check's refusals.
#include "tools/refserver/tests/RefTestSupport.h"
#include "tools/refserver/src/Text.h"

#include "transfers/HAULUtils.h"
#include "transfers/HaulmasterApi.h"
#include "transfers/HaulmasterExports.h"
#include "transfers/UpdateFile.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/ISecureFileDAO.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"

#include <set>

#include <filesystem>
#include <map>
#include <mutex>

namespace {

using RefTest::W;
namespace fs = std::filesystem;

// The manifest check's context template, placeholders and all, as the agent stores it.
const wchar_t kCheckTemplate[] =
    L"<Request><Context Version=\"1.0\"><DeviceID>%DeviceID%</DeviceID><UserID>%UserID%</UserID>"
    L"<LastAuthZentroUser>%LastAuthZentroUser%</LastAuthZentroUser>"
    L"<LastLoggedOnUser>%LastLoggedOnUser%</LastLoggedOnUser>"
    L"<ComputerDomain>%ComputerDomain%</ComputerDomain><ComputerName>%ComputerName%</ComputerName>"
    L"<Crc>%CRC%</Crc><CustomerID>%CUSTOMER_ID%</CustomerID><HardwareID>%HardwareID%</HardwareID>"
    L"<PlatformID>1</PlatformID><DataCrc>%DataCrc%</DataCrc><Type>MANIFEST_FILE_CRC</Type></Context></Request>";

std::string Sha1(const std::string& bytes)
{
    return Platform::WideToUtf8(CHAULUtils::calculateCRC(bytes.data(), bytes.size()));
}

// What a staged file holds: scripts and documents are kept encrypted.
std::string Decrypted(const std::string& path)
{
    std::string bytes;
    EXPECT_TRUE(CDiskFile::ReadContent(W(path), bytes)) << path;
    return bytes;
}

bool SameDigest(const std::string& a, const std::string& b) { return QvRef::EqualNoCase(a, b); }

class CheckTest : public RefTest::CRefTest {
protected:
    void SetUp() override
    {
        CRefTest::SetUp();
        m_data = Root() + "/data/";
        m_staging = m_data + "Staging/";
        m_policies = m_data + "Policies/";
        m_manifest = m_data + "Cfg/manifest.xml";
        fs::create_directories(m_data + "Cfg");
        QvTest::WriteFileBytes(m_manifest, "<Manifest Version=\"2\"><Files/></Manifest>");
        Put("actions/inventory.xml", "<Action version=\"3\"><actionParameters><parameter name=\"ID\">A1</parameter>"
                                     "<parameter name=\"Frequency\">0 3 * * *</parameter></actionParameters>"
                                     "<scripts><script fileName=\"inv.lua\"/><script fileName=\"common.lua\"/>"
                                     "</scripts></Action>");
        Put("actions/clean.xml", "<Action><actionParameters><parameter name=\"id\">A2</parameter>"
                                 "</actionParameters><scripts><script fileName=\"common.lua\"/></scripts></Action>");
        Put("scripts/inv.lua", "return 'inventory'\n");
        Put("scripts/common.lua", "return 'common'\n");
        Put("scripts/spare.lua", "return 'spare'\n");
        Put("policies/update.xml", "<Policies><Policy DefName=\"UPDATE_PLC\"><Param Name=\"SYNC_INTERVAL\" "
                                   "Value=\"30\"/></Policy></Policies>");
    }

    // A synchronous client as the agent's scheduled one is set up: its
    // staging folder, the production folder of every file type and the
    // manifest-check context.
    int Client(int mediaType = 0)
    {
        const int id = RefTest::NewHttpClient();
        ::SetGlobalDataDir(id, W(m_data).c_str());
        ::SetFileMediaType(id, mediaType);
        ::SetStagingDir(id, W(m_staging).c_str());
        // The agent's own target folders.
        const std::pair<const wchar_t*, std::string> targets[] = {
            {L"scripts", m_policies}, {L"binaries", m_data + "bin/"}, {L"bin", m_data + "bin/"}, {L"data", m_data},
            {L"script", m_policies},  {L"act", m_policies},           {L"files", m_policies},
        };
        for (const auto& [key, folder] : targets)
            ::SetTargetDir(id, key, W(folder).c_str());
        ::SetRequestContext(id, kCheckTemplate, 0);
        HAULVariableMap vars{{L"HardwareID", L"HW-42"}, {L"DeviceID", L""}, {L"UserID", L""},
                             {L"ComputerName", L"pc-1"}, {L"CUSTOMER_ID", L""}, {L"DataCrc", L""},
                             {L"LastAuthZentroUser", L""}, {L"LastLoggedOnUser", L"ann"}, {L"ComputerDomain", L"W"}};
        ::SetVariableMap(id, &vars);
        return id;
    }

    // One check and its downloads; the client stays for `keep` (else it goes).
    int CheckOnce(const QvRef::CRefServer& server, int mediaType = 0, int* keep = nullptr)
    {
        const int id = Client(mediaType);
        EXPECT_EQ(::ScheduleDownload(id, 60000, W(server.ServerUrl()).c_str(), W(m_manifest).c_str(), nullptr,
                                     nullptr),
                  1);
        ::RunSync(id);
        int status = 0;
        ::QueryStatus(id, &status);
        if (status == HAUL_DOWNLOAD_AVAILABLE_SUCCESS) {
            HAULVariableMap params;
            ::GetServerVariableMap(id, &params);
            m_params = params;
            m_newCrc = Platform::WideToUtf8(::GetNewManifestCRC(id));
        }
        if (keep)
            *keep = id;
        else
            ::UninitClient(id);
        return status;
    }

    // Where the agent stages a manifest entry: below the action's folder
    // when it has an ActionID.
    std::string StagedPath(const QvRef::CRefFile& file, const std::string& actionId) const
    {
        const std::string name = fs::path(file.relPath).filename().string();
        return m_staging + (actionId.empty() ? "" : actionId + "/") + name;
    }

    std::string m_data, m_staging, m_policies, m_manifest, m_newCrc;
    HAULVariableMap m_params;
};

TEST_F(CheckTest, TheAgentStagesTheBundleAndIsThenInSync)
{
    auto server = Server();
    ASSERT_EQ(CheckOnce(*server), HAUL_DOWNLOAD_AVAILABLE_SUCCESS) << Logged();
    EXPECT_TRUE(SameDigest(m_newCrc, server->ManifestCrc()));
    EXPECT_EQ(m_params.at(L"DeviceID"), W(QvRef::CRefServer::DeviceIdFor("HW-42")));
    EXPECT_EQ(m_params.at(L"UserID"), W(QvRef::CRefServer::UserIdFor("HW-42")));

    // Each file staged where its ActionID puts it, with the manifest's digest.
    struct Staged {
        const char* path; // below the staging folder
        const char* bundleFile;
    } staged[] = {
        {"A1/inventory.xml", "actions/inventory.xml"}, {"A2/clean.xml", "actions/clean.xml"},
        {"A1/inv.lua", "scripts/inv.lua"},             {"A1/common.lua", "scripts/common.lua"},
        {"A2/common.lua", "scripts/common.lua"},       {"spare.lua", "scripts/spare.lua"},
        {"update.xml", "policies/update.xml"},
    };
    for (const Staged& s : staged) {
        SCOPED_TRACE(s.path);
        const std::string bytes = Decrypted(m_staging + s.path);
        EXPECT_EQ(bytes, QvTest::ReadFileBytes(m_bundle + "/" + s.bundleFile));
        EXPECT_FALSE(bytes.empty());
    }
    const auto files = server->Files();
    ASSERT_EQ(files.size(), 7u);
    for (const auto& f : files)
        EXPECT_TRUE(SameDigest(f.sha1, Sha1(QvTest::ReadFileBytes(m_bundle + "/" + f.relPath)))) << f.relPath;

    const auto requests = server->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].kind, "check");
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[0].fields.at("HardwareID"), "HW-42");
    EXPECT_EQ(requests[0].fields.at("PlatformID"), "1");
    size_t fileRequests = 0;
    for (const auto& r : requests) {
        EXPECT_EQ(r.problem, "") << r.method << " " << r.path;
        fileRequests += r.kind == "file";
    }
    EXPECT_EQ(fileRequests, 7u);

    // The update put in place (the caller's part): the next check posts the
    // server's digest and is answered "no update".
    for (const Staged& s : staged) {
        fs::create_directories(fs::path(m_policies + s.path).parent_path());
        fs::copy_file(m_staging + s.path, m_policies + s.path, fs::copy_options::overwrite_existing);
    }
    fs::copy_file(m_manifest + "_new", m_manifest, fs::copy_options::overwrite_existing);
    fs::remove_all(m_staging);
    fs::remove(m_manifest + "_new");
    EXPECT_EQ(CheckOnce(*server), HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS) << Logged();
    const auto last = server->Requests().back();
    EXPECT_EQ(last.kind, "check");
    EXPECT_TRUE(SameDigest(last.fields.at("Crc"), server->ManifestCrc()));
}

TEST_F(CheckTest, ChecksThatCannotBeAnsweredAre400WithTheProblem)
{
    // Made before the server, so that they outlive its threads, which log
    // a request after its answer went out.
    std::vector<std::string> lines;
    std::mutex linesLock;
    auto server = Server();
    server->SetLogSink([&](const std::string& line) {
        std::lock_guard<std::mutex> guard(linesLock);
        lines.push_back(line);
    });
    struct Case {
        const char* what;
        std::string body;
        const char* problem;
    } cases[] = {
        {"no HardwareID", "<Request>" + Context("MANIFEST_FILE_CRC", "", "", "") + "</Request>", "no HardwareID"},
        {"a HardwareID left unfilled", "<Request>" + Context("MANIFEST_FILE_CRC", "%HardwareID%", "", "") + "</Request>",
         "no HardwareID"},
        {"no Request element", Context("MANIFEST_FILE_CRC", "HW", "", ""), "not a <Request> document"},
        {"a broken context", "<Request><Context><HardwareID>HW</Context></Request>",
         "request context is not well-formed"},
        {"an unknown request type", "<Request>" + Context("FILE_CHECK_CRC_REQUEST", "HW", "", "") + "</Request>",
         "\"FILE_CHECK_CRC_REQUEST\" is not served here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RefTest::CReply reply = Fetch(server->ServerUrl(), "POST", c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_NE(reply.body.find("Status=\"false\""), std::string::npos) << reply.body;
        const auto last = server->Requests().back();
        EXPECT_EQ(last.status, 400);
        EXPECT_NE(last.problem.find(c.problem), std::string::npos) << last.problem;
        std::lock_guard<std::mutex> guard(linesLock);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("POST /agent"), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find(" 400 problem: " + last.problem), std::string::npos) << lines.back();
    }
    // Anything else is no endpoint.
    EXPECT_EQ(Fetch(server->ServerUrl() + "/other").status, 404);
    EXPECT_EQ(Fetch(server->ServerUrl(), "GET").status, 404);
    EXPECT_EQ(server->Requests().back().kind, "other");
}

// Applied, the update stores every file in the agent database under the
// type and action id the router loads it by, with the bundle's digest.
TEST_F(CheckTest, AppliedFilesAreStoredByTypeAndActionId)
{
    // The database key derives from the machine id.
    QvTest::WriteFileBytes(Root() + "/etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n");
    auto server = Server();
    int id = -1;
    ASSERT_EQ(CheckOnce(*server, 1, &id), HAUL_DOWNLOAD_AVAILABLE_SUCCESS) << Logged();
    ASSERT_EQ(::ApplyUpdate(id, 0), 1);
    ASSERT_NE(::ApplyUpdate(id, 1), 0) << Logged();
    const auto store = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetSecureFileDAO();
    std::map<std::string, std::string> digests; // bundle name -> SHA-1
    for (const auto& f : server->Files())
        digests[fs::path(f.relPath).filename().string()] = f.sha1;
    struct Expected {
        const wchar_t* type;
        std::set<std::string> files; // "actionId/name"
    } expected[] = {
        {L"act", {"A1/inventory.xml", "A2/clean.xml"}},
        {L"script", {"A1/inv.lua", "A1/common.lua", "A2/common.lua", "unknown/spare.lua"}},
        {L"policy", {"unknown/update.xml"}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(Platform::WideToUtf8(e.type));
        std::set<std::string> stored;
        for (const auto& file : store->GetSecureFiles(e.type, L"staging")) {
            const std::string name = Platform::WideToUtf8(std::wstring(file->Name()));
            stored.insert(Platform::WideToUtf8(std::wstring(file->ActionIDW())) + "/" + name);
            EXPECT_TRUE(SameDigest(Platform::WideToUtf8(std::wstring(file->CrcW())), digests[name])) << name;
        }
        EXPECT_EQ(stored, e.files);
    }
    EXPECT_EQ(::EndApplyUpdate(id, 1), 1) << Logged();
    ::UninitClient(id);
}

} // namespace
