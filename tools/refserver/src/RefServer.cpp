#include "tools/refserver/RefServer.h"

#include "tools/refserver/src/Bundle.h"
#include "tools/refserver/src/Posted.h"
#include "tools/refserver/src/Text.h"

#include "tests/support/HttpTestServer.h"
#include "tests/support/ManagementServer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

namespace QvRef {

namespace {

const char kCheckType[] = "MANIFEST_FILE_CRC";

// "/agent/" and "/agent" are one base; "/" is the root itself (empty).
std::string NormalBasePath(const std::string& basePath)
{
    if (basePath.empty() || basePath[0] != '/')
        throw std::invalid_argument("the base path must begin with \"/\": " + basePath);
    for (char c : basePath)
        if (!IsUrlPathChar(static_cast<unsigned char>(c)))
            throw std::invalid_argument("the base path may hold only A-Z a-z 0-9 . _ ~ - /: " + basePath);
    std::string base = basePath;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    // Clients normalise such paths away: the server would never see its own base.
    for (size_t at = 0; at < base.size();) {
        const size_t next = std::min(base.find('/', at + 1), base.size());
        const std::string segment = base.substr(at + 1, next - at - 1);
        if (segment.empty() || segment == "." || segment == "..")
            throw std::invalid_argument("the base path may not have a \".\", \"..\" or empty segment: " + basePath);
        at = next;
    }
    return base;
}

std::string StripQuery(const std::string& target)
{
    return target.substr(0, target.find('?'));
}

// A context value; a placeholder the agent left unfilled ("%HardwareID%")
// counts as no value.
std::string ContextValue(const std::map<std::string, std::string>& context, const std::string& name)
{
    const auto it = context.find(name);
    if (it == context.end())
        return std::string();
    const std::string& value = it->second;
    if (IsUnfilled(value))
        return std::string();
    return value;
}

QvTest::CHttpResponse XmlReply(int status, const std::string& body)
{
    QvTest::CHttpResponse response;
    response.status = status;
    response.body = body;
    response.headers.push_back({"Content-Type", "text/xml"});
    return response;
}

QvTest::CHttpResponse Refusal(int status, const std::string& problem)
{
    return XmlReply(status, "<Response Status=\"false\"><Error>" + XmlEscape(problem) + "</Error></Response>");
}

std::string Param(const char* name, const std::string& value)
{
    return std::string("<Param Name=\"") + name + "\" Value=\"" + XmlEscape(value) + "\"/>";
}

} // namespace

struct CRefServer::CImpl {
    CRefServerOptions options;
    std::string base;       // normalised base path
    std::string root;       // scheme://127.0.0.1:port
    std::string filesPath;  // base + "/files/"

    std::mutex loadLock; // one Load at a time: a slower read never overwrites a newer one
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<CBundleEntry> entries;
    std::vector<std::string> problems;
    std::string manifest;
    std::string manifestCrc;
    bool acceptUploads = true;
    std::set<std::string> wrongBytes; // relPaths served altered
    bool allWrong = false;
    std::vector<CRefRequest> requests;
    uint64_t recorded = 0; // requests recorded so far, kept or not
    std::function<void(const std::string&)> sink;

    std::unique_ptr<QvTest::CHttpTestServer> server; // last: its threads end before the state goes

    QvTest::CHttpResponse Handle(const QvTest::CHttpRequest& request);
    QvTest::CHttpResponse Post(const QvTest::CHttpRequest& request, CRefRequest& record);
    QvTest::CHttpResponse Check(const CPosted& posted, CRefRequest& record);
    QvTest::CHttpResponse Upload(const CPosted& posted, const std::string& root, CRefRequest& record);
    QvTest::CHttpResponse File(const QvTest::CHttpRequest& request, const std::string& path, CRefRequest& record);
    void Record(CRefRequest record);
    void Log(const std::string& line);
    bool Load();
    void Commit(CBundle bundle);
    bool IsCheckPath(const std::string& path) const { return path == base || path == base + "/"; }
};

CRefServer::CRefServer(const CRefServerOptions& options) : m_impl(std::make_unique<CImpl>())
{
    m_impl->options = options;
    m_impl->base = NormalBasePath(options.basePath);
    m_impl->filesPath = m_impl->base + "/files/";
    if (options.certPem.empty() != options.keyPem.empty())
        throw std::invalid_argument("TLS needs both a certificate and its key");
    m_impl->sink = options.logSink;
    auto handler = [impl = m_impl.get()](const QvTest::CHttpRequest& request) { return impl->Handle(request); };
    // The bundle is read before the port opens; a bundle that cannot be
    // read is no server. The read is the one served (the manifest's Urls
    // wait only for the port).
    std::string error;
    CBundle bundle;
    if (!ReadBundle(options.bundleFolder, bundle, error))
        throw std::runtime_error(error);
    const bool tls = !options.certPem.empty();
    m_impl->server = tls ? std::make_unique<QvTest::CHttpTestServer>(handler, options.certPem, options.keyPem,
                                                                     options.port)
                         : std::make_unique<QvTest::CHttpTestServer>(handler, options.port);
    // CRefServer keeps its own record of the requests.
    m_impl->server->SetRequestLog(false);
    m_impl->server->SetConnectionErrorHook(
        [impl = m_impl.get()](const std::string& what) { impl->Log("connection: " + what); });
    m_impl->root = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_impl->server->Port());
    std::lock_guard<std::mutex> guard(m_impl->loadLock);
    m_impl->Commit(std::move(bundle));
}

CRefServer::~CRefServer()
{
    // Connection threads may still be in a handler: they end before the state.
    m_impl->server.reset();
}

std::string CRefServer::ServerUrl() const { return m_impl->root + (m_impl->base.empty() ? "/" : m_impl->base); }

uint16_t CRefServer::Port() const { return m_impl->server->Port(); }

void CRefServer::SetUploadReply(bool accept)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->acceptUploads = accept;
}

void CRefServer::SetServeWrongBytes(const std::string& relPath, bool wrong)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    if (relPath.empty()) {
        m_impl->allWrong = wrong;
        if (!wrong)
            m_impl->wrongBytes.clear();
    } else if (wrong) {
        m_impl->wrongBytes.insert(relPath);
    } else {
        m_impl->wrongBytes.erase(relPath);
    }
}

std::vector<CRefRequest> CRefServer::Requests() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->requests;
}

bool CRefServer::WaitFor(const std::function<bool(const std::vector<CRefRequest>&)>& done, int timeoutMs) const
{
    // The predicate runs on a copy, outside the lock: it may call back in.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> guard(m_impl->lock);
    for (;;) {
        const std::vector<CRefRequest> seen = m_impl->requests;
        const uint64_t version = m_impl->recorded;
        guard.unlock();
        if (done(seen))
            return true;
        guard.lock();
        if (!m_impl->changed.wait_until(guard, until, [&] { return m_impl->recorded != version; }))
            return false;
    }
}

bool CRefServer::Reload() { return m_impl->Load(); }

std::vector<std::string> CRefServer::BundleProblems() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->problems;
}

void CRefServer::SetLogSink(std::function<void(const std::string& line)> sink)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->sink = std::move(sink);
}

std::string CRefServer::ManifestCrc() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->manifestCrc;
}

std::string CRefServer::ManifestXml() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->manifest;
}

std::vector<CRefFile> CRefServer::Files() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    std::vector<CRefFile> files;
    for (const CBundleEntry& e : m_impl->entries)
        files.push_back(CRefFile{e.relPath, e.type, e.sha1, e.size});
    return files;
}

std::string CRefServer::DeviceIdFor(const std::string& hardwareId) { return "dev-" + Sha1Hex(hardwareId).substr(0, 8); }

std::string CRefServer::UserIdFor(const std::string& hardwareId)
{
    return "usr-" + Sha1Hex("user:" + hardwareId).substr(0, 8);
}

// ---- the state ----------------------------------------------------------------

bool CRefServer::CImpl::Load()
{
    std::lock_guard<std::mutex> guard(loadLock);
    CBundle bundle;
    std::string error;
    if (!ReadBundle(options.bundleFolder, bundle, error)) {
        Log("bundle: " + error + "; the manifest stays as it was");
        return false;
    }
    Commit(std::move(bundle));
    return true;
}

// Under loadLock.
void CRefServer::CImpl::Commit(CBundle bundle)
{
    const std::string text = ManifestText(bundle.entries, root + filesPath);
    {
        std::lock_guard<std::mutex> guard(lock);
        entries = std::move(bundle.entries);
        problems = bundle.problems;
        manifest = text;
        manifestCrc = Sha1Hex(text);
    }
    for (const std::string& problem : bundle.problems)
        Log("bundle: " + problem);
}

void CRefServer::CImpl::Log(const std::string& line)
{
    std::function<void(const std::string&)> out;
    {
        std::lock_guard<std::mutex> guard(lock);
        out = sink;
    }
    if (out)
        out(EscapeControls(line));
}

void CRefServer::CImpl::Record(CRefRequest record)
{
    std::string line = record.method + " " + record.path + " " + record.kind + " " + std::to_string(record.status);
    if (!record.problem.empty())
        line += " problem: " + record.problem;
    if (options.keepBodyBytes && record.body.size() > options.keepBodyBytes)
        record.body.resize(options.keepBodyBytes);
    {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(std::move(record));
        if (options.keepRequests && requests.size() > options.keepRequests)
            requests.erase(requests.begin(), requests.begin() + (requests.size() - options.keepRequests));
        ++recorded;
    }
    changed.notify_all();
    Log(line);
}

// ---- the requests --------------------------------------------------------------

QvTest::CHttpResponse CRefServer::CImpl::Handle(const QvTest::CHttpRequest& request)
{
    CRefRequest record;
    record.method = request.method;
    record.path = StripQuery(request.target);
    record.kind = "other";
    record.body = request.body;
    QvTest::CHttpResponse response;
    if (IsCheckPath(record.path) && request.method == "POST") {
        response = Post(request, record);
    } else if (record.path.compare(0, filesPath.size(), filesPath) == 0) {
        record.kind = "file";
        response = File(request, record.path.substr(filesPath.size()), record);
    } else {
        record.problem = "nothing is served at " + request.method + " " + record.path;
        response = Refusal(404, record.problem);
    }
    record.status = response.status;
    Record(std::move(record));
    return response;
}

QvTest::CHttpResponse CRefServer::CImpl::Post(const QvTest::CHttpRequest& request, CRefRequest& record)
{
    CPosted posted;
    if (!SplitPosted(request.body, posted, record.problem))
        return Refusal(400, record.problem);
    record.fields = posted.context;
    const std::string type = posted.context.count("Type") ? posted.context.at("Type") : std::string();
    if (type == kCheckType) {
        record.kind = "check";
        return Check(posted, record);
    }
    const std::string root = UploadRootFor(type);
    if (root.empty()) {
        record.problem = "the request type \"" + type + "\" is not served here";
        return Refusal(400, record.problem);
    }
    return Upload(posted, root, record);
}

QvTest::CHttpResponse CRefServer::CImpl::Check(const CPosted& posted, CRefRequest& record)
{
    const std::string hardwareId = ContextValue(posted.context, "HardwareID");
    const std::string postedCrc = ContextValue(posted.context, "Crc");
    if (hardwareId.empty()) {
        // Ids made from nothing would be one id for every such device.
        record.problem = "no HardwareID in the request context: no DeviceID or UserID handed out";
        return Refusal(400, record.problem);
    }
    std::string currentCrc, currentManifest;
    {
        std::lock_guard<std::mutex> guard(lock);
        currentCrc = manifestCrc;
        currentManifest = manifest;
    }
    // A request that beat the first read of the bundle (a fixed port is
    // known before it) must not hear "in sync".
    if (currentCrc.empty()) {
        record.problem = "the manifest is not made yet";
        return Refusal(503, record.problem);
    }
    std::string body = "<Response Status=\"true\">";
    // The same digest: no Crc and no Manifest, which the agent reads as in sync.
    if (!EqualNoCase(postedCrc, currentCrc))
        body += "<Crc>" + currentCrc + "</Crc>" + currentManifest;
    body += "<Params>" + Param("DeviceID", CRefServer::DeviceIdFor(hardwareId)) +
            Param("UserID", CRefServer::UserIdFor(hardwareId)) + "</Params></Response>";
    return XmlReply(200, body);
}

QvTest::CHttpResponse CRefServer::CImpl::Upload(const CPosted& posted, const std::string& root, CRefRequest& record)
{
    CUploadCheck check = CheckUpload(posted, root);
    record.kind = check.kind;
    record.fields = std::move(check.fields);
    if (!check.problem.empty()) {
        record.problem = check.problem;
        return Refusal(400, record.problem);
    }
    bool accept;
    {
        std::lock_guard<std::mutex> guard(lock);
        accept = acceptUploads;
    }
    return XmlReply(200, accept ? "<Response Status=\"true\"/>" : "<Response Status=\"false\"/>");
}

QvTest::CHttpResponse CRefServer::CImpl::File(const QvTest::CHttpRequest& request, const std::string& encoded,
                                              CRefRequest& record)
{
    if (request.method != "GET") {
        record.problem = "files are only fetched with GET";
        return Refusal(405, record.problem);
    }
    std::string rel;
    if (!UrlDecodePath(encoded, rel)) {
        record.problem = "the file path is not a valid URL path";
        return Refusal(400, record.problem);
    }
    std::shared_ptr<const std::string> bytes;
    std::string sha1;
    bool wrong = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const CBundleEntry& e : entries)
            if (e.relPath == rel) {
                bytes = e.bytes;
                sha1 = e.sha1;
            }
        wrong = allWrong || wrongBytes.count(rel) != 0;
    }
    // Only what the manifest lists, as it was read for the manifest: nothing
    // else of the bundle folder leaves it, and the bytes match the digest.
    if (!bytes) {
        record.problem = "the manifest lists no file " + rel;
        return Refusal(404, record.problem);
    }
    if (wrong && !bytes->empty()) {
        // Every byte changed, none added: only the digest tells.
        auto altered = std::make_shared<std::string>(*bytes);
        for (char& c : *altered)
            c = static_cast<char>(c ^ 0x01);
        bytes = altered;
    }
    QvTest::CHttpResponse response = QvTest::ServeBytes(*bytes, "\"" + sha1 + "\"", request);
    if (response.status == 416)
        record.problem = "the range \"" + request.Header("range") + "\" cannot be served";
    else if (response.status >= 400)
        record.problem = "the file " + rel + " cannot be served (" + std::to_string(response.status) + ")";
    return response;
}

} // namespace QvRef
