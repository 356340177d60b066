#pragma once
// What the agent posts to the server URL: "<Request>", the request context,
// the document (none for the manifest check), "</Request>", as the upload
// proxy and the manifest check build it.
#include <map>
#include <string>

namespace QvRef {

struct CPosted {
    std::map<std::string, std::string> context; // the Context element's children by name
    std::string document;                       // the exact bytes after the context
};

// False with `problem` when the body is not framed so or its context does
// not parse.
bool SplitPosted(const std::string& body, CPosted& posted, std::string& problem);

struct CUploadCheck {
    std::string kind; // "ActionResult" or "Repository"
    std::string problem;
    std::map<std::string, std::string> fields;
};

// The request type's document root; empty for a type that carries none.
std::string UploadRootFor(const std::string& requestType);

// The document against its DataCrc (SHA-1 of the document's bytes), its
// root and its form.
CUploadCheck CheckUpload(const CPosted& posted, const std::string& expectedRoot);

} // namespace QvRef
