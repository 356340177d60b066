// The upload proxy's four request types as the server receives them, the
// CRC check's reply map, and the escaping of what callers name.
#include "Common/UploadProxy.h"
#include "Common/tests/ProxyTestSupport.h"
#include "utilities/SHA1.h"

namespace {

using namespace ProxyTest;
using QvTest::CManagementServer;

// Drives CUploadProxy from the caller's side and checks what arrives at a local server. A typical
// test gives the proxy a job type, then data and files, calls Upload and compares the posts the
// server recorded with literal text. Form posts are taken apart with Part, and the expected file
// digest comes from Sha1Of. Refused files need no server, and the last test hands made-up replies
// straight to the reply reader.
class UploadProxyTest : public CProxyTest {
protected:
    std::string Sha1Of(const std::string& bytes) { return RouterTest::Sha1Hex(bytes); }
    // Returns the first part with exactly this name, or null when there is none, so check the
    // result before reading through it. The pointer leads into `post`, which must outlive it.
    const CManagementServer::CPart* Part(const CManagementServer::CPost& post, const std::string& name)
    {
        for (const auto& part : post.parts)
            if (part.name == name)
                return &part;
        return nullptr;
    }
};

TEST_F(UploadProxyTest, PostsTheDataWithOrWithoutRootTag)
{
    auto server = Server(true);
    struct Case {
        std::wstring root;
        std::string body;
    };
    const Case cases[] = {
        {L"Request", "<Request><Context/><Data a=\"1\"/></Request>"},
        {L"", "<Context/><Data a=\"1\"/>"},
    };
    // Each case needs a new proxy because AddData accumulates: the two fragments must come out
    // joined in the order they were added, with nothing left from the case before.
    for (const Case& c : cases) {
        CUploadProxy proxy(UPLOAD_POST);
        ASSERT_TRUE(proxy.SetJobType(3));
        proxy.AddData(L"<Context/>");
        proxy.AddData(L"<Data a=\"1\"/>");
        EXPECT_TRUE(proxy.SetContentType(L"text/xml"));
        EXPECT_TRUE(proxy.Upload(c.root, W(server->Url("/post")), c.root.empty() ? 0 : 1));
        HAULVariableMap vars;
        EXPECT_TRUE(proxy.GetServerVariableMap(vars));
        EXPECT_EQ(vars[L"STATUS_CODE"], L"200");
        const auto posts = server->Posts();
        ASSERT_FALSE(posts.empty());
        // The proxy ends this kind of body with a line break that is not in the added data.
        EXPECT_EQ(posts.back().body, c.body + "\r\n");
        EXPECT_EQ(posts.back().contentType, "text/xml");
    }
}

TEST_F(UploadProxyTest, FilesUploadSendsContextWithEscapedFilesList)
{
    auto server = Server(false);
    const std::string bytes = "local file bytes";
    QvTest::WriteFileBytes(Root() + "/up a.txt", bytes);
    CUploadProxy proxy(UPLOAD_FILES);
    ASSERT_TRUE(proxy.SetJobType(3));
    proxy.AddData(L"<Context><Type>FILE_UPLOAD_REQUEST</Type></Context>");
    // The path holds <, > and & to show both treatments: the XML list must escape it, while the
    // form part that carries the bytes is named with the raw path.
    const std::wstring serverPath = L"logs/a<b>&c.txt";
    ASSERT_TRUE(proxy.AddFile(serverPath, W(Root() + "/up a.txt"), serverPath));
    EXPECT_TRUE(proxy.Upload(L"Request", W(server->Url("/upload")), 1));
    EXPECT_EQ(proxy.FileCount(), 1);
    const auto posts = server->Posts();
    ASSERT_EQ(posts.size(), 1u);
    const auto* context = Part(posts[0], "context");
    ASSERT_NE(context, nullptr);
    // The files list goes after the caller's context and before the closing root tag. CRC holds
    // the hex SHA-1 of the local file's bytes.
    EXPECT_EQ(context->body, "<Request><Context><Type>FILE_UPLOAD_REQUEST</Type></Context><Files><File>"
                             "<Name>logs/a&lt;b&gt;&amp;c.txt</Name>"
                             "<DestinationFileName>logs/a&lt;b&gt;&amp;c.txt</DestinationFileName>"
                             "<CRC>" + Sha1Of(bytes) + "</CRC></File></Files></Request>");
    const auto* file = Part(posts[0], "logs/a<b>&c.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->body, bytes);
}

TEST_F(UploadProxyTest, FilesUploadWithoutFilesHasNoFilesList)
{
    auto server = Server(false);
    CUploadProxy proxy(UPLOAD_FILES);
    ASSERT_TRUE(proxy.SetJobType(3));
    proxy.AddData(L"<Context/>");
    EXPECT_TRUE(proxy.Upload(L"Request", W(server->Url("/upload")), 1));
    EXPECT_EQ(proxy.FileCount(), 0);
    const auto posts = server->Posts();
    ASSERT_EQ(posts.size(), 1u);
    // The library sends a post without files as a single form field.
    const std::string& body = posts[0].body;
    EXPECT_NE(body.find("name=\"context\""), std::string::npos) << body;
    EXPECT_NE(body.find("<Request><Context/></Request>"), std::string::npos) << body;
    EXPECT_EQ(body.find("Files"), std::string::npos) << body;
}

TEST_F(UploadProxyTest, MissingLocalFileIsRefused)
{
    CUploadProxy proxy(UPLOAD_FILES);
    // The digest is taken while the file is added, so a missing file fails here and not at Upload,
    // and it must leave no entry in Files().
    EXPECT_FALSE(proxy.AddFile(L"srv/x", W(Root() + "/missing.txt"), L"srv/x"));
    EXPECT_TRUE(Logged("couldn't get the crc of file: " + Root() + "/missing.txt"));
    EXPECT_TRUE(proxy.Files().empty());
    EXPECT_FALSE(proxy.AddFile(L"", W(Root() + "/missing.txt"), L"srv/x"));
    EXPECT_TRUE(Logged("one or more of input strings are empty"));
}

TEST_F(UploadProxyTest, GenericUploadTakesFormFieldsFromTheContextDocument)
{
    auto server = Server(false);
    QvTest::WriteFileBytes(Root() + "/g.txt", "generic");
    {
        CUploadProxy proxy(UPLOAD_GENERIC_FILES);
        ASSERT_TRUE(proxy.SetJobType(3));
        // Children of the root become form fields named after their elements, with entities
        // decoded: the escaped ampersand in DeviceID must arrive as a plain d&1.
        proxy.AddData(L"<Ctx><DeviceID>d&amp;1</DeviceID><Note>a &lt; b</Note><Empty/></Ctx>");
        ASSERT_TRUE(proxy.AddFile(L"upload", W(Root() + "/g.txt"), L"upload"));
        EXPECT_TRUE(proxy.Upload(L"", W(server->Url("/generic")), 0));
    }
    {
        // Not XML: nothing is sent, and the log has its length, not its text.
        const std::wstring broken = L"<Ctx><Token>gen-secret-3</Token><open></Ctx>";
        CUploadProxy proxy(UPLOAD_GENERIC_FILES);
        ASSERT_TRUE(proxy.SetJobType(3));
        proxy.AddData(broken);
        EXPECT_FALSE(proxy.Upload(L"", W(server->Url("/generic")), 0));
        // The unclosed <open> element breaks the document. The string has 44 characters, so the
        // text looked for is "Request <44 characters> is not a valid xml".
        EXPECT_TRUE(Logged("Request <" + std::to_string(broken.size()) + " characters> is not a valid xml"));
        EXPECT_FALSE(Logged("gen-secret-3"));
    }
    const auto posts = server->Posts();
    // Both blocks use the same server, so a count of one shows that the malformed request never
    // reached it.
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_NE(Part(posts[0], "DeviceID"), nullptr);
    EXPECT_EQ(Part(posts[0], "DeviceID")->body, "d&1");
    ASSERT_NE(Part(posts[0], "Note"), nullptr);
    EXPECT_EQ(Part(posts[0], "Note")->body, "a < b");
    ASSERT_NE(Part(posts[0], "upload"), nullptr);
    EXPECT_EQ(Part(posts[0], "upload")->body, "generic");
}

TEST_F(UploadProxyTest, CrcCheckSendsDestinationsAndReadsTheAnswer)
{
    auto server = Server(false);
    // The second entry has its CRC before its name and lacks the other fields, so the reader must
    // not depend on element order or on a complete entry.
    server->SetReply("/crc", {200,
                              "<Response Status=\"true\"><Files><File><DestinationFileName>a&amp;b.lua"
                              "</DestinationFileName><CRC>c1</CRC><Url>http://u:srv-url-pw@h/a</Url><UserName>u</UserName>"
                              "<Password>srv-pass-9</Password><Other>x</Other></File><File><CRC>c2</CRC>"
                              "<DestinationFileName>b.lua</DestinationFileName></File></Files></Response>",
                              "text/xml"});
    CUploadProxy proxy(UPLOAD_CRC_CHECK);
    ASSERT_TRUE(proxy.SetJobType(3));
    proxy.AddData(L"<Context/>");
    // A CRC check accepts a file without a local path, as only destination names are sent.
    ASSERT_TRUE(proxy.AddFile(L"a&b.lua", L"", L"a&b.lua"));
    ASSERT_TRUE(proxy.AddFile(L"b.lua", L"", L"b.lua"));
    ASSERT_TRUE(proxy.Upload(L"Request", W(server->Url("/crc")), 1));
    const auto posts = server->Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, "<Request><Context/><Files><File><DestinationFileName>a&amp;b.lua</DestinationFileName>"
                             "</File><File><DestinationFileName>b.lua</DestinationFileName></File></Files>"
                             "</Request>\r\n");
    // Keys are the destination name directly followed by the field name: a&b.lua and CRC give
    // a&b.luaCRC. The entry put in beforehand must survive, so although the reply has c2 for
    // b.lua, the existing value stays.
    HAULVariableMap vars{{L"b.luaCRC", L"kept"}};
    ASSERT_TRUE(proxy.GetServerVariableMap(vars));
    EXPECT_EQ(vars[L"a&b.luaCRC"], L"c1");
    EXPECT_EQ(vars[L"a&b.luaUrl"], L"http://u:srv-url-pw@h/a");
    EXPECT_EQ(vars[L"a&b.luaUserName"], L"u");
    EXPECT_EQ(vars[L"a&b.luaPassword"], L"srv-pass-9");
    EXPECT_EQ(vars[L"b.luaCRC"], L"kept");
    EXPECT_EQ(vars[L"b.luaUrl"], L"");
    // The DEBUG dump of the reply masks the password, in its entry and in
    // the reply's body, and the URL's user information.
    EXPECT_TRUE(Logged("a&b.luaPassword,********"));
    EXPECT_TRUE(Logged("a&b.luaUrl,http://********@h/a"));
    EXPECT_FALSE(Logged("srv-pass-9"));
    EXPECT_FALSE(Logged("srv-url-pw"));
}

TEST_F(UploadProxyTest, CrcCheckReplyReader)
{
    struct Case {
        const wchar_t* response;
        bool ok;
        std::size_t added;
    };
    // A reply is taken whole or not at all: in the fourth case x is valid, but the nameless file
    // after it makes the result false with nothing added. An empty reply and one without files
    // both succeed. The last case adds four entries although the reply gives only a name.
    const Case cases[] = {
        {L"", true, 0},
        {L"<Response><Files><File><CRC>1</CRC></File></Files></Response>", false, 0},
        {L"<Response><Files><File><DestinationFileName></DestinationFileName></File></Files></Response>", false, 0},
        {L"<Response><Files><File><DestinationFileName>x</DestinationFileName></File>"
         L"<File><CRC>2</CRC></File></Files></Response>",
         false, 0},
        {L"<Response", false, 0},
        {L"<Response/>", true, 0},
        {L"<Response><Files/></Response>", true, 0},
        {L"<Response><Files><File><DestinationFileName>x</DestinationFileName></File></Files></Response>", true, 4},
    };
    for (const Case& c : cases) {
        HAULVariableMap vars{{L"RESPONSE", c.response}};
        EXPECT_EQ(CUploadProxy::ReadCrcCheckReply(vars), c.ok) << U8(c.response);
        // RESPONSE is in the map from the start, so it is taken off the count.
        EXPECT_EQ(vars.size() - 1, c.added) << U8(c.response);
    }
}

} // namespace
