#pragma once
// CPostReqInfo: the request of everything sent to the server (manifest
// check, uploads, publishing). It collects context text, form fields, texts
// and files and builds the body of one HTTP POST: plain, or
// multipart/form-data with the boundary word "HAUL_BOUNDARY".
//
// The boundary: when "--HAUL_BOUNDARY" occurs anywhere in the body's
// content (a value, a name, a file), every part line, the closing line and
// the content type use "HAUL_BOUNDARY_" and 16 random hex digits instead,
// one not found in the content either. The body is therefore kept as text
// pieces and part lines, and put together when it is read.
#include "transfers/requests/RequestInfo.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CPostReqInfo : public CRequestInfo {
public:
    using VariableMap = std::map<std::wstring, std::wstring>;

    CPostReqInfo();
    ~CPostReqInfo() override;

    // Also empties the body, the files, part names, texts and variables; the
    // context and the explicit content type stay.
    void Release() override;
    // One ExecutePostFile per file, in order; the first false ends the walk.
    bool RunActions(CActionExecutorBase* executor) override;
    void SaveJobLog() override {}
    void UpdateJobLog() override {}
    bool SyncWithJobLog() override { return true; }

    // One form field part, appended at once.
    void AddFormField(const std::wstring& value, const std::wstring& name);
    // A file to send; without a part name it is "file-<n>", n the number
    // of files already held.
    void AddFilePath(const std::wstring& path, const wchar_t* partName = nullptr);
    // A text for a plain body, held as the UTF-8 bytes it is sent as (a
    // quarter of the wide text's size for a large body); a view, so a
    // caller's buffer is converted without a wide copy first.
    void QueueStream(std::wstring_view text);
    // The same for text that is UTF-8 already, as ReadUtf8Stream gives it:
    // taken as it is.
    void QueueUtf8Stream(std::string&& stream);
    // `size` bytes of UTF-8 read through `read` into a buffer with room for
    // the line end. Throws CHAULException when the text cannot be read in
    // full or is not UTF-8.
    static std::string ReadUtf8Stream(long long (*read)(void*, char*, std::size_t), void* context, std::size_t size);

    void SetContext(const std::wstring& context) { m_strContext = context; }
    const std::wstring& GetContext() const { return m_strContext; }
    void SetContentType(const std::wstring& type) { m_strContentType = type; }
    // Takes the map (null for none).
    void SetVariables(std::unique_ptr<VariableMap> variables) { m_pVariables = std::move(variables); }
    VariableMap* GetVariables() { return m_pVariables.get(); }

    // The explicit type (with the boundary it names made the body's own);
    // otherwise "multipart/form-data; boundary=<boundary>" with files, else
    // "text/html". Unless it is "text/html", it builds the body first when
    // that was not done since Release (the boundary depends on the content),
    // and the next GetBodyChar then builds nothing more; it throws
    // CHAULException when a file cannot be read.
    std::wstring GetContentType();
    // Builds the rest of the body (files and the closing line, or the
    // context and the texts) and returns it; every call appends again.
    // Throws CHAULException when a file cannot be read or decrypted.
    const char* GetBodyChar();
    int GetBodyLength();
    std::wstring GetBodyText();

    // The boundary word of the body as built so far.
    std::string GetBoundary();

private:
    struct Piece {
        bool partLine = false; // "--<boundary>\r\n", or the closing line
        bool closing = false;
        std::string text;
        // A queued stream and its line end, read from m_streams where it is
        // held anyway: not copied into the piece (-1 for none).
        int stream = -1;
        // A file's bytes: text after it starts a piece of its own rather
        // than growing (and copying) this one.
        bool sealed = false;
    };

    void Build();
    void AddContext();
    void AddStream(std::size_t index);
    void AddFile(const std::wstring& partName, const std::wstring& path);
    void EndRequest();
    void AppendText(const std::string& bytes);
    void AppendPartLine(bool closing);
    void Render();
    bool Collides(const std::string& boundary) const;

    std::wstring m_strContext;
    std::wstring m_strExpandedContext;
    std::wstring m_strContentType;
    std::vector<std::wstring> m_files;
    std::vector<std::wstring> m_partNames;
    std::vector<std::string> m_streams; // UTF-8, each with its line end
    std::unique_ptr<VariableMap> m_pVariables;

    std::vector<Piece> m_pieces;
    std::string m_body; // the pieces put together
    // The body when it is one queued stream: that stream itself, not a copy
    // of it beside it.
    std::string_view m_bodyView;
    std::string m_boundary;
    bool m_dirty = false;
    bool m_builtByContentType = false;
    bool m_builtSinceRelease = false;
};
