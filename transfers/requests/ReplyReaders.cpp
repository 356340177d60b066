/*
 * Turns the UTF-8 body of a server reply into a yes or no and, for a manifest check, the data that
 * comes with it. Both readers refuse invalid UTF-8 and log a masked dump first; then they parse,
 * look for the Response root and test its Status, except that ReadPostReply stops after the dump
 * when parsing is off. The dump parses and changes a document of its own, so masking never touches
 * what the readers extract. ReadCheckReply goes on to collect Crc, Manifest and Params and checks
 * the manifest against its digest.
 */
#include "transfers/requests/ReplyReaders.h"

#include "transfers/HAULUtils.h"

#include "logging/Logger.h"
#include "platform/text/Redact.h"
#include "platform/text/TextUtil.h"
#include "platform/text/UrlRules.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"

#include <algorithm>

namespace {

// Deeper documents are not walked for the dump.
constexpr int kMaxDumpDepth = 64;
// Longest retry delay taken: its milliseconds fit an int.
constexpr int64_t kMaxRetrySeconds = 2147483;

bool IsFalse(const std::wstring& status)
{
    return Platform::AsciiLower(status) == L"false";
}

// Each child of the open element is looked up from the first one.
bool FindChild(CMarkup& doc, const wchar_t* name)
{
    // FindElem searches onward from the current position, so without the reset a Crc standing
    // after which Manifest was found first would be missed; with it, the order of the children in
    // the reply does not matter.
    doc.ResetMainPos();
    return doc.FindElem(name);
}

// A longer delay waits the longest a wait can; a negative or non-numeric
// one is no delay.
int64_t ReadDelayMs(CLogger& log, const std::wstring& text)
{
    const std::wstring t = Platform::Trim(text);
    if (t.empty())
        return 0;
    int64_t seconds = 0;
    for (wchar_t c : t) {
        if (c < L'0' || c > L'9') {
            QVN_LOG(log, WARN, L"Retry Delay \"" << text << L"\" is not a number of seconds; ignored");
            return 0;
        }
        // Capping at one above the limit after each digit keeps the product far from overflow
        // however long the text is, and still lets the test below tell too long from exactly the
        // limit: "9999999999" stays at 2147484 and ends as 2147483 seconds, or 2147483000 ms.
        seconds = std::min<int64_t>(seconds * 10 + (c - L'0'), kMaxRetrySeconds + 1);
    }
    if (seconds > kMaxRetrySeconds) {
        QVN_LOG(log, WARN, L"Retry Delay \"" << text << L"\" is longer than the longest wait; "
                                             << kMaxRetrySeconds << L" seconds are waited");
        seconds = kMaxRetrySeconds;
    }
    return seconds * 1000;
}

} // namespace

std::wstring RedactReplyForLog(std::string_view body)
{
    const std::wstring size = std::to_wstring(body.size()) + L" bytes";
    if (!Platform::IsValidUtf8(body))
        return L"(" + size + L", not valid UTF-8; not shown)";
    CMarkup doc;
    if (!doc.SetDoc(Platform::Utf8ToWide(body)))
        return L"(" + size + L", not a well-formed document; not shown)";
    const std::wstring mask = Platform::kRedactedMask;
    int depth = 0;
    for (;;) {
        // A depth-first walk: with no further sibling it steps back to the parent and goes on
        // after it, and at depth 0 it is finished. Childless elements are entered too, so each
        // IntoElem is paired with one OutOfElem and depth stays true.
        if (!doc.FindElem()) {
            if (depth == 0)
                break;
            doc.OutOfElem();
            --depth;
            continue;
        }
        for (int i = 0;; ++i) {
            const std::wstring name = doc.GetAttribName(i);
            if (name.empty())
                break;
            if (Platform::IsSecretName(name))
                doc.SetAttrib(name.c_str(), mask.c_str());
        }
        if (doc.GetTagName() == L"Param" && Platform::IsSecretName(doc.GetAttrib(L"Name")))
            doc.SetAttrib(L"Value", mask.c_str());
        if (Platform::IsSecretName(doc.GetTagName()) && !doc.GetData().empty())
            doc.SetData(mask.c_str());
        // The root is at depth 0, so an element found on the 65th level gives up the whole dump; a
        // partly masked document is never returned.
        if (depth >= kMaxDumpDepth)
            return L"(" + size + L", nested too deep to show)";
        doc.IntoElem();
        ++depth;
    }
    // File sources may carry a user part or a signed query.
    return Platform::RedactUrlsInText(doc.GetDoc());
}

bool ReadCheckReply(std::string_view body, CCheckReply& reply)
{
    static CLogger* const logger = new CLogger("CCRCManifestFileResAction"); // never destroyed: a transfer may log at exit
    CLogger& log = *logger;
    // Cleared first, so a reused reply keeps nothing from an earlier call when this one returns
    // early.
    reply = CCheckReply();
    if (!Platform::IsValidUtf8(body)) {
        QVN_LOG(log, ERROR, L"crc response refused: not valid UTF-8 (" << body.size() << L" bytes)");
        return false;
    }
    QVN_LOG(log, DEBUG, RedactReplyForLog(body));
    CMarkup doc;
    if (!doc.SetDoc(Platform::Utf8ToWide(body))) {
        QVN_LOG(log, ERROR, L"crc response couldn't be parsed!");
        return false;
    }
    if (!doc.FindElem(L"Response")) {
        QVN_LOG(log, DEBUG, L"couldn't get the response tag from the response stream!");
        return false;
    }
    if (IsFalse(doc.GetAttrib(L"Status"))) {
        QVN_LOG(log, DEBUG, L"failure status is returned from server!");
        doc.IntoElem();
        if (FindChild(doc, L"Retry"))
            reply.retryDelayMs = ReadDelayMs(log, doc.GetAttrib(L"Delay"));
        return false;
    }
    QVN_LOG(log, DEBUG, L"success status is returned from server!");
    reply.success = true;
    doc.IntoElem();
    if (FindChild(doc, L"Crc"))
        reply.crc = doc.GetData();
    if (FindChild(doc, L"Manifest")) {
        reply.hasManifest = true;
        // The parsed document keeps the source text, so this is the bytes as sent.
        reply.manifest = Platform::WideToUtf8(doc.GetSubDoc());
        // The digest is compared without regard to letter case; a reply without a Crc has nothing
        // to compare with, and its manifest is taken as it is.
        const std::wstring digest = CHAULUtils::calculateCRC(reply.manifest.data(), reply.manifest.size());
        // Stored, it would make every later heartbeat send a digest the
        // server does not know.
        if (!reply.crc.empty() && Platform::AsciiLower(reply.crc) != Platform::AsciiLower(digest)) {
            QVN_LOG(log, ERROR,
                    L"crc response refused: the Manifest received has the digest " << digest << L", not the Crc "
                                                                                      << reply.crc);
            return false;
        }
    }
    if (FindChild(doc, L"Params")) {
        reply.hasParams = true;
        doc.IntoElem();
        // FindElem moves on from the last match, so this visits the Param children in document
        // order and passes over elements of other names.
        while (doc.FindElem(L"Param")) {
            std::wstring name = doc.GetAttrib(L"Name"), value = doc.GetAttrib(L"Value");
            if (!name.empty() && !value.empty())
                reply.params.emplace_back(std::move(name), std::move(value));
        }
    }
    return true;
}

bool ReadPostReply(std::string_view body, bool parse)
{
    static CLogger* const logger = new CLogger("CUploadResponseAction"); // never destroyed: a transfer may log at exit
    CLogger& log = *logger;
    if (!Platform::IsValidUtf8(body)) {
        QVN_LOG(log, ERROR, L"post response refused: not valid UTF-8 (" << body.size() << L" bytes)");
        return false;
    }
    QVN_LOG(log, DEBUG, RedactReplyForLog(body));
    // The UTF-8 test above holds here too; beyond that, without parsing, the text counts as
    // accepted whatever Status it carries.
    if (!parse) {
        QVN_LOG(log, DEBUG, L"Just pass the HTTP Response along to caller without parsing");
        return true;
    }
    CMarkup doc;
    if (!doc.SetDoc(Platform::Utf8ToWide(body))) {
        QVN_LOG(log, ERROR, L"Upload file response couldn't be parsed!");
        return false;
    }
    if (!doc.FindElem(L"Response")) {
        QVN_LOG(log, DEBUG, L"couldn't get the response tag from the response stream!");
        return false;
    }
    if (IsFalse(doc.GetAttrib(L"Status"))) {
        QVN_LOG(log, DEBUG, L"failure status is returned from server!");
        return false;
    }
    QVN_LOG(log, DEBUG, L"success status is returned from server!");
    return true;
}
