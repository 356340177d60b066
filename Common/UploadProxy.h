#pragma once
// Sends data and files to the server synchronously through one client of
// the file request manager. The type, chosen at construction, decides the
// request: a post of the data (0), a CRC check with a Files list (1), a
// file upload whose form fields come from a context document (2), or a file
// upload with the data and a Files list as the field "context" (3).
#include "Common/HAULProxy.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

enum EUploadType : int {
    UPLOAD_POST = 0,
    UPLOAD_CRC_CHECK = 1,
    UPLOAD_GENERIC_FILES = 2,
    UPLOAD_FILES = 3,
};

class CUploadProxy : public CHAULProxy {
public:
    struct CFileRecord {
        std::wstring name;
        std::wstring localPath;
        std::wstring destinationFileName;
        std::wstring crc; // SHA-1, 40 lower-case hex digits (type 3), else empty
    };

    explicit CUploadProxy(int type);
    ~CUploadProxy() override;

    // Creates the client; appends the text to the request body.
    void AddData(const std::wstring& text);
    // The same, taking the text's buffer when no data was added yet.
    void AddData(std::wstring&& text);
    // Data that is UTF-8 already (a large body): from then on the data is
    // held as UTF-8, earlier and later wide texts converted into it, and a
    // post hands the bytes to the library without widening them.
    void AddUtf8Data(std::string&& utf8);
    // Reads the next part of a text into the buffer (at most `room` bytes):
    // the number given, 0 when there is no more.
    using Utf8Reader = std::function<std::size_t(char* buffer, std::size_t room)>;
    // A text of `size` bytes of UTF-8 after the data, read part by part as
    // the library copies the request in: a caller's large body, each part
    // of which it may let go once read, is never held twice.
    void AddUtf8Stream(std::size_t size, Utf8Reader read);
    // For types 0 and 1; an empty text clears it. Always true.
    bool SetContentType(const std::wstring& contentType);
    // Type 3 takes the local file's SHA-1 and refuses a file it cannot read.
    bool AddFile(const std::wstring& name, const std::wstring& localPath,
                 const std::wstring& destinationFileName);
    // Builds and sends the request once. An empty root tag sends the data as
    // it is; flag 1 lets the library read the reply as its response document.
    bool Upload(const std::wstring& rootTag, const std::wstring& url, int flag);
    // The reply's variables; type 1 adds, per file of the server's answer,
    // <destination>CRC, Url, UserName and Password.
    bool GetServerVariableMap(HAULVariableMap& vars) override;

    int Type() const { return m_type; }
    // Empty once a post (types 0 and 1) handed the data to the library.
    const std::wstring& Data() const { return m_data; }
    const std::string& Utf8Data() const { return m_utf8Data; }
    const std::vector<CFileRecord>& Files() const { return m_files; }
    int FileCount() const { return m_fileCount; }

    // The CRC check's answer (vars["RESPONSE"]) into the map, keeping
    // entries already there; false for a reply that does not parse or a
    // File without DestinationFileName.
    static bool ReadCrcCheckReply(HAULVariableMap& vars);
    // The form fields of a type-2 context document: each element directly
    // inside the root with a name, in order, and its text. False when the
    // data is not XML.
    static bool ReadContextPairs(const std::wstring& data,
                                 std::vector<std::pair<std::wstring, std::wstring>>& pairs);

private:
    void AppendData(const std::wstring& text);
    // Reads the text after the data into the data.
    bool TakeStream();
    void BuildFileRequest();
    void WrapData(const std::wstring& rootTag);
    // Types 0 and 1 with UTF-8 data.
    bool PostUtf8Data(const std::wstring& url, int flag);
    // Types 0 and 1: the data as one stream.
    bool PostData(const std::wstring& url, int flag);
    // Types 2 and 3: the form fields, then the files.
    bool PublishFiles(const std::wstring& url, int flag);

    int m_type;
    std::wstring m_data;
    std::string m_utf8Data;
    bool m_utf8 = false; // the data is m_utf8Data
    // The text after it, not read yet.
    std::size_t m_streamSize = 0;
    Utf8Reader m_stream;
    bool m_streamFailed = false; // a stream ended early: the upload is refused
    std::string m_rootTag; // types 0 and 1 with UTF-8 data: added as it is read
    std::wstring m_contentType;
    std::vector<CFileRecord> m_files;
    std::wstring m_fileTemplate;
    int m_fileCount = 0;
    std::vector<std::wstring> m_localFiles;
    std::vector<std::wstring> m_partNames;
};
