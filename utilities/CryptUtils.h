#pragma once
// RC4 over files and buffers for the legacy encrypted-file format. The key
// is the MD5 of a pass phrase: the setting file "cryptutils.passphrase"
// (root-only) under <root>/etc/quorvane/, else the built-in default.
// RC4 is symmetric: applying an operation twice gives the data back.
#include "utilities/KitbagApi.h"

#include <boost/shared_ptr.hpp>
#include <string>

namespace UTILS {

class KITBAG_API ICryptUtils {
public:
    static boost::shared_ptr<ICryptUtils> Create();

    // Streams inFile through the cipher into outFile, in blocks of 1000
    // bytes with one key stream across the file. False when either file
    // cannot be opened (a missing input creates no output) or on a read or
    // write error.
    virtual bool EncryptDecryptFile(const std::wstring& inFile, const std::wstring& outFile) = 0;
    // Reads inFile whole, transforms it with EncryptDecryptStreamData and
    // writes outFile; nothing is written when the input cannot be read.
    virtual bool EncryptDecryptStreamFile(const std::wstring& inFile, const std::wstring& outFile) = 0;
    // Transforms a buffer in place byte by byte, the key stream starting
    // afresh for every byte (so this form only reads back its own output).
    virtual bool EncryptDecryptStreamData(void* data, unsigned long length) = 0;

protected:
    ~ICryptUtils() = default;
};

} // namespace UTILS
