#pragma once
// The reference management server: serves a bundle folder to agents the
// way a real management server would, checks what they post, and keeps a
// record of every request with what was wrong with it.
//
// Bundle folder layout:
//   <bundle>/actions/*.xml    action documents (staged as type "act")
//   <bundle>/scripts/*.lua    script files (staged as type "script")
//   <bundle>/policies/*.xml   policy files (staged as type "policy")
// An action document's ID parameter becomes the ActionID (and so the
// staging folder) of the document and of every script it names; a script
// that no document names is listed without one. Documents and policy files
// that do not parse, actions without an ID, symbolic links and names with
// "..", "\", control characters or invalid UTF-8 are left out with a line
// in BundleProblems(). Anything else in the bundle is left out of the
// manifest. The manifest (format 2) lists every file with its SHA-1 and an
// absolute Url under ServerUrl() + "/files/<folder>/<name>"; its own Crc
// (the SHA-1 of its text) changes whenever a file is added, removed or
// changed and Reload() is called.
//
// Endpoints (below ServerUrl()):
//   POST ServerUrl()                the manifest check (MANIFEST_FILE_CRC
//                                   context) and the uploads (script results,
//                                   device attributes), told apart by the
//                                   posted document
//   GET  ServerUrl()/files/...      the files the manifest lists, single
//                                   Range allowed, served as they were read
//                                   (call Reload after changing the bundle)
// The check needs a HardwareID: DeviceID and UserID are derived from it.
// A request that fails its checks is answered 400 (an unknown path 404)
// with <Response Status="false">, and recorded with the problem.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QvRef {

struct CRefServerOptions {
    std::string bundleFolder;   // must exist
    std::string certPem, keyPem; // PEM texts; both empty: plain HTTP
    uint16_t port = 0;           // 0: any free port
    std::string basePath = "/agent";
    // Gets every line SetLogSink would, from the first one on (the bundle's
    // problems at the first read included); called on the connection
    // threads, possibly several at once.
    std::function<void(const std::string& line)> logSink;
    // Requests() keeps the last `keepRequests` (0: all), each body cut to
    // `keepBodyBytes` (0: whole); a long-running server sets both.
    size_t keepRequests = 0;
    size_t keepBodyBytes = 0;
};

struct CRefRequest {
    std::string method, path;
    std::string kind;    // "check", "file", "ActionResult", "Repository", "other"
    int status = 0;
    std::string problem; // empty when fine
    std::string body;
    // check and uploads: the posted context's values (PlatformID,
    // HardwareID, DeviceID, Crc, DataCrc, Type, ...); a good upload also
    // its document's Version, Date, Items and ActionIDs (results) or
    // Levels (attributes), lists joined with ",".
    std::map<std::string, std::string> fields;
};

// One file of the bundle as the manifest lists it.
struct CRefFile {
    std::string relPath; // "actions/a.xml"
    std::string type;    // "act", "script", "policy"
    std::string sha1;    // 40 lower-case hex digits
    uint64_t size = 0;
};

class CRefServer {
public:
    // Throws std::runtime_error when the bundle cannot be read or the port
    // cannot be opened, std::invalid_argument for a base path that does not
    // begin with "/", holds more than A-Z a-z 0-9 . _ ~ - / or has a ".",
    // ".." or empty segment, or a certificate without its key.
    explicit CRefServer(const CRefServerOptions& options);
    ~CRefServer();
    CRefServer(const CRefServer&) = delete;
    CRefServer& operator=(const CRefServer&) = delete;

    // scheme://127.0.0.1:P + basePath: what the agent's SERVER must hold.
    std::string ServerUrl() const;
    uint16_t Port() const;

    // Uploads are answered Status="true" (accept) or Status="false".
    void SetUploadReply(bool accept);
    // For tests of the agent's digest check: the file at `relPath`
    // ("scripts/a.lua"; empty: every file) is served with altered bytes of
    // the same length while the manifest keeps its digest. Off again with
    // `wrong` false (an empty path then clears every setting).
    void SetServeWrongBytes(const std::string& relPath, bool wrong);

    std::vector<CRefRequest> Requests() const;
    // Waits until `done` holds for the requests seen so far, or the time ends.
    bool WaitFor(const std::function<bool(const std::vector<CRefRequest>&)>& done, int timeoutMs) const;

    // Re-reads the bundle: new files, new manifest Crc. False, with the
    // manifest kept as it was, when the bundle folder cannot be read. Files
    // are served as they were read here: a file changed on disk since is
    // served as the manifest describes it until the next Reload.
    bool Reload();
    // What was wrong with the bundle at the last read (files left out and
    // why), one line each; the same lines go to the log sink.
    std::vector<std::string> BundleProblems() const;
    // One line per request ("POST /agent check 200", with " problem: ..."
    // when something was wrong); also the problems found while reading the
    // bundle. Called on the connection threads, possibly several at once.
    // Lines before it is set go only to CRefServerOptions::logSink.
    void SetLogSink(std::function<void(const std::string& line)> sink);

    std::string ManifestCrc() const;
    std::string ManifestXml() const;
    std::vector<CRefFile> Files() const;

    // What the check hands out for a hardware id: stable per id.
    static std::string DeviceIdFor(const std::string& hardwareId);
    static std::string UserIdFor(const std::string& hardwareId);

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_impl;
};

// Test certificates: writes ca.pem, server.pem and server.key into `dir`
// when missing (a test CA and a leaf for 127.0.0.1 and localhost) and
// returns the leaf's chain and key. False with `error` set on failure.
bool EnsureTlsFiles(const std::string& dir, std::string& certPem, std::string& keyPem, std::string& error);

} // namespace QvRef
