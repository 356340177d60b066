#include "transfers/requests/ActionExecutorBase.h"
#include "transfers/requests/ActionType.h"
#include "transfers/requests/PostReqInfo.h"
#include "transfers/tests/HaulTestSupport.h"
#include "transfers/utils/HAULException.h"

#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"
#include "utilities/CryptMarkup.h"
#include "utilities/CryptUtils.h"
#include "utilities/ProxyPolicy.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sys/stat.h>

namespace {

using Platform::Utf8ToWide;
using Platform::WideToUtf8;

const std::string kB = "--HAUL_BOUNDARY\r\n";
const std::string kEnd = "--HAUL_BOUNDARY--\r\n";

std::string FieldPart(const std::string& name, const std::string& value, const std::string& b = kB)
{
    return b + "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string FilePart(const std::string& name, const std::string& path, const std::string& bytes,
                     const std::string& b = kB)
{
    return b + "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + path +
           "\"\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n" + bytes +
           "\r\n";
}

std::string Body(CPostReqInfo& r)
{
    const char* p = r.GetBodyChar();
    return std::string(p, static_cast<std::size_t>(r.GetBodyLength()));
}

class PostBody : public HaulTest::CLoggedTest {
protected:
    std::string File(const std::string& name, const std::string& bytes)
    {
        const std::string path = Root() + "/" + name;
        QvTest::WriteFileBytes(path, bytes);
        return path;
    }
};

TEST_F(PostBody, PlainBodyIsTheStreamsEachWithALineEnd)
{
    CPostReqInfo r;
    r.QueueStream(L"a\u00e9");
    r.QueueStream(L"");
    r.QueueStream(L"b");
    EXPECT_EQ(r.GetContentType(), L"text/html");
    EXPECT_EQ(Body(r), "a\xc3\xa9\r\nb\r\n");
    EXPECT_EQ(r.GetBodyText(), L"a\u00e9\r\nb\r\na\u00e9\r\nb\r\n") << "every call appends again";
}

TEST_F(PostBody, MultipartGoldenBytes)
{
    const std::string f0 = File("zero.bin", std::string("\0\x01\xff", 3));
    const std::string f1 = File("one.txt", "line\r\n");
    CPostReqInfo r;
    r.SetContext(L"ignored with files");
    r.QueueStream(L"ignored too");
    r.AddFormField(L"", L"empty");
    r.AddFormField(L"v\u00e9", L"k");
    r.AddFilePath(Utf8ToWide(f0));
    r.AddFilePath(Utf8ToWide(f1));
    r.AddFilePath(Utf8ToWide(Root() + "/missing.bin")); // file-2, left out
    EXPECT_EQ(r.GetContentType(), L"multipart/form-data; boundary=HAUL_BOUNDARY");
    const std::string expected = FieldPart("empty", "") + FieldPart("k", "v\xc3\xa9") +
                                 FilePart("file-0", f0, std::string("\0\x01\xff", 3)) +
                                 FilePart("file-1", f1, "line\r\n") + kEnd;
    EXPECT_EQ(Body(r), expected);
    EXPECT_NE(Logged().find("ERROR file does not exist: " + Root() + "/missing.bin"), std::string::npos);

    // A second read without Release appends the file parts and the closing
    // line again (the content type above built the first one).
    const std::string files = FilePart("file-0", f0, std::string("\0\x01\xff", 3)) +
                              FilePart("file-1", f1, "line\r\n") + kEnd;
    EXPECT_EQ(Body(r), expected + files);

    // Release empties body and files; the context stays.
    r.Release();
    EXPECT_EQ(r.GetBodyLength(), 0);
    EXPECT_EQ(r.GetContentType(), L"text/html");
    EXPECT_EQ(Body(r), "ignored with files\r\n");
}

TEST_F(PostBody, ExplicitTypeWinsAndNamedPartsKeepTheirNames)
{
    const std::string f = File("x.xml", "<x/>");
    CPostReqInfo r;
    r.SetContentType(L"multipart/related; boundary=HAUL_BOUNDARY; type=\"text/xml\"");
    r.AddFilePath(Utf8ToWide(f), L"manifest");
    EXPECT_EQ(r.GetContentType(), L"multipart/related; boundary=HAUL_BOUNDARY; type=\"text/xml\"");
    EXPECT_EQ(Body(r), FilePart("manifest", f, "<x/>") + kEnd);
}

TEST_F(PostBody, EncryptedFilesAreSentDecrypted)
{
    const std::string doc = "<Manifest a=\"\xc3\xa9\"/>";
    const std::string current = Root() + "/current.xml";
    ASSERT_TRUE(CCryptMarkup::WriteUtf8File(Utf8ToWide(current), doc, nullptr));
    ASSERT_NE(QvTest::ReadFileBytes(current).substr(0, 5), "<Mani");
    // The legacy format: its marker, then the RC4 body.
    const std::string plain = File("plain.tmp", doc);
    const std::string rc4 = Root() + "/rc4.tmp";
    ASSERT_TRUE(UTILS::ICryptUtils::Create()->EncryptDecryptFile(Utf8ToWide(plain), Utf8ToWide(rc4)));
    const std::string legacy = File("legacy.xml", "wer5678xxxx" + QvTest::ReadFileBytes(rc4));

    CPostReqInfo r;
    r.AddFilePath(Utf8ToWide(current));
    r.AddFilePath(Utf8ToWide(legacy));
    EXPECT_EQ(Body(r), FilePart("file-0", current, doc) + FilePart("file-1", legacy, doc) + kEnd);
}

TEST_F(PostBody, UnreadableOrUndecryptableFilesThrow)
{
    const std::string fifo = Root() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string broken = File("broken.xml", std::string("QVXML\x01\0\0", 8) + "short");
    for (const std::string& path : {fifo, Root(), broken}) {
        CPostReqInfo r;
        r.AddFilePath(Utf8ToWide(path));
        try {
            r.GetBodyChar();
            ADD_FAILURE() << path;
        } catch (const CHAULException& e) {
            EXPECT_EQ(e.GetErrorMessage(), L"Failed to read from file: " + Utf8ToWide(path));
        }
    }
}

TEST_F(PostBody, BoundaryCollisionSwitchesToARandomBoundaryEverywhere)
{
    const std::string f = File("f.bin", "x\r\n--HAUL_BOUNDARY--\r\ny");
    struct Case {
        std::wstring value;
        bool fileCollides;
        std::wstring explicitType;
    };
    const Case cases[] = {
        {L"--HAUL_BOUNDARY", false, L""},
        {L"plain", true, L""},
        {L"a\r\n--HAUL_BOUNDARY_0123456789abcdef\r\n", false, L"multipart/mixed; boundary=\"HAUL_BOUNDARY\""},
    };
    for (const Case& c : cases) {
        CPostReqInfo r;
        r.SetContentType(c.explicitType);
        r.AddFormField(c.value, L"v");
        r.AddFilePath(Utf8ToWide(c.fileCollides ? f : File("ok.bin", "ok")));
        const std::wstring type = r.GetContentType();
        const std::string body = Body(r);
        const std::string b = r.GetBoundary();
        ASSERT_EQ(b.size(), 13u + 1 + 16) << b;
        EXPECT_EQ(b.substr(0, 14), "HAUL_BOUNDARY_");
        EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 14), std::string::npos) << b;
        if (c.explicitType.empty()) {
            EXPECT_EQ(type, L"multipart/form-data; boundary=" + Utf8ToWide(b));
        } else {
            EXPECT_EQ(type, L"multipart/mixed; boundary=\"" + Utf8ToWide(b) + L"\"");
        }
        const std::string line = "--" + b + "\r\n";
        const std::string expected =
            FieldPart("v", WideToUtf8(c.value), line) +
            FilePart("file-0", c.fileCollides ? f : Root() + "/ok.bin", c.fileCollides ? QvTest::ReadFileBytes(f) : "ok",
                     line) +
            "--" + b + "--\r\n";
        EXPECT_EQ(body, expected);
    }
}

TEST_F(PostBody, QuotesAndLineBreaksInNamesAreEncodedWithoutALengthLimit)
{
    const std::string dir = Root() + "/we\"ird";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string f = dir + "/a\nb.txt";
    QvTest::WriteFileBytes(f, "data");
    const std::wstring longName(3000, L'n');
    CPostReqInfo r;
    r.AddFormField(L"x", L"na\"me\r\n" + longName);
    r.AddFilePath(Utf8ToWide(f));
    EXPECT_EQ(Body(r), FieldPart("na%22me%0D%0A" + std::string(3000, 'n'), "x") +
                           FilePart("file-0", Root() + "/we%22ird/a%0Ab.txt", "data") + kEnd);
}

TEST_F(PostBody, ContextValuesAreEscapedAndSubstitutedOnce)
{
    CPostReqInfo r;
    r.SetContext(L"<Check crc=\"%CRC%\" user=\"%User%\" pct=\"100%\" odd=\"%a b%\" bad=\"%Bad-Name%\"/>");
    auto vars = std::make_unique<CPostReqInfo::VariableMap>();
    (*vars)[L"CRC"] = L"abc";
    (*vars)[L"User"] = L"<&\"'%CRC%";
    (*vars)[L"Bad-Name"] = L"never";
    (*vars)[L"Password"] = L"s3cret";
    r.SetVariables(std::move(vars));
    EXPECT_EQ(Body(r), "<Check crc=\"abc\" user=\"&lt;&amp;&quot;&apos;%CRC%\" pct=\"100%\" odd=\"%a b%\" "
                       "bad=\"%Bad-Name%\"/>\r\n");
    const std::string log = Logged();
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "variable dumps are redacted: " << log;
    EXPECT_NE(log.find("DEBUG variable Password=********"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  variable name \"Bad-Name\""), std::string::npos) << log;
}

// Property: whatever the fields and files hold, the body splits back into
// exactly those parts at the boundary its content type names.
TEST_F(PostBody, RandomMultipartBodiesParseBackIntoTheirParts)
{
    std::mt19937 rng(20);
    const std::string alphabet[] = {"a", "Z", "\r\n", "\"", "--", "HAUL_BOUNDARY", "--HAUL_BOUNDARY", "\r\n--HAUL_BOUNDARY--",
                                    "\xc3\xa9", std::string(1, '\0'), "%22", "-"};
    auto randomText = [&](std::size_t max) {
        std::string s;
        for (std::size_t n = rng() % (max + 1); n > 0; --n)
            s += alphabet[rng() % (sizeof alphabet / sizeof alphabet[0])];
        return s;
    };
    for (int round = 0; round < 60; ++round) {
        CPostReqInfo r;
        std::vector<std::pair<std::string, std::string>> parts; // name (escaped), content
        for (int i = rng() % 4; i > 0; --i) {
            std::string value = randomText(6);
            // Form values are text: no NUL, and they go through the wide form.
            value.erase(std::remove(value.begin(), value.end(), '\0'), value.end());
            const std::string name = "f" + std::to_string(parts.size());
            r.AddFormField(Utf8ToWide(value), Utf8ToWide(name));
            parts.emplace_back(name, value);
        }
        const int files = 1 + rng() % 3;
        for (int i = 0; i < files; ++i) {
            const std::string bytes = randomText(8);
            const std::string path = File("r" + std::to_string(i), bytes);
            r.AddFilePath(Utf8ToWide(path));
            parts.emplace_back("file-" + std::to_string(i), bytes);
        }
        const std::string type = WideToUtf8(r.GetContentType());
        const std::string body = Body(r);
        const std::string prefix = "multipart/form-data; boundary=";
        ASSERT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
        const std::string delim = "--" + type.substr(prefix.size());

        // Split as a receiver would: the first delimiter line, then each
        // "\r\n" + delimiter, up to the closing one.
        ASSERT_EQ(body.compare(0, delim.size() + 2, delim + "\r\n"), 0) << round;
        std::vector<std::string> found;
        std::size_t pos = delim.size() + 2;
        bool closed = false;
        while (!closed) {
            const std::size_t next = body.find("\r\n" + delim, pos);
            ASSERT_NE(next, std::string::npos) << round;
            found.push_back(body.substr(pos, next - pos));
            pos = next + 2 + delim.size();
            if (body.compare(pos, 4, "--\r\n") == 0) {
                closed = true;
                EXPECT_EQ(pos + 4, body.size()) << round;
            } else {
                ASSERT_EQ(body.compare(pos, 2, "\r\n"), 0) << round;
                pos += 2;
            }
        }
        ASSERT_EQ(found.size(), parts.size()) << round;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::size_t head = found[i].find("\r\n\r\n");
            ASSERT_NE(head, std::string::npos);
            EXPECT_NE(found[i].find("name=\"" + parts[i].first + "\""), std::string::npos);
            EXPECT_EQ(found[i].substr(head + 4), parts[i].second) << round << " part " << i;
        }
    }
}

class CountingExecutor : public CActionExecutorBase {
public:
    explicit CountingExecutor(int failAt) : m_failAt(failAt) {}
    bool ExecutePostFile(const std::wstring& path, const std::wstring& part) override
    {
        m_seen.push_back(part + L"=" + path);
        return static_cast<int>(m_seen.size()) != m_failAt;
    }
    bool Execute(CTransferFileInfo*) override { return true; }
    std::vector<std::wstring> m_seen;

private:
    int m_failAt;
};

TEST(PostRequest, RunActionsWalksTheFilesUntilTheFirstFailure)
{
    CPostReqInfo r;
    CountingExecutor none(0);
    EXPECT_TRUE(r.RunActions(&none));
    EXPECT_TRUE(none.m_seen.empty());
    r.AddFilePath(L"/a");
    r.AddFilePath(L"/b", L"named");
    r.AddFilePath(L"/c");
    CountingExecutor all(0), second(2);
    EXPECT_TRUE(r.RunActions(&all));
    EXPECT_EQ(all.m_seen, (std::vector<std::wstring>{L"file-0=/a", L"named=/b", L"file-2=/c"}));
    EXPECT_FALSE(r.RunActions(&second));
    EXPECT_EQ(second.m_seen.size(), 2u);
}

TEST(ActionType, CodesByNameIgnoringCase)
{
    const std::pair<const wchar_t*, int> cases[] = {{L"EXE", 1},   {L"shell", 2},           {L"Unzip", 3},
                                                    {L"encrypt_DECRYPT", 4}, {L"RUN", 99}, {L"", 0},
                                                    {L"EXE ", 99}};
    for (const auto& c : cases)
        EXPECT_EQ(ActionTypeFromName(c.first), c.second) << c.first;
}

class RequestBase : public HaulTest::CLoggedTest {};

TEST_F(RequestBase, CredentialsComeFromTheServerUserOrAProxyInUse)
{
    CPostReqInfo r;
    EXPECT_FALSE(r.HasCredentials());
    EXPECT_EQ(r.GetProxyUserName(), L"");
    CProxyPolicy unused(false, PROXY_POLICY_DATA, L"p:8080", L"", L"puser", L"ppw", L"NTLM", L"");
    r.SetProxyPolicy(&unused);
    EXPECT_FALSE(r.HasCredentials()) << "a proxy record that is not in use";
    EXPECT_EQ(r.GetProxyUserName(), L"puser");
    EXPECT_EQ(r.GetProxyPassword(), L"ppw");
    EXPECT_EQ(r.GetProxyAuthType(), L"NTLM");
    CProxyPolicy used(true, PROXY_POLICY_DATA, L"p:8080", L"", L"puser", L"ppw", L"NTLM", L"");
    r.SetProxyPolicy(&used);
    EXPECT_TRUE(r.HasCredentials());
    r.SetProxyPolicy(&unused);
    r.SetCredential(L"server", L"");
    EXPECT_TRUE(r.HasCredentials());
}

TEST_F(RequestBase, CompletionSignalAndNotificationCount)
{
    struct Listener : boost::signals2::trackable {
        std::vector<CRequestInfo*> seen;
        void OnDone(CRequestInfo* r) { seen.push_back(r); }
    };
    auto request = std::make_unique<CPostReqInfo>();
    EXPECT_EQ(request->GetStatus(), 2);
    Listener listener;
    boost::signals2::connection c = request->ConnectCompletion([&listener](CRequestInfo* r) { listener.OnDone(r); });
    request->NotifyCompleted();
    EXPECT_EQ(listener.seen, std::vector<CRequestInfo*>{request.get()});

    request->CountNotification();
    request->CountNotification();
    request->Release();
    EXPECT_EQ(request->GetNotifyCount(), 0);
    const std::string log = Logged();
    EXPECT_NE(log.find("DEBUG sth is wrong, duplicate notification"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR something is wrong here, the SetEvent Count is larger than 1"), std::string::npos) << log;
    request.reset();
    EXPECT_FALSE(c.connected()) << "the connection goes with the request";
}

} // namespace

#include "platform/crypto/SealedBlob.h"
#include "platform/registry/Registry.h"
#include "transfers/requests/ProxySettings.h"

namespace {

class ProxyRecord : public HaulTest::CLoggedTest {
protected:
    void StoreCredentials(const std::wstring& user, const std::wstring& domain)
    {
        std::string sealed;
        ASSERT_TRUE(Platform::SealData(Platform::WideToUtf16Le(L"<WinAuthInfo><WinUserName>" + user +
                                                               L"</WinUserName><WinPassword>stored-pw</WinPassword>"
                                                               L"<WinDomain>" + domain + L"</WinDomain></WinAuthInfo>"),
                                       "Mudrakes", sealed));
        Platform::CRegKey key;
        ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Norvik", key));
        ASSERT_EQ(0u, key.SetBinary(L"QvnAuthInfo", sealed.data(), sealed.size()));
    }
};

// The stored machine credentials replace the given ones at every build,
// and a request reads them through its record.
TEST_F(ProxyRecord, StoredCredentialsAreReadAgainForEveryRecord)
{
    auto own = BuildProxyPolicy(1, PROXY_POLICY_DATA | PROXY_NO_DIRECT, L"proxy:3128", nullptr, L"me", L"pw",
                                L"Digest", L"HOME");
    EXPECT_EQ(own->GetUserName(), L"me");
    EXPECT_EQ(own->GetDomain(), L"HOME");
    EXPECT_EQ(own->GetBypassList(), L"");

    StoreCredentials(L"svc", L"corp.example.com");
    auto stored = BuildProxyPolicy(1, PROXY_PRECONFIG_DATA, nullptr, nullptr, L"me", L"pw", L"NTLM", L"HOME");
    EXPECT_EQ(stored->GetUserName(), L"svc");
    EXPECT_EQ(stored->GetPassword(), L"stored-pw");
    EXPECT_EQ(stored->GetDomain(), L"corp");
    EXPECT_EQ(own->GetUserName(), L"me") << "an existing record keeps what it was built with";

    CPostReqInfo r;
    r.SetProxyPolicy(stored.get());
    EXPECT_TRUE(r.HasCredentials());
    EXPECT_EQ(r.GetProxyUserName(), L"svc");

    auto direct = BuildProxyPolicy(0, PROXY_POLICY_DATA, L"", L"", L"", L"", L"", L"");
    r.SetProxyPolicy(direct.get());
    EXPECT_FALSE(r.HasCredentials()) << "stored credentials, but no proxy in use";

    const std::string log = Logged();
    EXPECT_NE(log.find("DEBUG proxy policy: PROXY_POLICY_DATA\r\nDEBUG \t\t\tPROXY_NO_DIRECT"), std::string::npos)
        << log;
    EXPECT_NE(log.find("DEBUG proxy policy: PROXY_PRECONFIG_DATA"), std::string::npos);
    EXPECT_NE(log.find("DEBUG proxy is not used, only direct connection"), std::string::npos);
}

} // namespace
