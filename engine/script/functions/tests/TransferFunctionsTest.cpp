// The download, folder, digest, post, upload and proxy script functions
// from real Lua chunks, through the real libHaulmaster.so, against a
// management server on 127.0.0.1: their messages, what they return and
// what the server receives.
#include "engine/repository/RepositoryHold.h"
#include "engine/script/functions/tests/ScriptFunctionHost.h"

#include "Common/HAULProxy.h"
#include "engine/ScriptThreadPool.h"
#include "engine/folders/EngineFolders.h"
#include "tests/support/HttpTestFixture.h"
#include "tests/support/ManagementServer.h"
#include "utilities/ProxyDiscovery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using QvTest::CRun;
using QvTest::U8;
using QvTest::W;
using Lines = std::vector<std::string>;
using Server = QvTest::CManagementServer;

// SHA-1 of the three bytes "abc". The digest test and the upload test both write those bytes to a
// file, so one constant checks _Sha1 as well as the CRC element of an upload request.
const std::string kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";

// A Lua string literal.
std::string Q(const std::string& text)
{
    // Only the quote and the backslash are escaped, so a\b becomes 'a\\b' and Lua reads the same
    // three characters back. A line break would go in raw and end the literal with a syntax error,
    // so callers pass single-line text.
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

// Keeps what the server offers (srv) apart from where downloads land (dl and base/__download), so
// a file found in a destination must have been transferred. Tests read the outcome from the
// script's results, the log and the requests the server recorded.
class TransferFunctionsTest : public QvTest::CFunctionTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first because the folders below are made under its Root().
        QvTest::CFunctionTest::SetUp();
        QvTest::UnsetProxyVariables();
        // Root's own desktop settings are no business of these tests.
        UTILS::SetProxySettingsProgram("");
        // The library's path comes from a macro set by the build, so the tests do not depend on
        // what is installed on the machine.
        CHAULProxy::UseLibraryForTests(QV_TEST_HAULMASTER_LIBRARY);
        m_served = Root() + "/srv";
        std::filesystem::create_directories(m_served);
        // This is where a download goes when the script names no folder or an empty one.
        std::filesystem::create_directories(Root() + "/base/__download");
        std::filesystem::create_directories(Root() + "/dl");
    }
    void TearDown() override
    {
        // The environment and the settings program outlive the fixture, so both are set back here
        // for the tests that follow in the same process. The base fixture is taken down last, the
        // reverse of SetUp.
        QvTest::UnsetProxyVariables();
        UTILS::SetProxySettingsProgram("gsettings");
        QvTest::CFunctionTest::TearDown();
    }

    void Serve(const std::string& name, const std::string& bytes)
    {
        QvTest::WriteFileBytes(m_served + "/" + name, bytes);
    }
    // The chunk's results on a fresh host, with no Lua error.
    std::string Results(const std::string& code)
    {
        // A Lua error is reported with the chunk's text but does not end the test: the results are
        // still returned, and the caller's own comparison runs too.
        const CRun r = Host().Run(code);
        EXPECT_TRUE(r.ok) << code << ": " << r.error;
        return r.results;
    }
    void SetUpdatePolicy(const wchar_t* name, const std::string& value)
    {
        // A failed ASSERT leaves only this helper, not the test that called it.
        CRepository2::Text text(W(value).c_str());
        ASSERT_TRUE(Repo().SetPolicy(CRepository2::Text(L"UPDATE_PLC"), CRepository2::Text(name), text));
    }
    // Authorization headers of the GET requests the server received.
    static Lines Authorizations(Server& server)
    {
        // One entry per GET, in the order of arrival. A request without credentials adds an empty
        // string rather than nothing, so an index into the result still matches the order of the
        // downloads.
        Lines out;
        for (const auto& request : server.Server().Requests())
            if (request.method == "GET")
                out.push_back(request.Header("authorization"));
        return out;
    }

    std::string m_served;
};

// ---- counts, types and messages -------------------------------------------

TEST_F(TransferFunctionsTest, CountsAndTypesLogExactlyAndGiveTheirDefaults)
{
    // The two pieces go around the function's name: n + "Sha1" + count is "ERROR [ST2
    // CScriptThread::Sha1] Invalid number of parameters".
    const std::string n = "ERROR [ST2 CScriptThread::";
    const std::string count = "] Invalid number of parameters";
    // The lines are the complete error output expected from one call, so an empty list asserts
    // that the call logs no error.
    struct Case {
        std::string code;
        std::string results;
        Lines lines;
    };
    // Never created. _Sha1 gives an empty string for it and logs nothing, unlike for a folder,
    // which exists and is reported.
    const std::string missing = Root() + "/missing.bin";
    // select('#', ...) counts the values a call returns, so "0" means that the function pushed
    // none, not even an empty string. The refused counts lie between or beyond those used in the
    // other tests: _Download runs there with 1, 2 or 5 arguments and _UploadFile with 3, 5 or 7,
    // hence the cases with 3 and 6 here for the first and with 2, 4 and 6 for the second.
    const Case cases[] = {
        {"return select('#', _Download())", "0", {n + "Download" + count}},
        {"return select('#', _Download('a', 'b', 'c'))", "0", {n + "Download" + count}},
        {"return select('#', _Download(1, 2, 3, 4, 5, 6))", "0", {n + "Download" + count}},
        // A URL naming no file downloads nothing and gives nil.
        {"return select('#', _Download('http://127.0.0.1:1/dir/'))", "0", {}},
        {"return select('#', _Download({}))", "0", {n + "Download] url is not a string"}},
        // A name that would leave the destination folder is refused.
        {"return _Download('http://127.0.0.1:1/..')", "Failed",
         {n + "Download] the url names no file that can be saved: .."}},
        {"return _Download(" + Q("http://127.0.0.1:1/a\\..\\b") + ", " + Q(Root()) + ")", "Failed",
         {n + "Download] the url names no file that can be saved: a\\..\\b"}},
        {"return _DecryptPwd()", "", {n + "DecryptPwd" + count}},
        {"return _DecryptPwd('a', 'b')", "", {n + "DecryptPwd" + count}},
        {"return _DecryptPwd('')", "", {}},
        {"return _DecryptPwd({})", "", {n + "DecryptPwd] password is not a string"}},
        {"return _Sha1()", "", {n + "Sha1" + count}},
        {"return _Sha1({})", "", {n + "Sha1] filename is not a string"}},
        {"return _Sha1(" + Q(missing) + ")", "", {}},
        {"return select('#', _Post('u'))", "0", {n + "Post" + count}},
        {"return select('#', _Post(1, 2, 3, 4, 5, 6))", "0", {n + "Post" + count}},
        {"return select('#', _Post(1, 2, 3, 4, 5, 6, 7))", "0", {n + "Post" + count}},
        {"return select('#', _Post(1, 2, 3, 4, 5, 6, 7, 8, 9, 10))", "0", {n + "Post" + count}},
        {"return select('#', _PostTest())", "0", {n + "Post" + count}},
        {"return select('#', _CheckFileCRC('u'))", "0", {n + "CheckFileCRC" + count}},
        {"return select('#', _UploadFile('u', 'l'))", "0", {n + "UploadFile" + count}},
        {"return select('#', _UploadFile(1, 2, 3, 4))", "0", {n + "UploadFile" + count}},
        {"return select('#', _UploadFile(1, 2, 3, 4, 5, 6))", "0", {n + "UploadFile" + count}},
        {"return select('#', _UploadFileGeneric(1, 2, 3))", "0", {n + "UploadFileGeneric" + count}},
        {"return select('#', _GetProxyInfo())", "0", {n + "GetProxyInfo" + count}},
        {"return select('#', _GetProxyInfo('a', 'b'))", "0", {n + "GetProxyInfo" + count}},
        // The folder functions read no arguments and write nothing.
        {"return _GetDownloadFolder(1, 2)", Root() + "/base/__download/", {}},
        {"return _GetBaseDataFolder('x')", Root() + "/base/", {}},
        {"return _GetInstallFolder()", U8(GetEngineFolder()), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The host is made before NewLines() is called, so that anything logged while making it is
        // not counted against the case.
        QvTest::CFunctionHost& host = Host();
        NewLines();
        const CRun r = host.Run(c.code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, c.results);
        EXPECT_EQ(NewErrors(), c.lines);
        // The message after << is evaluated only when the check fails, that is when the list has
        // an entry, so front() is not called on an empty list.
        EXPECT_TRUE(host.logger.m_errors.empty()) << host.logger.m_errors.front();
    }
}

TEST_F(TransferFunctionsTest, WithoutABaseFolderThereIsNoDownloadFolder)
{
    // Default-constructed folders stand for an agent without a base folder. Both folder functions
    // then give an empty string, which leaves only the bar between them.
    SetEngineAgentFolders(Platform::CAgentFolders());
    EXPECT_EQ(Results("return _GetDownloadFolder() .. '|' .. _GetBaseDataFolder()"), "|");
    NewLines();
    // Saved nowhere rather than wherever the process stands.
    EXPECT_EQ(Results("return _Download('http://127.0.0.1:1/a.txt')"), "Failed");
    EXPECT_EQ(NewErrors(), Lines{"ERROR [ST2 CScriptThread::Download] the base data folder is not set"});
}

// ---- digests and passwords ------------------------------------------------

TEST_F(TransferFunctionsTest, Sha1OfAFileAfterVariablesAndBackslashes)
{
    // The empty file is there to tell "no bytes" from "no file": it has a digest of its own, while
    // a missing file gives an empty string.
    QvTest::WriteFileBytes(Root() + "/dl/abc.txt", "abc");
    QvTest::WriteFileBytes(Root() + "/dl/empty", "");
    setenv("QV_SHA1_TEST_DIR", (Root() + "/dl").c_str(), 1);
    EXPECT_EQ(Results("return _Sha1(" + Q(Root() + "/dl/abc.txt") + ")"), kAbcSha1);
    // Four backslashes in C++ are two in the Lua source and one in the string Lua passes on. The
    // function thus gets %QV_SHA1_TEST_DIR%\abc.txt and has to expand the variable and turn the
    // backslash into a slash before the file can be found.
    EXPECT_EQ(Results("return _Sha1('%QV_SHA1_TEST_DIR%\\\\abc.txt')"), kAbcSha1);
    EXPECT_EQ(Results("return _Sha1(" + Q(Root() + "/dl/empty") + ")"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    unsetenv("QV_SHA1_TEST_DIR");

    // A folder exists but cannot be hashed: the one message without a prefix.
    NewLines();
    // Hashing a folder fails after the existence check has passed, so the script gets the same
    // empty string as for a missing file and only the log tells the two apart.
    EXPECT_EQ(Results("return _Sha1(" + Q(Root() + "/dl") + ")"), "");
    EXPECT_EQ(NewErrors(), Lines{"ERROR error during calculating sha1 for file : " + Root() + "/dl"});
}

TEST_F(TransferFunctionsTest, DecryptPwdDecodesWithTheMachinesKey)
{
    // Key "K": each unit is a one-digit length and that many hex digits.
    std::filesystem::create_directories(Root() + "/etc/quorvane");
    // The key is looked up under the test's own root, so the machine's real key plays no part.
    const std::string keyFile = Root() + "/etc/quorvane/pwdecoder.key";
    // The line break at the end is not part of the key: both units of the first password below
    // decode with "K" alone.
    QvTest::WriteFileBytes(keyFile, "K\n");
    // Sets the mode explicitly to owner-only, since the mode of a newly written file depends on
    // the umask of the run.
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    // "23b23c" splits into 2|3b and 2|3c. With 'K' as 0x4b, 0x3b ^ 0x4b is 0x70, 'p', and 0x3c ^
    // 0x4b is 0x77, 'w'.
    EXPECT_EQ(Results("return _DecryptPwd('23b23c')"), "pw"); // 'p'^'K', 'w'^'K'
    // After 2|3b the next group would start with "z", which is no length digit. What was decoded
    // up to there is returned, not an empty string.
    EXPECT_EQ(Results("return _DecryptPwd('23bz')"), "p"); // decoding ends at a group without its digit
    EXPECT_EQ(Logged().find("pw"), std::string::npos) << "no plain password in the log";
}

// ---- downloads ---------------------------------------------------------------

TEST_F(TransferFunctionsTest, DownloadSavesWhereTheArgumentsSay)
{
    Server server(m_served);
    Serve("a.txt", "file a");
    const std::string plain = server.Url("/a.txt");
    // Each case gives the destination in another way: with backslashes, with a slash at the end,
    // and empty, which means the default download folder.
    struct Case {
        std::string code;
        std::string result;
        std::string savedAt; // empty: nothing saved
    };
    const std::string back = Root() + "\\dl"; // a script's backslashes
    const Case cases[] = {
        {"return _Download(" + Q(plain) + ", " + Q(back) + ", '', '', 3)", "Success", Root() + "/dl/a.txt"},
        {"return _Download(" + Q(plain) + ", " + Q(Root() + "/dl/") + ", 'u', '', 3)", "Success",
         Root() + "/dl/a.txt"},
        {"return _Download(" + Q(plain) + ", '', 'u', 'dl-s3cret', 3)", "Success", Root() + "/base/__download/a.txt"},
        {"return _Download(" + Q(server.Url("/none.txt")) + ", " + Q(Root() + "/dl") + ", '', '', 3)", "Failed", ""},
        // No "/": the whole text is the file name, and no URL.
        {"return _Download('a.txt', " + Q(Root() + "/dl") + ", '', '', 3)", "Failed", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Both possible destinations are emptied before each case. Otherwise a file left by an
        // earlier success could pass for this case's download, or make a failed one look as if it
        // had saved something.
        std::filesystem::remove_all(Root() + "/dl");
        std::filesystem::create_directories(Root() + "/dl");
        std::filesystem::remove(Root() + "/base/__download/a.txt");
        EXPECT_EQ(Results(c.code), c.result);
        if (!c.savedAt.empty())
            EXPECT_EQ(QvTest::ReadFileBytes(c.savedAt), "file a");
        else
            EXPECT_FALSE(std::filesystem::exists(Root() + "/dl/a.txt"));
    }
    // Credentials go only as a pair; the password never reaches the log.
    EXPECT_EQ(Authorizations(server).size(), 4u);
    // Five cases make four GETs: the missing file still costs a request, which the server answers
    // with an error, while the bare "a.txt" never reaches it. Entries 0 to 2 therefore belong to
    // the three successful downloads, in the order of the table.
    const Lines auth = Authorizations(server);
    EXPECT_EQ(auth[0], "");
    EXPECT_EQ(auth[1], "") << "a user without a password sends no credentials";
    EXPECT_EQ(auth[2], "Basic dTpkbC1zM2NyZXQ="); // u:dl-s3cret
    const std::string logged = Logged();
    EXPECT_EQ(logged.find("dl-s3cret"), std::string::npos);
    // Base64 is readable by anyone, so the encoded pair must stay out of the log just as the plain
    // password does.
    EXPECT_EQ(logged.find("dTpkbC1zM2NyZXQ"), std::string::npos);
}

TEST_F(TransferFunctionsTest, DownloadArgumentsShiftAfterAWrongJobType)
{
    // Arguments are popped from the last to the first, and a pop that fails leaves its value in
    // place. Here 'x' is no job type and becomes the password, 'secret' the user, 'user' the
    // destination and the dl folder the URL. The real URL is left over, so the server sees no
    // request.
    Server server(m_served);
    Serve("a.txt", "file a");
    NewLines();
    // The text in the job type's place becomes the password, and so on: the
    // destination is taken for the URL.
    const std::string code =
        "return _Download(" + Q(server.Url("/a.txt")) + ", " + Q(Root() + "/dl") + ", 'user', 'secret', 'x')";
    EXPECT_EQ(Results(code), "Failed");
    EXPECT_EQ(NewErrors(), Lines{"ERROR [ST2 CScriptThread::Download] jobType is not a int"});
    EXPECT_TRUE(server.GetPaths().empty());
    // After the shift this text sits in the user's place rather than the password's, and it must
    // still not be logged.
    EXPECT_EQ(Logged().find("secret"), std::string::npos);
}

TEST_F(TransferFunctionsTest, DownloadOfTheDefaultJobTypeSavesTheFile)
{
    // With the URL as the only argument, the folder, the credentials and the job type all take
    // their defaults.
    Server server(m_served);
    Serve("b.txt", "file b");
    EXPECT_EQ(Results("return _Download(" + Q(server.Url("/b.txt")) + ")"), "Success");
    EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/base/__download/b.txt"), "file b");
}

// The pool's cancel (as the router's, around an update) reaches the
// running transfer: the script ends while the server still holds the request.
TEST_F(TransferFunctionsTest, CancellingTheScriptsCancelsTheirDownload)
{
    // The pool is a singleton shared by the whole process, so what this test adds to it has to be
    // taken out again at its end.
    CScriptThreadPool& pool = CBedrockSingleton<CScriptThreadPool>::Instance();
    Server server(m_served);
    Serve("held.bin", std::string(4096, 'h'));
    // The server accepts the request and then keeps its answer back until ReleaseHeld(), so the
    // transfer cannot end by itself while the cancel is under way.
    server.SetFault("/held.bin", Server::Fault::Hold);
    // Prepares the manager's script threads. The recorder drops the outcome, which this test does
    // not look at. The pool receives a shared pointer with an empty deleter because the pool must
    // not delete a thread that it does not own.
    QvTest::CScriptTestManager& manager = Manager([&](CScriptThread& t) {
        t.SetRecorder([](ScriptRunOutcome&&) {});
        pool.Add(boost::shared_ptr<CScriptThread>(&t, [](CScriptThread*) {}));
    });
    const std::string code = "_LocalPut('r', _Download(" + Q(server.Url("/held.bin")) + ", " + Q(Root() + "/dl") +
                             ", '', '', 3))";
    ASSERT_EQ(pool.Run(boost::make_shared<Vaultrow::CScript>(
                  L"A1", 1, L"name", L"A1-s1", L"s.lua", reinterpret_cast<const unsigned char*>(code.data()),
                  static_cast<int>(code.size()), L"crc", L"attr", 0, 0, L"", L"D", L"1.0", 0.0, 0, 0)),
              0);
    // The cancel must hit a transfer that is already running, so the test waits until the server
    // holds the request. An earlier cancel would fall into the window that
    // ACancelBeforeTheTransferStartsFailsTheDownload covers.
    ASSERT_TRUE(server.WaitHeld(1, 20000));
    // One second for the script to end by itself, then the cancel.
    EXPECT_TRUE(pool.CancelAllScripts(&manager, 1, 20));
    EXPECT_TRUE(manager.WaitForCompletes(1));
    // Checked before the release below: as long as the request is still held, the server cannot
    // have been the one that ended the script.
    EXPECT_EQ(server.HeldCount(), 1u) << "ended by the cancel, not by the server";
    EXPECT_FALSE(std::filesystem::exists(Root() + "/dl/held.bin"));
    server.ReleaseHeld();
    // The pool outlives this test but points to threads it does not own, so it is reset here while
    // those threads still exist.
    pool.PostUpdate(&manager, true);
    pool.ResetAll();
}

// True once the thread has stayed in a futex wait for 20 looks in a row
// (at most 20 s): the sanitizers' runtimes wait briefly on their own locks.
bool WaitsOnALock(const std::atomic<pid_t>& tid)
{
    // Counts looks in a row. A single look at anything other than a futex wait sets it back to 0,
    // so short waits do not add up.
    int streak = 0;
    // 4000 looks 5 ms apart give the 20 s limit, and a streak of 20 means a wait of about 100 ms.
    for (int i = 0; i < 4000 && streak < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The kernel's file starts with the number of the call the thread is blocked in, or with
        // "running". If the file cannot be opened the value stays -1, and a word instead of a
        // number makes it 0. Neither equals SYS_futex, so both break the streak.
        long number = -1;
        // The id is 0 until the new thread has stored its own, and there is nothing to look at
        // before that.
        if (tid.load() != 0) {
            std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
            in >> number;
        }
        streak = number == SYS_futex ? streak + 1 : 0;
    }
    return streak == 20;
}

// A cancel that lands after the download is registered but before the
// library runs its transfer may be dropped by the library, and the file
// come: the script must still not hear "Success". The repository is held so
// the download waits in its proxy settings, inside that window.
TEST_F(TransferFunctionsTest, ACancelBeforeTheTransferStartsFailsTheDownload)
{
    Server server(m_served);
    Serve("c.txt", "file c");
    QvTest::CFunctionHost& host = Host();
    const std::string code = "return _Download(" + Q(server.Url("/c.txt")) + ", " + Q(Root() + "/dl") + ", '', '', 3)";
    // Written by the script's thread and read here only after join(), so it needs no lock.
    CRun run;
    std::atomic<pid_t> tid{0};
    // Declared outside the block so that join() comes after the hold has been released. Joining
    // inside the block would wait forever, since the script itself is waiting for the repository.
    std::thread script;
    {
        CRepositoryHold hold(CBedrockSingleton<CRepository2>::Instance());
        script = std::thread([&] {
            // The kernel's thread id, which is what /proc lists under task; std::thread::get_id()
            // does not give it.
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            run = host.Run(code);
        });
        // Nothing before the registration takes the repository: a lasting
        // wait is the one for it.
        EXPECT_TRUE(WaitsOnALock(tid));
        // Set while the repository is still held, so the download is certain to find the cancel in
        // place when it moves on. The end of the block then lets it go.
        host.thread->SetCancelScript(true);
    }
    script.join();
    EXPECT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.results, "Failed");
}

// ---- posts -------------------------------------------------------------------

TEST_F(TransferFunctionsTest, PostSendsTheDataAndReturnsTheReply)
{
    Server server(m_served);
    server.SetReply("/post", {200, "<Response Status=\"true\">hi</Response>", "text/xml"});
    server.SetReply("/bad", {500, "broken", "text/plain"});
    const std::string url = Q(server.Url("/post"));

    // Joining with .. raises a Lua error on nil, so this also shows that the reply is a string.
    // For the third value only the type is checked, as its text depends on the server.
    EXPECT_EQ(Results("local ok, r, h = _Post(" + url + ", 'a<b') return tostring(ok) .. '|' .. r .. '|' .. type(h)"),
              "true|<Response Status=\"true\">hi</Response>|string");
    // The inner parentheses keep only the first of the values _Post returns. With three arguments
    // the third is the content type.
    EXPECT_EQ(Results("return tostring((_Post(" + url + ", 'typed', 'text/plain')))"), "true");
    // On a status of 500 the script gets false and two empty strings: the body "broken" is not
    // passed on. _PostTest differs here, as the next test shows.
    EXPECT_EQ(Results("local ok, r, h = _Post(" + Q(server.Url("/bad")) + ", 'x') return tostring(ok) .. '|' .. r .. "
                      "'|' .. h"),
              "false||");
    const auto posts = server.Posts();
    // The refused post counts as well, since it did reach the server. The ASSERT protects the
    // indexes used below.
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].body.substr(0, 3), "a<b") << "the data as it is";
    EXPECT_EQ(posts[1].contentType, "text/plain");
    EXPECT_EQ(posts[1].body.substr(0, 5), "typed");
}

TEST_F(TransferFunctionsTest, PostTestReadsTheServersAnswerAlsoAfterAFailure)
{
    Server server(m_served);
    // For _PostTest the first value tells that an answer came, not that it was a good one: a 404
    // gives true together with its body, and the script has to look at the fifth value, a number,
    // for the status.
    server.SetReply("/missing", {404, "not here", "text/plain"});
    server.SetReply("/post", {200, "<Response/>", "text/xml"});
    EXPECT_EQ(Results("local ok, r, h, e, s = _PostTest(" + Q(server.Url("/missing")) +
                      ", 'x') return tostring(ok) .. '|' .. r .. '|' .. type(s) .. '|' .. s"),
              "true|not here|number|404");
    // After a success the fourth value is an empty string, so nothing follows the last bar.
    EXPECT_EQ(Results("local ok, r, h, e, s = _PostTest(" + Q(server.Url("/post")) +
                      ", 'x') return tostring(ok) .. '|' .. r .. '|' .. s .. '|' .. e"),
              "true|<Response/>|200|");
}

TEST_F(TransferFunctionsTest, PostProxyPolicyChoosesTheRoute)
{
    Server server(m_served);
    server.SetReply("/post", {200, "<Response/>", "text/xml"});
    // A second server that acts as the proxy. Its request count shows which route a post took,
    // because the posts arrive at the management server either way.
    QvTest::CHttpTestServer proxy(QvTest::CProxyAuth{});
    struct Case {
        std::string args;
        std::size_t proxied;
    };
    // The same proxy address is passed in each case that names one, so only the policy number
    // decides whether it is used.
    const std::string p = Q(proxy.HostPort());
    const Case cases[] = {
        {"", 0},                                                              // the computer's settings: none
        {", '', 1, " + p, 1},                                                 // the given proxy
        {", '', 1, " + p + ", 'puser', 'p4ss-secret', 'dom', 'Negotiate'", 1}, // with its credentials
        {", '', 2, " + p, 0},                                                 // direct only
        {", '', 5, " + p, 0},                                                 // an unknown policy: the defaults
    };
    // The proxy's count is never reset, so the cases' shares are added up: after the five cases
    // the expected totals are 0, 1, 2, 2 and 2.
    std::size_t proxied = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(Results("return tostring((_Post(" + Q(server.Url("/post")) + ", 'x'" + c.args + ")))"), "true");
        proxied += c.proxied;
        EXPECT_EQ(proxy.RequestCount(), proxied);
    }
    // Five posts for five cases: the two that went through the proxy were forwarded to the server
    // and not answered by the proxy itself.
    EXPECT_EQ(server.Posts().size(), 5u);
    EXPECT_EQ(Logged().find("p4ss-secret"), std::string::npos);
}

TEST_F(TransferFunctionsTest, PostArgumentsShiftAfterAWrongProxyPolicy)
{
    Server server(m_served);
    server.SetReply("/post", {200, "<Response/>", "text/xml"});
    const std::string url = Q(server.Url("/post"));
    // The expected lines follow the order of popping, last argument first: policy, content type,
    // data, URL.
    const std::string n = "ERROR [ST2 CScriptThread::Post] ";
    struct Case {
        std::string args;
        std::string ok;
        Lines lines;
    };
    const Case cases[] = {
        // The content type is taken for the policy, then each value moves one
        // place on: the URL is left over and the data goes to the URL.
        {"'left', " + url + ", 'shifted-body', 'text/plain'", "true", {n + "proxyPolicy is not a int"}},
        // A table stays where it is: every later pop fails on it too.
        {url + ", 'body', 'text/plain', {}", "false",
         {n + "proxyPolicy is not a int", n + "contentType is not a string", n + "postData is not a string",
          n + "url is not a string"}},
    };
    // A text can take the place of another text, so the first case recovers by shifting and logs
    // one line. A table can be read as neither number nor text, so it stays on top and blocks the
    // three pops after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        NewLines();
        EXPECT_EQ(Results("return tostring((_Post(" + c.args + ")))"), c.ok);
        EXPECT_EQ(NewErrors(), c.lines);
    }
    const auto posts = server.Posts();
    ASSERT_EQ(posts.size(), 1u) << "the second call sends nothing";
    EXPECT_EQ(posts[0].body.substr(0, 12), "shifted-body");
    EXPECT_EQ(posts[0].contentType, "text/plain");
}

// ---- CRC checks and uploads --------------------------------------------------

TEST_F(TransferFunctionsTest, CheckFileCrcSendsTheFileAndReturnsItsEntries)
{
    // The reply below carries an encoded password, which can be decoded only with a key in place.
    std::filesystem::create_directories(Root() + "/etc/quorvane");
    const std::string keyFile = Root() + "/etc/quorvane/pwdecoder.key";
    QvTest::WriteFileBytes(keyFile, "K\n");
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    // The template for the request's context. %CRC% is filled with nothing here and %SITE% with
    // the policy of that name, whose & has to be escaped as &amp; to keep the request well-formed
    // XML.
    SetUpdatePolicy(L"FILE_CHECK_CRC_REQUEST", "<Context><Crc>%CRC%</Crc><Site>%SITE%</Site></Context>");
    SetUpdatePolicy(L"SITE", "a&b");

    Server server(m_served);
    server.SetReply("/crc", {200,
                             "<Response Status=\"true\"><Files><File><DestinationFileName>a.txt</DestinationFileName>"
                             "<CRC>c1</CRC><Url>http://s/a.txt</Url><UserName>u</UserName>"
                             "<Password>23b23c</Password></File></Files></Response>",
                             "text/xml"});
    // Of the six values the second, the whole reply, is left out of the check. The password
    // arrives decoded: "23b23c" has become "pw".
    EXPECT_EQ(Results("local ok, r, c, u, n, p = _CheckFileCRC(" + Q(server.Url("/crc")) +
                      ", 'a.txt') return tostring(ok) .. '|' .. c .. '|' .. u .. '|' .. n .. '|' .. p"),
              "true|c1|http://s/a.txt|u|pw");
    const auto posts = server.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find("<Request><Context><Crc></Crc><Site>a&amp;b</Site></Context><Files><File>"
                                 "<DestinationFileName>a.txt</DestinationFileName></File></Files></Request>"),
              std::string::npos)
        << posts[0].body;

    // An answer without the file's name: nothing but ok false.
    server.SetReply("/crc", {200, "<Response><Files><File><CRC>c1</CRC></File></Files></Response>", "text/xml"});
    // The entry has a CRC, but without a file name it cannot be matched to the file asked for. The
    // CRC is therefore not handed out and comes back as an empty string.
    EXPECT_EQ(Results("local ok, r, c = _CheckFileCRC(" + Q(server.Url("/crc")) +
                      ", 'a.txt') return tostring(ok) .. '|' .. c"),
              "false|");
}

TEST_F(TransferFunctionsTest, UploadFileSendsEachGivenPair)
{
    SetUpdatePolicy(L"FILE_UPLOAD_REQUEST", "<Context><Crc>%CRC%</Crc></Context>");
    Server server(m_served);
    server.SetReply("/up", {200, "<Response Status=\"true\">done</Response>", "text/xml"});
    QvTest::WriteFileBytes(Root() + "/dl/one.txt", "abc");
    QvTest::WriteFileBytes(Root() + "/dl/two.txt", "two");
    const std::string url = Q(server.Url("/up"));
    // One path with backslashes and one with slashes, so both ways of writing them are covered by
    // the pairs below.
    const std::string one = Q(Root() + "\\dl\\one.txt"), two = Q(Root() + "/dl/two.txt");
    struct Case {
        std::string args;
        std::string result;
        std::vector<std::string> files; // the file parts' contents; none: nothing posted
    };
    // An empty local path skips its pair, so 's2' is not sent in the second case. A path that
    // names no file fails the whole call instead: nothing is posted, not even the valid first
    // file.
    const Case cases[] = {
        {one + ", 's<1>.txt'", "true|<Response Status=\"true\">done</Response>", {"abc"}},
        {one + ", 's1', '', 's2'", "true|<Response Status=\"true\">done</Response>", {"abc"}},
        {one + ", 's1', " + two + ", 's2'", "true|<Response Status=\"true\">done</Response>", {"abc", "two"}},
        {one + ", 's1', " + two + ", 's2', " + two + ", 's3'", "true|<Response Status=\"true\">done</Response>",
         {"abc", "two", "two"}},
        {one + ", 's1', " + Q(Root() + "/none") + ", 's2'", "false|", {}},
        {Q(Root() + "/none") + ", 's1'", "false|", {}},
    };
    // The number of posts expected so far. It grows only for cases that send something, which
    // proves that the failing ones sent nothing.
    std::size_t posted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(Results("local ok, r = _UploadFile(" + url + ", " + c.args + ") return tostring(ok) .. '|' .. r"),
                  c.result);
        const auto posts = server.Posts();
        if (c.files.empty()) {
            EXPECT_EQ(posts.size(), posted);
            continue;
        }
        // The increment is part of the check and takes effect once, as the macro evaluates its
        // arguments a single time.
        ASSERT_EQ(posts.size(), ++posted);
        std::vector<std::string> files;
        std::string context;
        // The part named "context" holds the request XML; the others are files, collected in the
        // order sent so that they can be compared with the pairs.
        for (const auto& part : posts.back().parts) {
            if (part.name == "context")
                context = part.body;
            else
                files.push_back(part.body);
        }
        EXPECT_EQ(files, c.files);
        // Only the first case has a name with < and >, so only there is the escaping worth
        // checking. The CRC element carries the file's SHA-1, here that of "abc".
        if (posted == 1) {
            EXPECT_NE(context.find("<Request><Context><Crc></Crc></Context><Files><File><Name>s&lt;1&gt;.txt</Name>"
                                   "<DestinationFileName>s&lt;1&gt;.txt</DestinationFileName><CRC>" +
                                   kAbcSha1 + "</CRC></File></Files></Request>"),
                      std::string::npos)
                << context;
        }
    }
}

TEST_F(TransferFunctionsTest, UploadFileGenericSendsTheContextAsFields)
{
    Server server(m_served);
    server.SetReply("/gen", {200, "<Response>ok</Response>", "text/xml"});
    QvTest::WriteFileBytes(Root() + "/dl/g.txt", "gen");
    // The chunk up to its fourth argument; each call below adds the context and closes the
    // parenthesis.
    const std::string head = "local ok, r = _UploadFileGeneric(" + Q(server.Url("/gen")) + ", " +
                             Q(Root() + "/dl/g.txt") + ", 'g.txt', ";
    EXPECT_EQ(Results(head + "'<C><A>1</A><B>x &amp; y</B></C>') return tostring(ok) .. '|' .. r"),
              "true|<Response>ok</Response>");
    ASSERT_EQ(server.Posts().size(), 1u);
    std::vector<std::string> fields;
    const auto posts = server.Posts();
    // The children of the context's root become form fields named after their elements, with &amp;
    // turned back into &. The file comes last, under the name given as the third argument.
    for (const auto& part : posts[0].parts)
        fields.push_back(part.name + "=" + part.body);
    EXPECT_EQ(fields, (std::vector<std::string>{"A=1", "B=x & y", "g.txt=gen"}));

    // Not XML: refused before anything is sent.
    NewLines();
    EXPECT_EQ(Results(head + "'<C><A>') return tostring(ok) .. '|' .. r"), "false|");
    // Still the one post from before: an unclosed element stops the upload before it reaches the
    // server.
    EXPECT_EQ(server.Posts().size(), 1u);
}

// ---- proxy information ---------------------------------------------------------

TEST_F(TransferFunctionsTest, GetProxyInfoReportsTheKindOfRoute)
{
    // A null pointer leaves the variable unset, which is not the same as setting it to an empty
    // text.
    struct Case {
        const char* httpProxy;
        const char* noProxy;
        std::string results;
    };
    // The bars separate ok, the proxy and the bypass list; the last three values are joined
    // without a separator. In the third case "*" exempts every host, so the route is direct and no
    // proxy is reported, though the list still is.
    const Case cases[] = {
        {nullptr, nullptr, "true|||direct"},
        {"proxy.test:3128", "intra.test", "true|proxy.test:3128|intra.test|,static"},
        {"proxy.test:3128", "*", "true||*|direct"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.results);
        // Without this, a variable set by one case would still be there for a later case that
        // wants it unset.
        QvTest::UnsetProxyVariables();
        if (c.httpProxy)
            setenv("http_proxy", c.httpProxy, 1);
        if (c.noProxy)
            setenv("no_proxy", c.noProxy, 1);
        EXPECT_EQ(Results("local ok, l, b, k, p, w = _GetProxyInfo('http://www.example.test/') "
                          "return tostring(ok) .. '|' .. l .. '|' .. b .. '|' .. k .. p .. w"),
                  c.results);
    }
}

} // namespace
