#pragma once
// The tray program's command line: "-p <product>", "-c <configuration
// file>", "-restart", "-Inspect" and the server switches. A switch begins
// with "-" or "/" and is compared without regard to case. "/" also begins
// a path: a "/" token is a switch only when it names one of the program's
// switches and no -p or -c waits for its value, so "-c /c" names the file
// "/c". A token that is not a switch goes to the first of -p and -c that
// was seen and still waits for its value, so "-p -c A B" makes A the
// product and B the file. Flags the program does not know, and "--help"
// (or "-help", "-h", "-?"), are noted so that the program prints its usage
// instead of starting.
#include <string>
#include <vector>

class CTrayCommandLine {
public:
    // argv[1..] as given.
    void Parse(const std::vector<std::wstring>& tokens);
    // One token (a flag without its "-" or "/").
    void ParseParam(const std::wstring& token, bool isFlag);

    // Whether the whole command line (the tokens joined by blanks)
    // contains `text`, exactly as written.
    static bool Contains(const std::vector<std::wstring>& tokens, const std::wstring& text);
    // Whether `token` starts the switch `name` ("-sealconfig", "/SealConfig"),
    // without regard to case.
    static bool IsSwitch(const std::wstring& token, const std::wstring& name);

    // Whether a switch of the parsed line equals `name` without regard to case.
    bool HasSwitch(const std::wstring& name) const;
    // Inspection: "-Inspect" anywhere in the line as written, or the switch
    // "/Inspect". The same for COM's "-Embedding".
    bool InspectRequested() const;
    bool EmbeddingRequested() const;

    bool HasProduct() const { return m_hasProduct; }
    bool HasConfigFile() const { return m_hasConfigFile; }
    const std::wstring& Product() const { return m_product; }
    const std::wstring& ConfigFile() const { return m_configFile; }
    void SetProduct(const std::wstring& product);
    bool PSeen() const { return m_pSeen; }
    bool CSeen() const { return m_cSeen; }
    bool RestartRequested() const { return m_restart; }
    bool HelpRequested() const { return m_help; }
    // The first flag the program does not know, as written; "" when none.
    const std::wstring& UnknownFlag() const { return m_unknownFlag; }

    // The program's usage, one option a line.
    static const char* UsageText();

private:
    bool WaitsForValue() const { return (m_pSeen && !m_hasProduct) || (m_cSeen && !m_hasConfigFile); }
    bool HasSlashSwitch(const std::wstring& name) const;

    std::vector<std::wstring> m_tokens;
    std::vector<std::wstring> m_switches; // as written, with "-" or "/"
    std::wstring m_product;
    std::wstring m_configFile;
    bool m_hasProduct = false;
    bool m_hasConfigFile = false;
    bool m_cSeen = false;
    bool m_pSeen = false;
    bool m_restart = false;
    bool m_help = false;
    std::wstring m_unknownFlag;
};
