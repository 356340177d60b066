#pragma once
// The cipher of the sealed configuration file (".ecs"): the plain file's
// bytes through RC4 from the start of its key stream, nothing added. The
// key is the MD5 digest of a pass phrase: the built-in one, or the setting
// <root>/etc/quorvane/traylamp.passphrase when root owns it and only root
// may write it. Every tray must read the phrase, so the file is 0644 and
// the cipher only hides the configuration; root's ownership of the cfg
// folder is what keeps it from being changed.
#include "logging/Logger.h"

#include <string>

class CConfigFileCipher {
public:
    CConfigFileCipher() = default;
    ~CConfigFileCipher() { Release(); }
    CConfigFileCipher(const CConfigFileCipher&) = delete;
    CConfigFileCipher& operator=(const CConfigFileCipher&) = delete;

    // Derives the key; false when the digest cannot be had.
    bool Initialize();
    // Runs a fresh key stream over the bytes (encrypts or decrypts).
    bool TransformBuffer(std::string& bytes);
    // Reads the input whole, transforms it and replaces the output
    // atomically (0644). False, with no output made, when the input cannot
    // be read, the cipher is not initialised, or the output cannot be written.
    bool TransformFile(const std::wstring& inputPath, const std::wstring& outputPath);
    void Release();

    static CLogger logger;

private:
    unsigned char m_key[16] = {};
    bool m_ready = false;
};

namespace SysTray {

// The pass phrase the key comes from (see above).
std::string ConfigPassPhrase();

// False, with a message for the installer, when the pass phrase setting is
// one root would use but trays cannot read (not readable by others, or in a
// folder others cannot enter): a file sealed with it would stop every tray.
bool PhraseSettingIsShared(std::string& message);

} // namespace SysTray
