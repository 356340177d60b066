#include "transfers/HAULUtils.h"
#include "transfers/requests/ReplyReaders.h"
#include "transfers/tests/HaulTestSupport.h"

#include "platform/text/Utf.h"

#include <gtest/gtest.h>

namespace {

using Platform::Utf8ToWide;

class CheckReply : public HaulTest::CLoggedTest {};

TEST_F(CheckReply, StatusRetryAndParams)
{
    struct Case {
        const char* body;
        bool result;
        int64_t delayMs;
        const wchar_t* crc;
        std::size_t params;
    };
    const Case cases[] = {
        {"<Response><Crc>c1</Crc></Response>", true, 0, L"c1", 0},                       // no Status: success
        {"<Response Status=\"yes\"/>", true, 0, L"", 0},
        {"<Response Status=\"FALSE\"><Retry Delay=\"30\"/><Crc>c</Crc></Response>", false, 30000, L"", 0},
        {"<Response Status=\"false\"><Retry Delay=\"0\"/></Response>", false, 0, L"", 0},
        {"<Response Status=\"False\"/>", false, 0, L"", 0},
        {"<Response Status=\"false\"><Retry Delay=\"-5\"/></Response>", false, 0, L"", 0},
        {"<Response Status=\"false\"><Retry Delay=\"99999999999\"/></Response>", false, 2147483000, L"", 0},
        {"<Response Status=\"true\"><Retry Delay=\"30\"/></Response>", true, 0, L"", 0}, // read on failure only
        // Children in any order, each found from the first child.
        {"<Response><Params><Param Name=\"A\" Value=\"1\"/><Param Name=\"\" Value=\"x\"/><Param Name=\"B\" Value=\"\"/>"
         "<Param Name=\"C\" Value=\"3\"/></Params><Crc>c2</Crc></Response>",
         true, 0, L"c2", 2},
        {"<Other><Crc>c</Crc></Other>", false, 0, L"", 0},
        {"<Response><Crc>c</Crc>", false, 0, L"", 0},
        {"", false, 0, L"", 0},
    };
    for (const Case& c : cases) {
        CCheckReply reply;
        reply.crc = L"stale";
        EXPECT_EQ(ReadCheckReply(c.body, reply), c.result) << c.body;
        EXPECT_EQ(reply.retryDelayMs, c.delayMs) << c.body;
        EXPECT_EQ(reply.crc, c.crc) << c.body;
        EXPECT_EQ(reply.params.size(), c.params) << c.body;
    }
    CCheckReply reply;
    ASSERT_TRUE(ReadCheckReply("<Response><Params><Param Name=\"A\" Value=\"1\"/><Param Name=\"C\" Value=\"&lt;3\"/>"
                               "</Params></Response>",
                               reply));
    EXPECT_TRUE(reply.hasParams);
    EXPECT_FALSE(reply.hasManifest);
    const std::vector<std::pair<std::wstring, std::wstring>> expected{{L"A", L"1"}, {L"C", L"<3"}};
    EXPECT_EQ(reply.params, expected);

    const std::string log = Logged();
    EXPECT_NE(log.find("ERROR crc response couldn't be parsed!"), std::string::npos) << log;
    EXPECT_NE(log.find("DEBUG couldn't get the response tag from the response stream!"), std::string::npos);
    EXPECT_NE(log.find("WARN  Retry Delay \"-5\""), std::string::npos) << log;
}

// The new manifest is stored exactly as the server sent it, so its digest
// is the server's Crc and the next check finds the two in sync.
TEST_F(CheckReply, ManifestIsTheExactBytesReceived)
{
    const std::string manifest = "<Manifest v='1'>\r\n  <File Name=\"a&amp;b.txt\" Crc=\"x\"/>\t\r\n"
                                 "  <!-- \xc3\xa9 --><File Name=\"\xe2\x82\xac\"   Target=\"t\" /></Manifest>";
    const std::wstring digest = CHAULUtils::calculateCRC(manifest.data(), manifest.size());
    for (const bool crcFirst : {true, false}) {
        const std::string crc = "<Crc>" + Platform::WideToUtf8(digest) + "</Crc>";
        const std::string body = "<?xml version=\"1.0\"?>\r\n<Response Status=\"true\">\r\n" +
                                 (crcFirst ? crc + manifest : manifest + "\n" + crc) + "\r\n</Response>\r\n";
        CCheckReply reply;
        ASSERT_TRUE(ReadCheckReply(body, reply));
        EXPECT_TRUE(reply.hasManifest);
        EXPECT_EQ(reply.manifest, manifest);
        EXPECT_EQ(reply.crc, digest);
    }
    EXPECT_EQ(Logged().find("WARN"), std::string::npos) << Logged();

    // A Manifest that is not the one the Crc names is not taken at all.
    CCheckReply reply;
    EXPECT_FALSE(ReadCheckReply("<Response><Crc>0000</Crc>" + manifest + "</Response>", reply));
    EXPECT_NE(Logged().find("ERROR crc response refused: the Manifest received has the digest " +
                            Platform::WideToUtf8(digest) + ", not the Crc 0000"),
              std::string::npos)
        << Logged();
}

TEST_F(CheckReply, InvalidUtf8IsRefusedAndNothingIsRead)
{
    const std::string bad[] = {
        "<Response><Crc>\xff</Crc></Response>",
        "<Response><Crc>ok</Crc><Manifest a=\"\xc0\xaf\"/></Response>",           // overlong "/"
        "<Response><Params><Param Name=\"A\" Value=\"\xed\xa0\x80\"/></Params></Response>", // surrogate
        "<Response><Crc>ok</Crc></Response>\xe2\x82",                                 // cut short
    };
    for (const std::string& body : bad) {
        CCheckReply reply;
        EXPECT_FALSE(ReadCheckReply(body, reply));
        EXPECT_EQ(reply.crc, L"");
        EXPECT_FALSE(reply.hasManifest);
        EXPECT_TRUE(reply.params.empty());
        EXPECT_FALSE(ReadPostReply(body, true));
        EXPECT_FALSE(ReadPostReply(body, false));
    }
    const std::string log = Logged();
    EXPECT_NE(log.find("ERROR crc response refused: not valid UTF-8"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR post response refused: not valid UTF-8"), std::string::npos) << log;
}

TEST_F(CheckReply, DebugDumpMasksSecrets)
{
    const std::string body = "<Response Token=\"t0ken\"><Crc>c</Crc><Params><Param Name=\"Password\" Value=\"s3cret\"/>"
                             "<Param Name=\"Site\" Value=\"visible\"/></Params><ClientSecret>hush</ClientSecret>"
                             "</Response>";
    CCheckReply reply;
    ASSERT_TRUE(ReadCheckReply(body, reply));
    ASSERT_EQ(reply.params.size(), 2u);
    EXPECT_EQ(reply.params[0].second, L"s3cret") << "masked in the log only";
    EXPECT_TRUE(ReadPostReply(body, true));
    EXPECT_FALSE(ReadPostReply("not xml, password=abc", true));
    const std::string log = Logged();
    for (const char* secret : {"t0ken", "s3cret", "hush", "abc"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
    EXPECT_NE(log.find("Value=\"visible\""), std::string::npos) << log;
    EXPECT_NE(log.find("Name=\"Password\" Value=\"********\""), std::string::npos) << log;
    EXPECT_NE(log.find("not a well-formed document; not shown"), std::string::npos) << log;

    // Deep nesting is cut off, not walked without end.
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "<a>";
    for (int i = 0; i < 200; ++i)
        deep += "</a>";
    EXPECT_NE(RedactReplyForLog(deep).find(L"nested too deep"), std::wstring::npos);
}

// File sources in the dumped reply lose their user part and the values of
// their signing query parameters; the rest of each URL stays readable.
TEST_F(CheckReply, DebugDumpRedactsCredentialsAndSignedQueriesOfUrls)
{
    const std::string body =
        "<Response><Manifest><Files>"
        "<File Name=\"a.bin\" Url=\"https://alice:pa55@cdn.example/a.bin?sv=1&amp;sig=S1GN&amp;se=2\"/>"
        "<File Name=\"b.bin\" Url=\"https://s3.example/b.bin?X-Amz-Credential=AKIA9&amp;X-Amz-Signature=beef42\"/>"
        "<File Name=\"c.bin\" Url=\"https://h.example/c.bin?token=t0k3n\"/>"
        "</Files></Manifest></Response>";
    CCheckReply reply;
    ASSERT_TRUE(ReadCheckReply(body, reply));
    EXPECT_NE(reply.manifest.find("alice:pa55@"), std::string::npos) << "redacted in the log only";
    const std::string log = Captured();
    for (const char* secret : {"alice", "pa55", "S1GN", "AKIA9", "beef42", "t0k3n"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
    for (const char* kept : {"https://***@cdn.example/a.bin?sv=1&amp;sig=********&amp;se=2",
                             "X-Amz-Signature=********", "https://h.example/c.bin?token=********"})
        EXPECT_NE(log.find(kept), std::string::npos) << kept << " not in " << log;
}

class PostReply : public HaulTest::CLoggedTest {};

TEST_F(PostReply, AcceptedUnlessTheServerSaysOtherwise)
{
    const std::tuple<const char*, bool, bool> cases[] = {
        {"<Response Status=\"FALSE\"/>", true, false},
        {"<Response/>", true, true},
        {"<Response Status=\"\"/>", true, true},
        {"<Other Status=\"true\"/>", true, false},
        {"", true, false},
        {"", false, true},
        {"<Response Status=\"false\"/>", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadPostReply(std::get<0>(c), std::get<1>(c)), std::get<2>(c))
            << std::get<0>(c) << " parse " << std::get<1>(c);
    const std::string log = Logged();
    EXPECT_NE(log.find("DEBUG failure status is returned from server!"), std::string::npos);
    EXPECT_NE(log.find("ERROR Upload file response couldn't be parsed!"), std::string::npos);
    EXPECT_NE(log.find("DEBUG Just pass the HTTP Response along to caller without parsing"), std::string::npos);
}

} // namespace
