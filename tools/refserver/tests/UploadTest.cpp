// Result and attribute uploads as the file request manager posts them for
// the router: the DataCrc checked against the document, Status "true" or,
// on request, "false"; a document that fails its checks is a 400 with the
// problem recorded, which the agent takes as a failed upload.
#include "tools/refserver/tests/RefTestSupport.h"
#include "tools/refserver/src/Text.h"

#include "transfers/HaulmasterApi.h"
#include "transfers/HaulmasterExports.h"

#include "platform/text/Utf.h"

namespace {

using RefTest::W;

// Posts result and attribute documents to an in-process server and checks both ends: the status
// the client library reports and the request the server recorded. Post wraps a document in the
// request envelope and sends it through the library, while Fetch is used where the reply body
// itself matters. The server keeps its requests in order, so tests look at the last one after a
// post, or by index at the end. The accented letters in kResults make its UTF-8 bytes differ from
// its wide characters, so its digest matches only if the text survives both conversions.
const std::string kResults = "<ActionResult Version=\"1.0\" Date=\"2026-12-15 07:00:00 +0000\"><ResultItem>"
                             "<ActionID>A1</ActionID><ActionSeq>1</ActionSeq><ScriptID>inv.lua</ScriptID>"
                             "<EndSeq>1</EndSeq><Status>0</Status><Result>r\xC3\xA9sum\xC3\xA9 &amp; more</Result>"
                             "<ErrorCode>0</ErrorCode><modified>2026-12-15 06:59:00 +0000</modified></ResultItem>"
                             "<ResultItem><ActionID>A2</ActionID><ActionSeq>2</ActionSeq><ScriptID>c.lua</ScriptID>"
                             "<EndSeq>1</EndSeq><Status>3</Status><Result></Result><ErrorCode>-1004</ErrorCode>"
                             "<modified>2026-12-15 06:59:00 +0000</modified></ResultItem></ActionResult>";
// Level a holds two Data elements and level b one, which gives the "a,b" and the 3 items expected
// below.
const std::string kAttributes = "<Repository Version=\"1.0\" Date=\"2026-12-15 07:00:00 +0000\">"
                                "<level name=\"a\"><Data name=\"x\" value=\"1\" modified=\"2026-12-15 06:59:00 +0000\"/>"
                                "<Data name=\"y\" value=\"2\" modified=\"2026-12-15 06:59:00 +0000\"/></level>"
                                "<level name=\"b\"><Data name=\"z\" value=\"3\" modified=\"2026-12-15 06:59:00 +0000\"/>"
                                "</level></Repository>";

std::string Upper(std::string s)
{
    // toupper is defined only for unsigned char values and EOF, so a char that may be negative is
    // cast first.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class UploadTest : public RefTest::CRefTest {
protected:
    // Posted as the router's upload proxy does it: "<Request>", the context,
    // the document, "</Request>", through the library's Upload export.
    int Post(const QvRef::CRefServer& server, const std::string& type, const std::string& dataCrc,
             const std::string& document)
    {
        // The empty argument fills the context's Crc element; only DataCrc carries the digest
        // under test. The digest is taken over the document alone, not over the envelope.
        const std::wstring payload =
            Platform::Utf8ToWide("<Request>" + Context(type, "HW-42", "", dataCrc) + document + "</Request>");
        // Each post uses a fresh client and releases it, so no status carries over from an earlier
        // upload.
        const int id = RefTest::NewHttpClient();
        const wchar_t* data[] = {payload.c_str()};
        // The 1 expected here is not the outcome of the transfer; that is read with QueryStatus
        // once RunSync has returned.
        EXPECT_EQ(::Upload(id, W(server.ServerUrl()).c_str(), nullptr, 1, data, 1, nullptr, 0), 1);
        ::RunSync(id);
        int status = 0;
        ::QueryStatus(id, &status);
        ::UninitClient(id);
        return status;
    }
};

TEST_F(UploadTest, TheDataCrcDecidesAndProblemsAre400)
{
    auto server = Server();
    const std::string resultsCrc = QvRef::Sha1Hex(kResults);
    // ResultItem is never closed, so the text has the right root name but does not parse.
    const std::string notXml = "<ActionResult Version=\"1.0\"><ResultItem></ActionResult>";
    // The bad documents come with their own correct digest, so a wrong digest cannot be what
    // refuses them. The last case has no document at all, and its digest belongs to kResults.
    struct Case {
        const char* what;
        const char* type;
        std::string dataCrc;
        std::string document;
        const char* kind;
        int httpStatus;
        const char* problem; // "" none
    } cases[] = {
        {"results with their digest", "SCRIPT_RESULT_REQUEST", resultsCrc, kResults, "ActionResult", 200, ""},
        {"a digest in capitals", "SCRIPT_RESULT_REQUEST", Upper(resultsCrc), kResults, "ActionResult", 200, ""},
        {"attributes with their digest", "DEVICE_ATTRIBUTE_REQUEST", QvRef::Sha1Hex(kAttributes), kAttributes,
         "Repository", 200, ""},
        {"a wrong digest", "SCRIPT_RESULT_REQUEST", QvRef::Sha1Hex(kAttributes), kResults, "ActionResult", 400,
         "is not the SHA-1 of the document"},
        {"no digest", "SCRIPT_RESULT_REQUEST", "", kResults, "ActionResult", 400, "no DataCrc"},
        {"a digest left unfilled", "DEVICE_ATTRIBUTE_REQUEST", "%DataCrc%", kAttributes, "Repository", 400,
         "no DataCrc"},
        {"a document that is not XML", "SCRIPT_RESULT_REQUEST", QvRef::Sha1Hex(notXml), notXml, "ActionResult", 400,
         "not well-formed XML"},
        {"the other type's document", "SCRIPT_RESULT_REQUEST", QvRef::Sha1Hex(kAttributes), kAttributes,
         "ActionResult", 400, "not <ActionResult>"},
        {"no document", "DEVICE_ATTRIBUTE_REQUEST", resultsCrc, "", "Repository", 400, "no Repository document"},
    };
    // The order of the cases counts: the checks after the loop use requests[0] and requests[2],
    // the first and third case. A case added before them shifts those indices.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int status = Post(*server, c.type, c.dataCrc, c.document);
        // The client knows only success or failure; the HTTP status and the reason are checked on
        // the server's record.
        EXPECT_EQ(status, c.httpStatus == 200 ? HAUL_UPLOAD_SUCCESS : HAUL_UPLOAD_FAILED) << Logged();
        const auto last = server->Requests().back();
        EXPECT_EQ(last.method, "POST");
        EXPECT_EQ(last.path, "/agent");
        EXPECT_EQ(last.kind, c.kind);
        EXPECT_EQ(last.status, c.httpStatus);
        // An empty expectation needs its own branch, because find("") succeeds in any string and
        // would let an unexpected problem pass.
        if (*c.problem == '\0') {
            EXPECT_EQ(last.problem, "");
        } else {
            EXPECT_NE(last.problem.find(c.problem), std::string::npos) << last.problem;
        }
        // The context's fields must be recorded for refused uploads too, even when the document is
        // not well-formed XML.
        EXPECT_EQ(last.fields.at("HardwareID"), "HW-42");
    }
    // What a good document said.
    const auto requests = server->Requests();
    // kResults has two ResultItem elements, A1 and A2, and their ids are joined with a comma in
    // document order.
    EXPECT_EQ(requests[0].fields.at("ActionIDs"), "A1,A2");
    EXPECT_EQ(requests[0].fields.at("Items"), "2");
    EXPECT_EQ(requests[2].fields.at("Levels"), "a,b");
    EXPECT_EQ(requests[2].fields.at("Items"), "3");
}

TEST_F(UploadTest, UploadsAreRefusedOnRequest)
{
    auto server = Server();
    server->SetUploadReply(false);
    EXPECT_EQ(Post(*server, "SCRIPT_RESULT_REQUEST", QvRef::Sha1Hex(kResults), kResults), HAUL_UPLOAD_FAILED);
    const auto refused = server->Requests().back();
    // A refusal travels in the reply body while HTTP still says 200, so the client must read the
    // Status attribute to report a failure.
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.problem, "") << "a refusal asked for is no fault of the agent";
    server->SetUploadReply(true);
    // The same document and digest now succeed, which shows that the refusal came from the switch
    // alone.
    EXPECT_EQ(Post(*server, "SCRIPT_RESULT_REQUEST", QvRef::Sha1Hex(kResults), kResults), HAUL_UPLOAD_SUCCESS);
    // Fetch shows the exact reply body, which the library's status hides. The line break after the
    // closing tag must not spoil the parsing of the request.
    const RefTest::CReply reply =
        Fetch(server->ServerUrl(), "POST",
              "<Request>" + Context("SCRIPT_RESULT_REQUEST", "HW", "", QvRef::Sha1Hex(kResults)) + kResults +
                  "</Request>\r\n");
    EXPECT_EQ(reply.body, "<Response Status=\"true\"/>");
    server->SetUploadReply(false);
    // The digest is correct here as well, so "false" can come only from the setting.
    EXPECT_EQ(Fetch(server->ServerUrl(), "POST",
                    "<Request>" + Context("SCRIPT_RESULT_REQUEST", "HW", "", QvRef::Sha1Hex(kResults)) + kResults +
                        "</Request>")
                  .body,
              "<Response Status=\"false\"/>");
}

} // namespace
