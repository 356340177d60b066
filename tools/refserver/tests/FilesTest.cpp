// The bundle's files: single ranges with their validators over HTTPS and
// plain HTTP, and nothing served that the manifest does not list.
#include "tools/refserver/tests/RefTestSupport.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

// Fetches files from a running reference server and compares each reply with the bundle, and
// mostly also with the request record the server keeps. Put fills the bundle, the server reads it
// once, and from then on only paths in its manifest are answered with bytes, which stay those of
// the last read until Reload. Most tests use Fetch; RawStatus sends a request target exactly as
// written. The tests read the newest record entry right after a reply, so a request must be
// recorded by the time its reply has arrived.
class FilesTest : public RefTest::CRefTest {};

TEST_F(FilesTest, RangesAndValidatorsOverHttpsAndHttp)
{
    const std::string content = "0123456789abcdef";
    // The space and the ampersand must appear as %20 and %26 in the manifest's Url, which has to
    // match the address fetched below.
    Put("scripts/s p&ce.lua", content);
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "https" : "http");
        auto server = Server(tls);
        EXPECT_EQ(server->ServerUrl().rfind(tls ? "https://127.0.0.1:" : "http://127.0.0.1:", 0), 0u);
        // The Url the manifest gives, name escaped.
        const std::string url = server->ServerUrl() + "/files/scripts/s%20p%26ce.lua";
        EXPECT_NE(server->ManifestXml().find("Url=\"" + url + "\""), std::string::npos) << server->ManifestXml();

        const RefTest::CReply whole = Fetch(url);
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.body, content);
        const size_t at = whole.headers.find("ETag: ");
        ASSERT_NE(at, std::string::npos) << whole.headers;
        // "ETag: " is 6 characters long, so the value starts at at + 6 and runs up to the '\r'.
        // With at = 100 and '\r' at 120 it is 14 characters. Its quotes stay, since If-Range needs
        // them.
        const std::string etag = whole.headers.substr(at + 6, whole.headers.find('\r', at) - at - 6);

        // Positions count from 0 and both ends are included: 2-5 is four bytes, "2345"; -3 is the
        // last three, "def"; 10- runs from the eleventh byte to the end, "abcdef". The content is
        // 16 bytes long, so 99 lies past its end.
        struct Case {
            const char* what;
            std::vector<std::string> headers;
            long status;
            std::string body;
        } cases[] = {
            {"a range", {"Range: bytes=2-5"}, 206, "2345"},
            {"a suffix range", {"Range: bytes=-3"}, 206, "def"},
            {"a range under the same ETag", {"Range: bytes=10-", "If-Range: " + etag}, 206, "abcdef"},
            {"a range under another ETag is the whole file", {"Range: bytes=10-", "If-Range: \"old\""}, 200, content},
            {"a range beyond the end", {"Range: bytes=99-"}, 416, ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const RefTest::CReply reply = Fetch(url, "GET", "", c.headers);
            EXPECT_EQ(reply.status, c.status);
            // The body of a 416 reply is left open; only its status is checked.
            if (c.status != 416) {
                EXPECT_EQ(reply.body, c.body);
            }
            const auto last = server->Requests().back();
            EXPECT_EQ(last.kind, "file");
            EXPECT_EQ(last.status, c.status);
            // Falling back to the whole file because the ETag differs is a normal answer; only the
            // 416 leaves a problem in the record.
            EXPECT_EQ(last.problem.empty(), c.status != 416) << last.problem;
        }
    }
}

TEST_F(FilesTest, OnlyListedFilesAreServed)
{
    Put("scripts/a.lua", "a");
    Put("notes.txt", "not in the manifest");
    Put("actions/broken.xml", "<Action");
    auto server = Server();
    // The status tells the cases apart: 404 for a path that decodes but is not listed, 400 for one
    // that cannot be accepted as a path ("%2." lacks its second hex digit), 405 for a listed file
    // asked for with the wrong method.
    struct Case {
        const char* what;
        std::string path; // after "/files/"
        const char* method;
        long status;
        const char* problem;
    } cases[] = {
        {"a file outside the three folders", "notes.txt", "GET", 404, "the manifest lists no file notes.txt"},
        {"a document left out of the manifest", "actions/broken.xml", "GET", 404, "lists no file"},
        {"a broken escape", "scripts/a%2.lua", "GET", 400, "not a valid URL path"},
        {"an encoded NUL", "scripts/a%00.lua", "GET", 400, "not a valid URL path"},
        {"a post", "scripts/a.lua", "POST", 405, "only fetched with GET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RefTest::CReply reply = Fetch(server->ServerUrl() + "/files/" + c.path, c.method, "x");
        EXPECT_EQ(reply.status, c.status);
        const auto last = server->Requests().back();
        EXPECT_EQ(last.status, c.status);
        EXPECT_NE(last.problem.find(c.problem), std::string::npos) << last.problem;
    }
}

// Paths sent as written, past any client's tidying: nothing outside the
// listed files, however the way up is spelled.
TEST_F(FilesTest, WaysOutOfTheBundleAreRefused)
{
    Put("scripts/a.lua", "a");
    // Really exists in the bundle folder, so a 404 for it comes from the missing manifest entry
    // and not from a missing file.
    Put("notes.txt", "not in the manifest");
    // Plain HTTP, because RawStatus does not speak TLS.
    auto server = Server(false);
    // The first target is the control: it shows that the raw request form works, so the 404s below
    // it are due to their paths.
    struct Case {
        const char* target;
        int status;
    } cases[] = {
        {"/agent/files/scripts/a.lua", 200},
        {"/agent/files/scripts/..%2fnotes.txt", 404},
        {"/agent/files/scripts/%2e%2e/notes.txt", 404},
        {"/agent/files/..%2f..%2fetc%2fpasswd", 404},
        {"/agent/files/../notes.txt", 404},
        {"/agent/files/scripts/../../bundle/notes.txt", 404},
        {"/agent/files/%2fetc%2fpasswd", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(RefTest::RawStatus(server->Port(), "GET", c.target), c.status);
        const auto last = server->Requests().back();
        EXPECT_EQ(last.status, c.status);
        EXPECT_EQ(last.problem.empty(), c.status == 200) << last.problem;
    }
}

// What is served is what the digest was taken of: a file changed or
// swapped for a link after the read is not served until Reload.
TEST_F(FilesTest, FilesAreServedAsTheManifestDescribesThem)
{
    Put("scripts/a.lua", "first");
    Put("outside.txt", "outside");
    auto server = Server();
    const std::string url = server->ServerUrl() + "/files/scripts/a.lua";
    Put("scripts/a.lua", "changed since");
    EXPECT_EQ(Fetch(url).body, "first");
    // The old file has to go first, as create_symlink fails when the path already exists.
    std::filesystem::remove(m_bundle + "/scripts/a.lua");
    std::filesystem::create_symlink(m_bundle + "/outside.txt", m_bundle + "/scripts/a.lua");
    EXPECT_EQ(Fetch(url).body, "first");
    EXPECT_EQ(server->Requests().back().problem, "");
    ASSERT_TRUE(server->Reload());
    // a.lua was the only file in a listed folder, and outside.txt sits at the top of the bundle,
    // so nothing remains.
    EXPECT_TRUE(server->Files().empty()) << "a link is left out";
    EXPECT_EQ(Fetch(url).status, 404);
}

// Altered bytes on request, one file or all: same length, other bytes,
// the manifest's digest unchanged; off again, the true bytes.
TEST_F(FilesTest, WrongBytesAreServedOnRequestUnderTheSameDigest)
{
    Put("scripts/a.lua", "first");
    Put("scripts/b.lua", "second");
    auto server = Server();
    const std::string manifest = server->ManifestXml();
    const std::string a = server->ServerUrl() + "/files/scripts/a.lua";
    const std::string b = server->ServerUrl() + "/files/scripts/b.lua";
    server->SetServeWrongBytes("scripts/a.lua", true);
    const std::string wrong = Fetch(a).body;
    EXPECT_EQ(wrong.size(), std::string("first").size());
    EXPECT_NE(wrong, "first");
    // Altering one file by its bundle path must leave the others alone.
    EXPECT_EQ(Fetch(b).body, "second");
    EXPECT_EQ(server->ManifestXml(), manifest);
    server->SetServeWrongBytes("", true);
    EXPECT_NE(Fetch(b).body, "second");
    // This one call also ends the setting made for a.lua by name, so both files are true again.
    server->SetServeWrongBytes("", false);
    EXPECT_EQ(Fetch(a).body, "first");
    EXPECT_EQ(Fetch(b).body, "second");
}

// Reloads while agents fetch: every reply is whole and is one of the
// versions the bundle had, and the record keeps every request.
TEST_F(FilesTest, ReloadWhileRequestsRun)
{
    // Every version is 1000 copies of a single letter, so a cut reply shows in its length and a
    // mix of two versions in a second letter.
    Put("scripts/a.lua", std::string(1000, 'a'));
    auto server = Server(false);
    const std::string url = server->ServerUrl() + "/files/scripts/a.lua";
    constexpr int kFetchers = 3, kFetches = 20;
    // Failures are counted here by several threads at once and checked after the join.
    std::atomic<int> wrong{0};
    std::vector<std::thread> fetchers;
    for (int i = 0; i < kFetchers; ++i)
        fetchers.emplace_back([&] {
            for (int n = 0; n < kFetches; ++n) {
                const RefTest::CReply reply = Fetch(url);
                const bool whole = reply.body.size() == 1000 &&
                                   reply.body.find_first_not_of(reply.body[0]) == std::string::npos;
                if (reply.status != 200 || !whole)
                    ++wrong;
            }
        });
    // Gives the letters 'b' to 'u', none of them the 'a' the bundle started with, so each Reload
    // meets new content.
    for (int n = 0; n < 20; ++n) {
        // Replaced whole, as an operator's copy would: a read never sees half a file.
        Put("a.tmp", std::string(1000, static_cast<char>('b' + n)));
        // The temporary file lies in the bundle's top folder, which is not listed, and on the same
        // file system, so the rename swaps the content in one step.
        std::filesystem::rename(m_bundle + "/a.tmp", m_bundle + "/scripts/a.lua");
        EXPECT_TRUE(server->Reload());
    }
    for (std::thread& t : fetchers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The predicate may ask the server itself.
    EXPECT_TRUE(server->WaitFor(
        [&](const std::vector<QvRef::CRefRequest>& seen) {
            // Expects 3 * 20 = 60 entries. Requests() is called from inside the predicate, so
            // WaitFor must not hold a lock that Requests() needs while it runs this.
            return seen.size() == server->Requests().size() && seen.size() == kFetchers * kFetches;
        },
        1000));
}

// Of three posts the record keeps the newest two, oldest first, and of each body the first four
// bytes: "second body" becomes "seco".
TEST_F(FilesTest, ALongRunningServerKeepsABoundedRecord)
{
    Put("scripts/a.lua", "a");
    QvRef::CRefServerOptions options;
    options.bundleFolder = m_bundle;
    options.keepRequests = 2;
    options.keepBodyBytes = 4;
    QvRef::CRefServer server(options);
    for (const char* body : {"first body", "second body", "third body"})
        Fetch(server.ServerUrl() + "/nothing", "POST", body);
    const auto kept = server.Requests();
    // Stops the test on a wrong count, because the next lines index both entries.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].body, "seco");
    EXPECT_EQ(kept[1].body, "thir");
}

// A connection that never gets to a request is still a line.
TEST_F(FilesTest, AFailedHandshakeIsLogged)
{
    std::vector<std::string> lines;
    std::mutex linesLock;
    // The sink and the wait below share this and the lock. All three locals come before the server
    // so that they are still there while its threads log.
    std::condition_variable logged;
    QvRef::CRefServerOptions options;
    options.bundleFolder = m_bundle;
    options.certPem = m_cert;
    options.keyPem = m_key;
    options.logSink = [&](const std::string& line) {
        std::lock_guard<std::mutex> guard(linesLock);
        lines.push_back(line);
        logged.notify_all();
    };
    QvRef::CRefServer server(options);
    // No HTTP status comes back, which RawStatus gives as 0.
    EXPECT_EQ(RefTest::RawStatus(server.Port(), "GET", "/agent"), 0) << "plain HTTP to a TLS port";
    std::unique_lock<std::mutex> guard(linesLock);
    // The wait releases the lock so that the sink can add its line, and the predicate also covers
    // a line logged before the wait began.
    ASSERT_TRUE(logged.wait_for(guard, std::chrono::seconds(60), [&] { return !lines.empty(); }));
    // The bundle is empty here and gives no problem lines, so the handshake line is the first one.
    EXPECT_EQ(lines[0].rfind("connection: TLS handshake failed: ", 0), 0u) << lines[0];
    EXPECT_TRUE(server.Requests().empty());
}

} // namespace
