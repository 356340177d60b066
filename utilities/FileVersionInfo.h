#pragma once
// The version strings of a program file or library: the string table of one
// language and code page ("\StringFileInfo\040904e4\FileVersion"), read from
// the version note that the build stamps into each of our deliverables.
#include "utilities/KitbagApi.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace UTILS {

class KITBAG_API IFileVersionInfo {
public:
    // Callers pass code page 1252 and language 1033 (table 040904e4).
    static boost::shared_ptr<IFileVersionInfo> Create(unsigned int codePage = 1200,
                                                      unsigned short language = 1033);

    // True when the file's version strings were read; false (logged) when
    // the file is missing, unreadable or carries no version note. An empty
    // name means the running program. Entries the file lacks keep the
    // values of an earlier call.
    virtual bool GetVersionInfo(std::wstring fileName) = 0;
    virtual std::wstring GetFileVersion() = 0;
    virtual std::wstring GetProdVersion() = 0;
    virtual std::wstring GetCompanyName() = 0;
    virtual std::wstring GetFileDescription() = 0;
    virtual std::wstring GetInternalName() = 0;
    virtual std::wstring GetLegalCopyright() = 0;
    virtual std::wstring GetOriginalFileName() = 0;
    virtual std::wstring GetProductName() = 0;
    virtual std::wstring GetComments() = 0;
    virtual std::wstring GetLegalTrademarks() = 0;
    virtual std::wstring GetPrivateBuild() = 0;
    virtual std::wstring GetSpecialBuild() = 0;
    virtual std::wstring GetProductVersionSecurityEdition() = 0;

protected:
    ~IFileVersionInfo() = default;
};

// Inside the library: the file of the loaded library or program that holds
// `address` (a function or object of the caller's own module); empty when
// none does.
std::wstring GetModuleFileNameOf(const void* address);

// The FileVersion (table 040904e4) of the module that holds `address`;
// empty when it has none.
std::wstring GetModuleFileVersion(const void* address);

} // namespace UTILS
