// Uploads and posts to the server through one client, run on the caller's
// thread. Everything a caller names (file names, paths, CRCs) enters the
// request's XML escaped, once, through the variable substitution.
#include "Common/UploadProxy.h"

#include "Common/HaulmasterTable.h"
#include "logging/Logger.h"
#include "platform/text/Redact.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"
#include "utilities/FileUtils.h"
#include "utilities/SHA1.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

CLogger s_uploadProxyLogger("CUploadProxy");

// The placeholder names here must match the keys BuildFileRequest puts in its map, since a
// placeholder without an entry would stay in the request as text.
const wchar_t kType3Template[] =
    L"<File><Name>%Name%</Name><DestinationFileName>%DestinationFileName%</DestinationFileName>"
    L"<CRC>%CRC%</CRC></File>";
const wchar_t kType1Template[] = L"<File><DestinationFileName>%DestinationFileName%</DestinationFileName></File>";

// An empty result means the file is missing or could not be hashed; AddFile refuses the file on
// it. The hex digest is what later fills the CRC placeholder.
std::wstring FileSha1(const std::wstring& path)
{
    if (!FileExists(path))
        return std::wstring();
    CSHA1 sha1;
    if (!sha1.HashFile(Platform::WideToUtf8(path).c_str())) {
        QVN_LOG(s_uploadProxyLogger, ERROR, L"error during calculating sha1 for file : " << path);
        return std::wstring();
    }
    sha1.Final();
    return Platform::Utf8ToWide(sha1.ReportHashString(CSHA1::REPORT_HEX));
}

// A URL's user information ("user:password@") does not reach the log.
std::wstring UrlForLog(const std::wstring& url)
{
    // Only an "@" before the first "/" after the scheme counts as the end of user information.
    // Without a scheme the search starts at 0: "u:p@host/x" has "@" at 3 and "/" at 8 and becomes
    // "********@host/x", while "host/a@b" has "/" at 4 before "@" at 6 and comes back unchanged.
    const auto scheme = url.find(L"://");
    const auto start = scheme == std::wstring::npos ? 0 : scheme + 3;
    const auto at = url.find(L'@', start);
    const auto slash = url.find(L'/', start);
    if (at == std::wstring::npos || (slash != std::wstring::npos && slash < at))
        return url;
    return url.substr(0, start) + L"********" + url.substr(at);
}

// The reply map for a DEBUG line: secret names masked, URLs without their
// user information, and the reply's bodies (which may carry credentials in
// their markup) only by length.
std::wstring DescribeReply(const HAULVariableMap& vars)
{
    std::wstring text;
    for (const auto& entry : vars) {
        text += entry.first + L",";
        if (entry.first == L"RESPONSE" || entry.first == L"HEADER")
            text += L"<" + std::to_wstring(entry.second.size()) + L" characters>";
        else if (entry.second.find(L"://") != std::wstring::npos)
            text += UrlForLog(Platform::RedactValue(entry.first, entry.second));
        else
            text += Platform::RedactValue(entry.first, entry.second);
        text += L"\n";
    }
    return text;
}

std::vector<const wchar_t*> Pointers(const std::vector<std::wstring>& texts)
{
    // The result points into the given strings and owns nothing, so the vector passed in must stay
    // alive and unchanged for as long as the pointers are used.
    std::vector<const wchar_t*> pointers;
    pointers.reserve(texts.size());
    for (const auto& text : texts)
        pointers.push_back(text.c_str());
    return pointers;
}

} // namespace

// An unknown type is only logged here. The object can still collect data, and Upload is where it
// returns false without sending.
CUploadProxy::CUploadProxy(int type) : m_type(type)
{
    if (type == UPLOAD_FILES)
        m_fileTemplate = kType3Template;
    else if (type == UPLOAD_CRC_CHECK)
        m_fileTemplate = kType1Template;
    else if (type != UPLOAD_POST && type != UPLOAD_GENERIC_FILES)
        QVN_LOG(s_uploadProxyLogger, ERROR, L"unknown upload type " << type << L": the upload will fail");
}

CUploadProxy::~CUploadProxy() = default;

// Adds to whichever buffer is in use, wide or UTF-8. A stream still waiting is read in first,
// because its bytes belong before this text. If that read fails the text is dropped, and
// m_streamFailed makes Upload refuse.
void CUploadProxy::AppendData(const std::wstring& text)
{
    if (m_stream && !TakeStream())
        return;
    if (m_utf8)
        m_utf8Data += Platform::WideToUtf8(text);
    else
        m_data += text;
}

void CUploadProxy::AddData(const std::wstring& text)
{
    QVN_TRACER(s_uploadProxyLogger, "AddData");
    if (Initialize())
        AppendData(text);
}

void CUploadProxy::AddData(std::wstring&& text)
{
    QVN_TRACER(s_uploadProxyLogger, "AddData");
    if (!Initialize())
        return;
    // Moving replaces m_data, so it is done only when nothing would be lost. No stream can be
    // skipped by it, as AddUtf8Stream switches to UTF-8 before it stores a reader.
    if (!m_utf8 && m_data.empty())
        m_data = std::move(text);
    else
        AppendData(text);
}

// The reader is kept, not called: it runs later, in TakeStream or while the request is being
// posted. Whatever it refers to has to live until then, and it must deliver exactly size bytes.
void CUploadProxy::AddUtf8Stream(std::size_t size, Utf8Reader read)
{
    QVN_TRACER(s_uploadProxyLogger, "AddData");
    if (!Initialize())
        return;
    // The text comes after everything added so far: data added later goes
    // after it, so what came before is read into the data first.
    if (m_stream && !TakeStream())
        return;
    // The empty string adds nothing; the call is made to convert the wide text gathered so far and
    // switch to UTF-8.
    AddUtf8Data(std::string());
    m_streamSize = size;
    m_stream = std::move(read);
}

// Turns a waiting stream into ordinary data at the end of m_utf8Data; with no stream it succeeds
// at once. For a size of 10 and reads of 4, 4 and 0, got stops at 8, m_utf8Data is left as it was
// and the result is false.
bool CUploadProxy::TakeStream()
{
    if (!m_stream)
        return true;
    std::string text(m_streamSize, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const std::size_t n = m_stream(text.data() + got, text.size() - got);
        // A count above the remaining room would carry got past the size, so it ends the read just
        // as 0 does.
        if (n == 0 || n > text.size() - got)
            break;
        got += n;
    }
    // Cleared before the length is checked, so a reader that failed is not called again.
    m_stream = nullptr;
    m_streamSize = 0;
    if (got < text.size()) {
        QVN_LOG(s_uploadProxyLogger, ERROR, L"the data ended after " << got << L" of " << text.size() << L" bytes");
        m_streamFailed = true; // the upload is refused: its body would be cut short
        return false;
    }
    m_utf8Data += text;
    return true;
}

void CUploadProxy::AddUtf8Data(std::string&& utf8)
{
    QVN_TRACER(s_uploadProxyLogger, "AddData");
    if (!Initialize())
        return;
    // The switch happens once and carries the earlier wide text over, so the order of the data is
    // kept. From then on AppendData converts what it is given.
    if (!m_utf8) {
        m_utf8 = true;
        m_utf8Data = Platform::WideToUtf8(m_data);
        // Swapping with a temporary frees the buffer, which clear() need not do.
        std::wstring().swap(m_data);
    }
    // Empty input skips this, so a mere switch to UTF-8 does not force a waiting stream into
    // memory.
    if (!utf8.empty() && m_stream && !TakeStream())
        return;
    if (m_utf8Data.empty())
        m_utf8Data = std::move(utf8);
    else
        m_utf8Data += utf8;
}

// Only stored here. The two posting methods pass it to the library; PublishFiles does not use it.
bool CUploadProxy::SetContentType(const std::wstring& contentType)
{
    QVN_TRACER(s_uploadProxyLogger, "SetContentType");
    m_contentType = contentType;
    return true;
}

// Queues a file for the next Upload and sends nothing. For UPLOAD_FILES the hash is taken now,
// while the path goes to the library only in Upload, so the file must not change in between.
bool CUploadProxy::AddFile(const std::wstring& name, const std::wstring& localPath,
                           const std::wstring& destinationFileName)
{
    if (!Initialize())
        return false;
    if (name.empty() || destinationFileName.empty()) {
        QVN_LOG(s_uploadProxyLogger, DEBUG, L"one or more of input strings are empty");
        return false;
    }
    CFileRecord record{name, localPath, destinationFileName, std::wstring()};
    if (m_type == UPLOAD_FILES) {
        record.crc = FileSha1(localPath);
        if (record.crc.empty()) {
            QVN_LOG(s_uploadProxyLogger, ERROR, L"couldn't get the crc of file: " << localPath);
            return false;
        }
    }
    m_files.push_back(std::move(record));
    return true;
}

void CUploadProxy::BuildFileRequest()
{
    if (m_files.empty())
        return;
    m_fileCount = static_cast<int>(m_files.size());
    // Both lists are rebuilt from m_files in the same order, because PublishFiles hands them over
    // as parallel arrays: entry i of one belongs to entry i of the other.
    if (m_type == UPLOAD_GENERIC_FILES || m_type == UPLOAD_FILES) {
        m_partNames.clear();
        m_localFiles.clear();
        for (const auto& file : m_files) {
            m_partNames.push_back(file.name);
            m_localFiles.push_back(file.localPath);
        }
    }
    if (m_type != UPLOAD_CRC_CHECK && m_type != UPLOAD_FILES)
        return;
    // Goes after the caller's data and before Upload calls WrapData, so the list ends up inside
    // the root element.
    AppendData(L"<Files>");
    for (const auto& file : m_files) {
        // A fresh copy for each file, since the substitution edits the text in place and would
        // leave no placeholders for the next one.
        std::wstring request = m_fileTemplate;
        const HAULVariableMap values{
            {L"CRC", file.crc}, {L"DestinationFileName", file.destinationFileName}, {L"Name", file.name}};
        SubstituteMapVariables(values, request);
        QVN_LOG(s_uploadProxyLogger, DEBUG, L"request for File:" << request);
        AppendData(request);
    }
    AppendData(L"</Files>");
}

// The order matters: the file list is added, the data is wrapped, the sync flag is set, the
// request is handed over, and only then are the queued jobs run. A failure at one step returns
// false and skips those after it.
bool CUploadProxy::Upload(const std::wstring& rootTag, const std::wstring& url, int flag)
{
    QVN_TRACER(s_uploadProxyLogger, "Upload");
    if (!Initialize())
        return false;
    BuildFileRequest();
    // Types 2 and 3 read their fields from wide text.
    if (m_utf8 && m_type != UPLOAD_POST && m_type != UPLOAD_CRC_CHECK) {
        // The stream has to be in m_utf8Data before the conversion below, which covers nothing
        // else. With m_utf8 then false, WrapData takes its wide branch.
        if (!TakeStream())
            return false;
        m_data = Platform::Utf8ToWide(m_utf8Data);
        std::string().swap(m_utf8Data);
        m_utf8 = false;
    }
    // The methods that add data return nothing, so a stream that broke off while they read it is
    // reported only here.
    if (m_streamFailed) {
        m_streamFailed = false;
        return false;
    }
    WrapData(rootTag);

    const auto setSync = Exports().SetSyncFlag;
    if (!setSync) {
        QVN_LOG(s_uploadProxyLogger, DEBUG, L"Couldn't get the Proc Addr of SetSyncFlag");
        return false;
    }
    if (setSync(m_clientId, 1) != 1) {
        QVN_LOG(s_uploadProxyLogger, DEBUG, L"Upload call is failed");
        return false;
    }
    if (m_type == UPLOAD_POST || m_type == UPLOAD_CRC_CHECK) {
        // On failure the data stays in place; it is released below only once the library has
        // accepted it.
        if (!(m_utf8 ? PostUtf8Data(url, flag) : PostData(url, flag)))
            return false;
        // The library holds the body now (as UTF-8): our copy need not wait
        // for the transfer beside it.
        std::wstring().swap(m_data);
        std::string().swap(m_utf8Data);
        // The reader has been used up by now and cannot supply its bytes a second time.
        m_stream = nullptr;
        m_streamSize = 0;
    } else if (m_type == UPLOAD_GENERIC_FILES || m_type == UPLOAD_FILES) {
        if (!PublishFiles(url, flag))
            return false;
    } else {
        QVN_LOG(s_uploadProxyLogger, ERROR, L"unknown upload type " << m_type << L", nothing sent");
        return false;
    }
    // The calls above only hand the work over; the outcome of the upload is decided here.
    if (!RunQueuedJobs())
        return false;
    return true;
}

// Wrapped in place: a large body is not built a second time.
void CUploadProxy::WrapData(const std::wstring& rootTag)
{
    if (rootTag.empty())
        return;
    if (m_utf8) {
        m_rootTag = Platform::WideToUtf8(rootTag); // put around the text as it is read
        return;
    }
    // Start and end tag add the name twice plus five characters, two brackets in the first and
    // three characters in the second. For a name of 4 letters that is 6 + 7 = 13, so neither
    // insertion has to reallocate.
    m_data.reserve(m_data.size() + 2 * rootTag.size() + 5);
    m_data.insert(0, L"<" + rootTag + L">");
    m_data.append(L"</").append(rootTag).append(1, L'>');
}

namespace {

// The request as the library reads it: the root's start tag, the data, the
// text read part by part, the root's end tag.
class CPayloadReader {
public:
    // The data and the stream are held by reference, so both must outlive the reader and the data
    // must not change while it is read. The two tags are its own copies.
    CPayloadReader(const std::string& rootTag, const std::string& data, CUploadProxy::Utf8Reader& stream,
                   std::size_t streamSize)
        : m_head(rootTag.empty() ? std::string() : "<" + rootTag + ">"), m_data(data), m_stream(stream),
          m_streamLeft(streamSize), m_foot(rootTag.empty() ? std::string() : "</" + rootTag + ">")
    {
    }
    // Shrinks as the stream is consumed, so it gives the full length only before the first read.
    // With tag "R", 10 bytes of data and a stream of 5, that is 3 + 10 + 5 + 4 = 22.
    std::size_t Size() const { return m_head.size() + m_data.size() + m_streamLeft + m_foot.size(); }

    // The callback given to the library, with self being the reader. It returns the number of
    // bytes written, 0 at the end, or -1 on failure.
    static long long Read(void* self, char* buffer, std::size_t room)
    {
        try {
            return static_cast<CPayloadReader*>(self)->Next(buffer, room);
        } catch (...) {
            // Nothing may cross the library's C interface.
            return -1;
        }
    }

private:
    // Walks through the parts in order: 0 start tag, 1 data, 2 stream, 3 end tag. One call copies
    // from a single part, so it may fill less than room before the end; the caller has to keep
    // calling.
    long long Next(char* buffer, std::size_t room)
    {
        for (;;) {
            switch (m_part) {
            case 0:
            case 1:
            case 3: {
                const std::string_view part = m_part == 0   ? std::string_view(m_head)
                                              : m_part == 1 ? std::string_view(m_data)
                                                            : std::string_view(m_foot);
                if (m_at < part.size()) {
                    const std::size_t n = std::min(room, part.size() - m_at);
                    std::memcpy(buffer, part.data() + m_at, n);
                    m_at += n;
                    return static_cast<long long>(n);
                }
                break;
            }
            case 2:
                if (m_streamLeft > 0) {
                    // The total size was announced beforehand, so a stream that ends early is an
                    // error, not an end: the body would be shorter than promised.
                    const std::size_t n = m_stream ? m_stream(buffer, std::min(room, m_streamLeft)) : 0;
                    if (n == 0 || n > std::min(room, m_streamLeft))
                        return -1;
                    m_streamLeft -= n;
                    return static_cast<long long>(n);
                }
                break;
            // m_part stays past the last part, so further calls keep returning 0.
            default: return 0;
            }
            // An exhausted or empty part moves on within the same call, since returning 0 here
            // would be taken as the end of the request.
            ++m_part;
            m_at = 0;
        }
    }

    std::string m_head;
    const std::string& m_data;
    CUploadProxy::Utf8Reader& m_stream;
    std::size_t m_streamLeft;
    std::string m_foot;
    int m_part = 0;
    std::size_t m_at = 0;
};

long long ReadAll(CPayloadReader& reader, std::string& text)
{
    text.resize(reader.Size());
    std::size_t got = 0;
    while (got < text.size()) {
        const long long n = CPayloadReader::Read(&reader, text.data() + got, text.size() - got);
        // A 0 before the announced size is reached counts as failure too, so a shortened text is
        // not used.
        if (n <= 0)
            return -1;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

} // namespace

bool CUploadProxy::PostUtf8Data(const std::wstring& url, int flag)
{
    // The reader is local and points at members, so the library must have read it to the end by
    // the time its upload call returns.
    CPayloadReader reader(m_rootTag, m_utf8Data, m_stream, m_streamSize);
    const auto upload = Exports().UploadUtf8;
    if (!upload) {
        // A library without the UTF-8 form still takes the wide one.
        std::string text;
        if (ReadAll(reader, text) < 0) {
            QVN_LOG(s_uploadProxyLogger, ERROR, L"the data could not be read; nothing is sent");
            return false;
        }
        // This text already includes the root tags, so it goes straight to PostData and must not
        // pass through WrapData again.
        m_data = Platform::Utf8ToWide(text);
        return PostData(url, flag);
    }
    if (upload(m_clientId, url.c_str(), m_contentType.c_str(), flag, &CPayloadReader::Read, &reader, reader.Size(),
               nullptr, 0) != 1) {
        QVN_LOG(s_uploadProxyLogger, DEBUG, L"Upload call is failed");
        return false;
    }
    return true;
}

bool CUploadProxy::PostData(const std::wstring& url, int flag)
{
    const auto upload = Exports().Upload;
    if (!upload) {
        QVN_LOG(s_uploadProxyLogger, DEBUG, L"Couldn't get the Proc Addr of Upload");
        return false;
    }
    // No length is passed along, only the pointer and a count of one stream, so the text relies on
    // its terminating null.
    const wchar_t* streams[] = {m_data.c_str()};
    if (upload(m_clientId, url.c_str(), m_contentType.c_str(), flag, streams, 1, nullptr, 0) != 1) {
        QVN_LOG(s_uploadProxyLogger, DEBUG, L"Upload call is failed");
        return false;
    }
    return true;
}

// The context pairs are added before publishing, as they belong to the request that goes out with
// the files. Here 0 means failure, whereas the posting calls count anything but 1 as failure.
bool CUploadProxy::PublishFiles(const std::wstring& url, int flag)
{
    const CHaulmasterExports& exports = Exports();
    const auto addPair = exports.AddRequestContextPair;
    if (!addPair) {
        QVN_LOG(s_uploadProxyLogger, DEBUG, L"Couldn't get the Proc Addr of AddRequestContextPair");
        return false;
    }
    // UPLOAD_FILES sends its whole document as one value named "context"; the other type sends a
    // pair for each child of the root.
    if (m_type == UPLOAD_FILES) {
        if (addPair(m_clientId, L"context", m_data.c_str(), 1) == 0) {
            QVN_LOG(s_uploadProxyLogger, DEBUG, L"AddRequestContextPair is failed");
            return false;
        }
    } else {
        // The document is read completely before the first pair is added, so an invalid one adds
        // none.
        std::vector<std::pair<std::wstring, std::wstring>> pairs;
        if (!ReadContextPairs(m_data, pairs)) {
            // Only its length: the document may carry a script's secrets.
            QVN_LOG(s_uploadProxyLogger, ERROR, L"Request <" << m_data.size() << L" characters> is not a valid xml");
            return false;
        }
        for (const auto& pair : pairs) {
            if (addPair(m_clientId, pair.first.c_str(), pair.second.c_str(), 1) == 0) {
                // The value may be a secret the script passed: only the name.
                QVN_LOG(s_uploadProxyLogger, DEBUG, L"AddRequestContextPair is failed for " << pair.first);
                return false;
            }
        }
    }
    const auto publish = exports.Publish;
    if (!publish) {
        QVN_LOG(s_uploadProxyLogger, DEBUG, L"Couldn't get the Proc Addr of Upload Files");
        return false;
    }
    // The pointers refer to m_partNames and m_localFiles, which must stay untouched until publish
    // has returned.
    std::vector<const wchar_t*> names = Pointers(m_partNames);
    std::vector<const wchar_t*> files = Pointers(m_localFiles);
    if (publish(m_clientId, url.c_str(), names.empty() ? nullptr : names.data(),
                files.empty() ? nullptr : files.data(), m_fileCount, flag) == 0) {
        QVN_LOG(s_uploadProxyLogger, DEBUG, L"Upload Files is failed");
        return false;
    }
    return true;
}

bool CUploadProxy::ReadContextPairs(const std::wstring& data, std::vector<std::pair<std::wstring, std::wstring>>& pairs)
{
    CMarkup doc;
    // Text without a root element is refused too, so plain data needs a root tag given to Upload.
    if (!doc.SetDoc(data) || !doc.FindElem())
        return false;
    doc.IntoElem();
    // Visits only the direct children of the root. Children "Id" with 7 and "Name" with a give
    // (Id, 7) and (Name, a) in document order, and repeated names are kept.
    while (doc.FindElem()) {
        std::wstring name = doc.GetTagName();
        if (!name.empty())
            pairs.emplace_back(std::move(name), doc.GetData());
    }
    return true;
}

bool CUploadProxy::GetServerVariableMap(HAULVariableMap& vars)
{
    if (!CHAULProxy::GetServerVariableMap(vars))
        return false;
    // Only a CRC check has a reply body to take apart. The map is logged even when that fails,
    // which helps to find out why.
    const bool read = m_type == UPLOAD_CRC_CHECK ? ReadCrcCheckReply(vars) : true;
    QVN_LOG(s_uploadProxyLogger, DEBUG, L"server variables:\n" << DescribeReply(vars));
    return read;
}

bool CUploadProxy::ReadCrcCheckReply(HAULVariableMap& vars)
{
    const auto response = vars.find(L"RESPONSE");
    // No reply body, like a reply without a Files element further down, counts as success with
    // nothing added.
    if (response == vars.end() || response->second.empty())
        return true;
    CMarkup doc;
    if (!doc.SetDoc(response->second) || !doc.FindElem()) {
        QVN_LOG(s_uploadProxyLogger, ERROR, L"the CRC check's reply is not a valid xml");
        return false;
    }
    doc.IntoElem();
    if (!doc.FindElem(L"Files"))
        return true;
    doc.IntoElem();
    // Collected apart from vars, so a bad File later in the reply leaves the caller's map without
    // a partial result.
    std::vector<std::pair<std::wstring, std::wstring>> found;
    while (doc.FindElem(L"File")) {
        // Declared inside the loop, so a field missing from one File is empty and does not keep
        // the value of the previous one.
        std::wstring destination, crc, url, user, password;
        doc.IntoElem();
        while (doc.FindElem()) {
            const std::wstring tag = doc.GetTagName();
            if (tag == L"DestinationFileName")
                destination = doc.GetData();
            else if (tag == L"CRC")
                crc = doc.GetData();
            else if (tag == L"Url")
                url = doc.GetData();
            else if (tag == L"UserName")
                user = doc.GetData();
            else if (tag == L"Password")
                password = doc.GetData();
        }
        // Returns to the level of the File elements; without it the next search would go on among
        // this one's children.
        doc.OutOfElem();
        if (destination.empty()) {
            QVN_LOG(s_uploadProxyLogger, ERROR, L"a File of the CRC check's reply has no DestinationFileName");
            return false;
        }
        QVN_LOG(s_uploadProxyLogger, DEBUG, L"serverPath: " << destination << L"  crc:" << crc << L" url:" << UrlForLog(url));
        // The keys are the destination name with the field's name attached: "a.txt" gives
        // "a.txtCRC", "a.txtUrl", "a.txtUserName" and "a.txtPassword". Code looking them up must
        // build them the same way.
        found.emplace_back(destination + L"CRC", crc);
        found.emplace_back(destination + L"Url", url);
        found.emplace_back(destination + L"UserName", user);
        found.emplace_back(destination + L"Password", password);
    }
    // emplace keeps an entry that already exists, so the reply cannot replace a variable already
    // in the map, and of two File elements with the same destination the first wins.
    for (auto& entry : found)
        vars.emplace(std::move(entry.first), std::move(entry.second));
    return true;
}
