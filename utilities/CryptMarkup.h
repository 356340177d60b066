#pragma once
// CCryptMarkup: an XML document whose files are kept encrypted.
//
// Written format (version 1), all binary:
//   "QVXML\x01\x00\x00"   8-byte marker: name, format version, two zero bytes
//   nonce                 12 random bytes, fresh for every write
//   body                  AES-256-GCM of the document as UTF-8 (no BOM)
//   tag                   16-byte GCM tag
// The marker is authenticated as associated data. The key is HMAC-SHA256 of
// the machine key (<root>/etc/quorvane/machine.key, see
// platform/crypto/SealedBlob.h; made on first write, refused when it is not
// the agent's (root's) own or group or others may use it) over the label
// "xml-file", so it never equals the key of sealed blobs.
//
// Reading takes, in this order: the format above; the legacy format (the
// 11-byte marker "wer5678xxxx" then the RC4 body of CryptUtils, keyed by the
// MD5 of the "cryptutils.passphrase" setting); else plain text by CMarkup's
// own rules (UTF-8 with or without BOM, UTF-16 with BOM, regular files of at
// most kMaxFileSize bytes). A file in an encrypted format that fails to
// decrypt or authenticate is a failed read with a reason, never an empty
// document.
//
// Writing is encrypted unless HKLM "SOFTWARE\Quorvane\TalvoAgent" value
// "DisableEncrypt" is REG_DWORD 1, in which case the file holds the plain
// UTF-8 text without a mark (whatever the document format says). Text after
// a NUL is not written; an empty text (nothing before its first NUL) writes
// nothing and succeeds.
// Files are replaced atomically (temporary file, fsync, rename), so a failed
// write keeps the old file; new files are 0600.
#include "platform/xml/Markup.h"
#include "utilities/KitbagApi.h"

#include <string>
#include <string_view>

class KITBAG_API CCryptMarkup : public CMarkup {
public:
    CCryptMarkup();
    explicit CCryptMarkup(const wchar_t* doc);
    explicit CCryptMarkup(const std::wstring& doc);

    bool ReadTextFile(const std::wstring& path, std::wstring& text, std::wstring* result) override;
    bool WriteTextFile(const std::wstring& path, const std::wstring& text, std::wstring* result) override;
    // WriteTextFile for text already in UTF-8: the same bytes, the same
    // rules (text after a NUL dropped, empty writes nothing), no conversion.
    static bool WriteUtf8File(const std::wstring& path, std::string_view utf8, std::wstring* result);

    // Rewrites a file's body in the current mode (plain file -> encrypted
    // unless DisableEncrypt; encrypted -> rewritten; empty -> unchanged).
    // False when read, decryption or write fails; the file is then unchanged.
    // Unflushed, the new file is renamed into place without a sync of its
    // own: for a batch whose owner syncs the file system once before it
    // reports the files (a torn file then fails its digest check or, when
    // encrypted, its authentication).
    enum class Flush { Each, ByCaller };
    static bool ReSave(const std::wstring& path, Flush flush = Flush::Each);

    // The document's bytes as stored: decrypted when the file is encrypted,
    // the file's own bytes otherwise; never converted, so bytes that are no
    // UTF-8 stay as they are. False, with the reason, when read or
    // decryption fails.
    static bool LoadBodyBytes(const std::wstring& path, std::string& body, std::wstring* result);
};
