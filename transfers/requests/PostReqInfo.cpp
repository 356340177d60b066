#include "transfers/requests/PostReqInfo.h"

#include "transfers/requests/ActionExecutorBase.h"
#include "transfers/utils/HAULException.h"

#include "logging/Logger.h"
#include "platform/text/Redact.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"
#include "utilities/CryptMarkup.h"
#include "utilities/FileUtils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kBoundaryWord[] = "HAUL_BOUNDARY";

// One logger for the file (a logger follows every new configuration),
// never destroyed: a transfer may still log while the process exits.
CLogger& PostLog()
{
    static CLogger* logger = new CLogger("CPostReqInfo");
    return *logger;
}

// Quotes, CR and LF would end the header value or line early.
std::string HeaderValue(const std::wstring& text)
{
    std::string out;
    for (char c : Platform::WideToUtf8(text)) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

bool IsVariableName(const std::wstring& name)
{
    if (name.empty())
        return false;
    for (wchar_t c : name)
        if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_'))
            return false;
    return true;
}

// The whole file, decrypted when it is in one of the encrypted-file formats.
bool ReadUploadFile(const std::wstring& path, std::string& bytes)
{
    const std::string utf8 = Platform::WideToUtf8(path);
    const int fd = ::open(utf8.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    // Only regular files: a FIFO or device would block or never end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    const bool current = bytes.size() > 5 && std::memcmp(bytes.data(), "QVXML", 5) == 0 &&
                         static_cast<unsigned char>(bytes[5]) < 0x20 && bytes[5] != '\t' && bytes[5] != '\n' &&
                         bytes[5] != '\r';
    const bool legacy = bytes.size() >= 11 && std::memcmp(bytes.data(), "wer5678xxxx", 11) == 0;
    if (!current && !legacy)
        return true;
    CCryptMarkup reader;
    std::wstring text, why;
    if (!reader.ReadTextFile(path, text, &why)) {
        CLogger& log = PostLog();
        QVN_LOG(log, ERROR, L"cannot decrypt " << path << L": " << why);
        return false;
    }
    bytes = Platform::WideToUtf8(text);
    return true;
}

std::string RandomBoundary()
{
    static const char kHex[] = "0123456789abcdef";
    std::random_device rd;
    uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    std::string b = std::string(kBoundaryWord) + "_";
    for (int i = 0; i < 16; ++i, v >>= 4)
        b += kHex[v & 15];
    return b;
}

} // namespace

CPostReqInfo::CPostReqInfo() : m_boundary(kBoundaryWord) {}

CPostReqInfo::~CPostReqInfo()
{
    CPostReqInfo::Release();
}

void CPostReqInfo::Release()
{
    CRequestInfo::Release();
    m_pieces.clear();
    m_body.clear();
    m_body.shrink_to_fit();
    m_bodyView = std::string_view();
    m_boundary = kBoundaryWord;
    m_dirty = false;
    m_builtByContentType = false;
    m_builtSinceRelease = false;
    m_files.clear();
    m_partNames.clear();
    m_streams.clear();
    m_pVariables.reset();
}

bool CPostReqInfo::RunActions(CActionExecutorBase* executor)
{
    for (std::size_t i = 0; i < m_files.size(); ++i)
        if (!executor->ExecutePostFile(m_files[i], m_partNames[i]))
            return false;
    return true;
}

void CPostReqInfo::AppendText(const std::string& bytes)
{
    if (bytes.empty())
        return;
    try {
        if (m_pieces.empty() || m_pieces.back().partLine || m_pieces.back().stream >= 0 || m_pieces.back().sealed)
            m_pieces.push_back(Piece());
        m_pieces.back().text += bytes;
    } catch (const std::bad_alloc&) {
        throw CHAULException(L"Unable to allocate more memory!");
    }
    m_dirty = true;
}

void CPostReqInfo::AppendPartLine(bool closing)
{
    Piece p;
    p.partLine = true;
    p.closing = closing;
    try {
        m_pieces.push_back(p);
    } catch (const std::bad_alloc&) {
        throw CHAULException(L"Unable to allocate more memory!");
    }
    m_dirty = true;
}

void CPostReqInfo::AddFormField(const std::wstring& value, const std::wstring& name)
{
    AppendPartLine(false);
    AppendText("Content-Disposition: form-data; name=\"" + HeaderValue(name) + "\"\r\n\r\n" +
               Platform::WideToUtf8(value) + "\r\n");
}

void CPostReqInfo::AddFilePath(const std::wstring& path, const wchar_t* partName)
{
    m_partNames.push_back(partName ? std::wstring(partName) : L"file-" + std::to_wstring(m_files.size()));
    m_files.push_back(path);
}

void CPostReqInfo::QueueStream(std::wstring_view text)
{
    m_streams.push_back(Platform::WideToUtf8(text));
    m_streams.back() += "\r\n";
    // A body sent in place may have moved with the list: read it again.
    m_dirty = true;
}

std::string CPostReqInfo::ReadUtf8Stream(long long (*read)(void*, char*, std::size_t), void* context, std::size_t size)
{
    if (!read && size > 0)
        throw CHAULException(L"no reader for the text");
    std::string stream;
    try {
        // Room for the line end up front: appending it must not copy a
        // large body into a larger buffer.
        stream.reserve(size + 2);
        stream.resize(size);
    } catch (const std::bad_alloc&) {
        throw CHAULException(L"Unable to allocate more memory!");
    } catch (const std::length_error&) {
        throw CHAULException(L"Unable to allocate more memory!");
    }
    std::size_t got = 0;
    while (got < size) {
        const long long n = read(context, stream.data() + got, size - got);
        if (n <= 0 || static_cast<unsigned long long>(n) > size - got)
            throw CHAULException(L"the text ended after " + std::to_wstring(got) + L" of " + std::to_wstring(size) +
                                 L" bytes");
        got += static_cast<std::size_t>(n);
    }
    if (!Platform::IsValidUtf8(stream))
        throw CHAULException(L"the text is not UTF-8");
    return stream;
}

void CPostReqInfo::QueueUtf8Stream(std::string&& stream)
{
    stream += "\r\n";
    m_streams.push_back(std::move(stream));
    m_dirty = true;
}

void CPostReqInfo::AddContext()
{
    CLogger& log = PostLog();
    QVN_LOG(log, DEBUG, L"Entered METHOD:CPostReqInfo::AddContext");
    if (!m_pVariables) {
        m_strExpandedContext = m_strContext;
    } else {
        for (const auto& v : *m_pVariables) {
            if (!IsVariableName(v.first))
                QVN_LOG(log, WARN, L"variable name \"" << v.first << L"\" is not [A-Za-z0-9_]+; not substituted");
            else
                QVN_LOG(log, DEBUG, L"variable " << v.first << L"=" << Platform::RedactValue(v.first, v.second));
        }
        // One pass from left to right: a value is never searched again, so
        // a value holding "%X%" stays as it is.
        std::wstring out;
        const std::wstring& in = m_strContext;
        std::size_t pos = 0;
        while (pos < in.size()) {
            const std::size_t open = in.find(L'%', pos);
            if (open == std::wstring::npos)
                break;
            const std::size_t close = in.find(L'%', open + 1);
            if (close == std::wstring::npos)
                break;
            const std::wstring name = in.substr(open + 1, close - open - 1);
            const auto it = IsVariableName(name) ? m_pVariables->find(name) : m_pVariables->end();
            if (it == m_pVariables->end()) {
                // Not a variable: the "%" stays, the next one may open one.
                out.append(in, pos, close - pos);
                pos = close;
                continue;
            }
            out.append(in, pos, open - pos);
            out += CMarkup::EscapeText(it->second, MNF_ESCAPEQUOTES);
            pos = close + 1;
        }
        out.append(in, pos, std::wstring::npos);
        m_strExpandedContext = out;
    }
    if (!m_strExpandedContext.empty())
        AppendText(Platform::WideToUtf8(m_strExpandedContext) + "\r\n");
}

void CPostReqInfo::AddStream(std::size_t index)
{
    CLogger& log = PostLog();
    QVN_LOG(log, DEBUG, L"Entered METHOD:CPostReqInfo::AddStream");
    if (m_streams[index].size() <= 2)
        return;
    // A reference to the stream, put together with its line end when the
    // body is rendered: a large body is not copied into a piece first.
    Piece p;
    p.stream = static_cast<int>(index);
    try {
        m_pieces.push_back(std::move(p));
    } catch (const std::bad_alloc&) {
        throw CHAULException(L"Unable to allocate more memory!");
    }
    m_dirty = true;
}

void CPostReqInfo::AddFile(const std::wstring& partName, const std::wstring& path)
{
    CLogger& log = PostLog();
    QVN_LOG(log, DEBUG, L"Entered METHOD:CPostReqInfo::AddFile");
    if (!FileExists(path)) {
        QVN_LOG(log, ERROR, L"file does not exist: " << path);
        return;
    }
    std::string bytes;
    try {
        if (!ReadUploadFile(path, bytes))
            throw CHAULException(L"Failed to read from file: " + path);
    } catch (const std::bad_alloc&) {
        throw CHAULException(L"Unable to allocate more memory!");
    }
    AppendPartLine(false);
    AppendText("Content-Disposition: form-data; name=\"" + HeaderValue(partName) + "\"; filename=\"" +
               HeaderValue(path) +
               "\"\r\n"
               "Content-Type: application/octet-stream\r\n"
               "Content-Transfer-Encoding: binary\r\n\r\n");
    // The file's bytes become a piece of their own, moved, not copied: a
    // large file is held once until the body is put together.
    if (!bytes.empty()) {
        Piece content;
        content.text = std::move(bytes);
        content.sealed = true;
        try {
            m_pieces.push_back(std::move(content));
        } catch (const std::bad_alloc&) {
            throw CHAULException(L"Unable to allocate more memory!");
        }
        m_dirty = true;
    }
    AppendText("\r\n");
}

void CPostReqInfo::EndRequest()
{
    CLogger& log = PostLog();
    QVN_LOG(log, DEBUG, L"Entered METHOD:CPostReqInfo::EndRequest");
    AppendPartLine(true);
}

void CPostReqInfo::Build()
{
    m_builtSinceRelease = true;
    if (!m_files.empty()) {
        for (std::size_t i = 0; i < m_files.size(); ++i)
            AddFile(m_partNames[i], m_files[i]);
        EndRequest();
        return;
    }
    AddContext();
    for (std::size_t i = 0; i < m_streams.size(); ++i)
        AddStream(i);
}

bool CPostReqInfo::Collides(const std::string& boundary) const
{
    const std::string line = "--" + boundary;
    // A stream's line end cannot complete a match, every text before a
    // stream or a file ends a line, and a file is followed by one: no match
    // spans two pieces.
    for (const Piece& p : m_pieces)
        if (!p.partLine && (p.stream >= 0 ? m_streams[static_cast<std::size_t>(p.stream)] : p.text).find(line) !=
                               std::string::npos)
            return true;
    return false;
}

void CPostReqInfo::Render()
{
    if (!m_dirty)
        return;
    // The plain word whenever it is safe, so bodies stay as they always were.
    if (Collides(kBoundaryWord)) {
        while (m_boundary == kBoundaryWord || Collides(m_boundary))
            m_boundary = RandomBoundary();
    } else {
        m_boundary = kBoundaryWord;
    }
    try {
        // The previous body goes first: it and the new one are not held together.
        m_body.clear();
        m_body.shrink_to_fit();
        m_bodyView = std::string_view();
        if (m_pieces.size() == 1 && m_pieces[0].stream >= 0) {
            // A plain post of one text: sent from where it is held.
            m_bodyView = m_streams[static_cast<std::size_t>(m_pieces[0].stream)];
            m_dirty = false;
            return;
        }
        std::size_t size = 0;
        for (const Piece& p : m_pieces)
            size += p.partLine      ? m_boundary.size() + 6
                    : p.stream >= 0 ? m_streams[static_cast<std::size_t>(p.stream)].size()
                                    : p.text.size();
        std::string body;
        body.reserve(size);
        for (const Piece& p : m_pieces) {
            if (p.partLine)
                body.append("--").append(m_boundary).append(p.closing ? "--\r\n" : "\r\n");
            else if (p.stream >= 0)
                body.append(m_streams[static_cast<std::size_t>(p.stream)]);
            else
                body += p.text;
        }
        m_body.swap(body);
        m_bodyView = m_body;
    } catch (const std::bad_alloc&) {
        throw CHAULException(L"Unable to allocate more memory!");
    }
    m_dirty = false;
}

std::wstring CPostReqInfo::GetContentType()
{
    const std::wstring word = Platform::Utf8ToWide(kBoundaryWord);
    if (m_strContentType.empty() && m_files.empty())
        return L"text/html";
    if (!m_builtSinceRelease) {
        Build();
        m_builtByContentType = true;
    }
    Render();
    const std::wstring boundary = Platform::Utf8ToWide(m_boundary);
    if (m_strContentType.empty())
        return L"multipart/form-data; boundary=" + boundary;
    // An explicit type that names the boundary names the body's own.
    std::wstring type = m_strContentType;
    const std::wstring key = L"boundary=";
    for (std::size_t pos = type.find(key); pos != std::wstring::npos; pos = type.find(key, pos + 1)) {
        std::size_t at = pos + key.size();
        if (at < type.size() && type[at] == L'"')
            ++at;
        const std::size_t end = at + word.size();
        if (type.compare(at, word.size(), word) != 0)
            continue;
        const bool whole = end == type.size() || !IsVariableName(type.substr(end, 1));
        if (whole)
            type.replace(at, word.size(), boundary);
    }
    return type;
}

const char* CPostReqInfo::GetBodyChar()
{
    CLogger& log = PostLog();
    QVN_LOG(log, DEBUG, L"Entered METHOD:CPostReqInfo::GetBodyChar");
    if (m_builtByContentType)
        m_builtByContentType = false; // GetContentType built it for this read
    else
        Build();
    Render();
    // Both are NUL-terminated: a stream is a std::string of its own.
    return m_bodyView.data() ? m_bodyView.data() : m_body.c_str();
}

int CPostReqInfo::GetBodyLength()
{
    Render();
    return static_cast<int>(m_bodyView.size());
}

std::wstring CPostReqInfo::GetBodyText()
{
    const char* body = GetBodyChar();
    return Platform::Utf8ToWide(std::string_view(body, m_bodyView.size()));
}

std::string CPostReqInfo::GetBoundary()
{
    Render();
    return m_boundary;
}
