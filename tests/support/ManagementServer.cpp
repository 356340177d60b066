#include "tests/support/ManagementServer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace QvTest {

namespace {

// Bodies up to this size are read into memory; larger files stream from disk.
constexpr uint64_t kInMemoryBytes = 1 << 20;

std::string StripQuery(const std::string& target, std::string* query = nullptr)
{
    const size_t q = target.find('?');
    if (query)
        *query = q == std::string::npos ? std::string() : target.substr(q + 1);
    return target.substr(0, q);
}

bool Matches(const std::string& rule, const std::string& path)
{
    if (!rule.empty() && rule.back() == '*')
        return path.compare(0, rule.size() - 1, rule, 0, rule.size() - 1) == 0;
    return rule == path;
}

CHttpResponse Status(int status, const std::string& body)
{
    CHttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" within `size`: false when it cannot be met.
bool ReadRange(const std::string& value, uint64_t size, uint64_t& first, uint64_t& last)
{
    const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0 || value.find(',') != std::string::npos)
        return false;
    const std::string spec = value.substr(prefix.size());
    const size_t dash = spec.find('-');
    if (dash == std::string::npos)
        return false;
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    auto digits = [](const std::string& s) {
        return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    if (a.empty()) {
        if (!digits(b) || std::stoull(b) == 0 || size == 0)
            return false;
        const uint64_t n = std::min<uint64_t>(std::stoull(b), size);
        first = size - n;
        last = size - 1;
        return true;
    }
    if (!digits(a) || (!b.empty() && !digits(b)))
        return false;
    first = std::stoull(a);
    last = b.empty() ? size - 1 : std::min<uint64_t>(std::stoull(b), size - 1);
    return first < size && first <= last;
}

std::string ParamOf(const std::string& header, const std::string& name)
{
    const std::string key = name + "=";
    size_t at = 0;
    while ((at = header.find(key, at)) != std::string::npos) {
        if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';')
            break;
        at += key.size();
    }
    if (at == std::string::npos)
        return std::string();
    at += key.size();
    if (at < header.size() && header[at] == '"') {
        const size_t end = header.find('"', at + 1);
        return header.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    return header.substr(at, header.find(';', at) - at);
}

} // namespace

std::vector<CManagementServer::CPart> SplitMultipart(const std::string& contentType, const std::string& body)
{
    std::vector<CManagementServer::CPart> parts;
    if (contentType.compare(0, 19, "multipart/form-data") != 0)
        return parts;
    const std::string boundary = ParamOf(contentType, "boundary");
    if (boundary.empty())
        return parts;
    const std::string delimiter = "--" + boundary;
    size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        at += delimiter.size();
        if (body.compare(at, 2, "--") == 0)
            break;
        if (body.compare(at, 2, "\r\n") == 0)
            at += 2;
        const size_t headEnd = body.find("\r\n\r\n", at);
        const size_t next = body.find("\r\n" + delimiter, at);
        if (headEnd == std::string::npos || next == std::string::npos || headEnd > next)
            break;
        CManagementServer::CPart part;
        std::string head = body.substr(at, headEnd - at);
        size_t line = 0;
        while (line < head.size()) {
            size_t end = head.find("\r\n", line);
            if (end == std::string::npos)
                end = head.size();
            const std::string text = head.substr(line, end - line);
            const size_t colon = text.find(':');
            if (colon != std::string::npos) {
                std::string name = text.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                const std::string value = text.substr(text.find_first_not_of(' ', colon + 1) == std::string::npos
                                                          ? text.size() : text.find_first_not_of(' ', colon + 1));
                if (name == "content-disposition") {
                    part.name = ParamOf(value, "name");
                    part.fileName = ParamOf(value, "filename");
                } else if (name == "content-type") {
                    part.contentType = value;
                }
            }
            line = end + 2;
        }
        part.body = body.substr(headEnd + 4, next - headEnd - 4);
        parts.push_back(std::move(part));
        at = next + 2;
    }
    return parts;
}

CManagementServer::CManagementServer(const std::string& folder)
    : m_folder(folder),
      m_server(std::make_unique<CHttpTestServer>([this](const CHttpRequest& r) { return Handle(r); }))
{
}

CManagementServer::CManagementServer(const std::string& folder, const CPemPair& leaf)
    : m_folder(folder),
      m_server(std::make_unique<CHttpTestServer>([this](const CHttpRequest& r) { return Handle(r); }, leaf.cert,
                                                 leaf.key))
{
}

CManagementServer::~CManagementServer()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_cond.notify_all();
    m_server.reset();
}

void CManagementServer::SetFault(const std::string& path, Fault fault, int slowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_rules.push_back({path, fault, slowMs});
}

void CManagementServer::ClearFaults()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_rules.clear();
}

void CManagementServer::SetReply(const std::string& path, const CReply& reply)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_replies.emplace_back(path, reply);
}

void CManagementServer::ReleaseHeld()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_generation;
    }
    m_cond.notify_all();
}

size_t CManagementServer::HeldCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}

size_t CManagementServer::MaxHeld() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_maxHeld;
}

void CManagementServer::ResetMaxHeld()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_maxHeld = m_held;
}

bool CManagementServer::WaitHeld(size_t count, int ms) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_cond.wait_for(guard, std::chrono::milliseconds(ms), [&] { return m_held >= count; });
}

std::vector<CManagementServer::CPost> CManagementServer::Posts() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_posts;
}

size_t CManagementServer::GetCount(const std::string& path) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<size_t>(std::count(m_gets.begin(), m_gets.end(), path));
}

std::vector<std::string> CManagementServer::GetPaths() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_gets;
}

const CManagementServer::CRule* CManagementServer::FindRule(const std::string& path) const
{
    for (auto it = m_rules.rbegin(); it != m_rules.rend(); ++it) {
        if (Matches(it->path, path))
            return &*it;
    }
    return nullptr;
}

bool CManagementServer::Hold()
{
    std::unique_lock<std::mutex> guard(m_lock);
    const unsigned long generation = m_generation;
    ++m_held;
    m_maxHeld = std::max(m_maxHeld, m_held);
    m_cond.notify_all();
    m_cond.wait(guard, [&] { return m_stopping || m_generation != generation; });
    --m_held;
    return !m_stopping;
}

CHttpResponse CManagementServer::Handle(const CHttpRequest& request)
{
    std::string query;
    const std::string path = StripQuery(request.target, &query);
    Fault fault = Fault::None;
    int slowMs = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (request.method == "POST") {
            CPost post{path, query, request.Header("content-type"), request.body, {}, request.headers};
            post.parts = SplitMultipart(post.contentType, post.body);
            m_posts.push_back(std::move(post));
        } else {
            m_gets.push_back(path);
        }
        if (const CRule* rule = FindRule(path)) {
            fault = rule->fault;
            slowMs = rule->slowMs;
        }
    }
    CHttpResponse dropped;
    dropped.closeWithoutReply = true;
    switch (fault) {
    case Fault::Hold:
        if (!Hold())
            return dropped;
        break;
    case Fault::Slow:
        std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
        break;
    case Fault::Drop:
        return dropped;
    case Fault::Error500:
        return Status(500, "server error");
    default:
        break;
    }
    if (request.method == "POST")
        return Answer(path, request);
    if (request.method != "GET")
        return Status(405, "method not allowed");
    return ServeFile(path, request, fault == Fault::WrongBytes);
}

CHttpResponse CManagementServer::Answer(const std::string& path, const CHttpRequest&)
{
    CReply reply;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_replies.rbegin(); it != m_replies.rend(); ++it) {
            if (Matches(it->first, path)) {
                reply = it->second;
                break;
            }
        }
    }
    CHttpResponse response = Status(reply.status, reply.body);
    response.headers.push_back({"Content-Type", reply.contentType});
    return response;
}

CHttpResponse CManagementServer::ServeFile(const std::string& path, const CHttpRequest& request, bool wrongBytes)
{
    return ServeFolderFile(m_folder, path, request, wrongBytes);
}

CHttpResponse ServeFolderFile(const std::string& folder, const std::string& path, const CHttpRequest& request,
                              bool wrongBytes)
{
    // The folder's own files only.
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos || path.find('\\') != std::string::npos)
        return Status(400, "bad path");
    const std::string file = folder + path;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Status(404, "not found");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t first = 0, last = size ? size - 1 : 0;
    CHttpResponse response;
    // Validators for resumed downloads: a strong ETag from the file's size
    // and change time, and its Last-Modified; a range whose If-Range names
    // neither is answered with the whole file.
    const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec) + "\"";
    char modified[64] = {};
    struct tm utc {};
    ::gmtime_r(&st.st_mtim.tv_sec, &utc);
    std::strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    response.headers.push_back({"ETag", etag});
    response.headers.push_back({"Last-Modified", modified});
    const std::string ifRange = request.Header("if-range");
    const std::string range = ifRange.empty() || ifRange == etag || ifRange == modified ? request.Header("range")
                                                                                        : std::string();
    if (!range.empty()) {
        if (!ReadRange(range, size, first, last)) {
            const auto validators = response.headers;
            response = Status(416, "");
            response.headers.insert(response.headers.begin(), validators.begin(), validators.end());
            response.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
            return response;
        }
        response.status = 206;
        response.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                         "/" + std::to_string(size)});
    }
    response.headers.push_back({"Accept-Ranges", "bytes"});
    response.headers.push_back({"Content-Type", "application/octet-stream"});
    const uint64_t length = size ? last - first + 1 : 0;
    if (length > kInMemoryBytes && !wrongBytes) {
        response.streamBytes = length;
        response.streamFile = file;
        response.streamFileOffset = first;
        return response;
    }
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(first));
    response.body.resize(static_cast<size_t>(length));
    if (length && !in.read(&response.body[0], static_cast<std::streamsize>(length)))
        return Status(500, "read error");
    if (wrongBytes) {
        for (char& c : response.body)
            c = static_cast<char>(c ^ 0x5A);
    }
    return response;
}

CHttpResponse ServeBytes(const std::string& bytes, const std::string& etag, const CHttpRequest& request)
{
    const uint64_t size = bytes.size();
    uint64_t first = 0, last = size ? size - 1 : 0;
    CHttpResponse response;
    response.headers.push_back({"ETag", etag});
    const std::string ifRange = request.Header("if-range");
    const std::string range = ifRange.empty() || ifRange == etag ? request.Header("range") : std::string();
    if (!range.empty()) {
        if (!ReadRange(range, size, first, last)) {
            response = Status(416, "");
            response.headers.insert(response.headers.begin(), {"ETag", etag});
            response.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
            return response;
        }
        response.status = 206;
        response.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                         "/" + std::to_string(size)});
    }
    response.headers.push_back({"Accept-Ranges", "bytes"});
    response.headers.push_back({"Content-Type", "application/octet-stream"});
    response.body = size ? bytes.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)) : std::string();
    return response;
}

} // namespace QvTest
