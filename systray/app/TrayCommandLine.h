#pragma once
// The tray program's command line: "-p <product>", "-c <configuration
// file>", "-restart", "-Inspect" and the server switches. A flag begins with
// "-" only ("/" begins a path here) and is compared without regard to case;
// a token that is not a flag goes to the first of -p and -c that was seen
// and still waits for its value, so "-p -c A B" makes A the product and B
// the file. Flags the program does not know, and "--help" (or "-help", "-h",
// "-?"), are noted so that the program prints its usage instead of
// starting.
#include <string>
#include <vector>

class CTrayCommandLine {
public:
    // argv[1..] as given; flags lose their "-".
    void Parse(const std::vector<std::wstring>& tokens);
    // One token (a flag without its "-").
    void ParseParam(const std::wstring& token, bool isFlag);

    // Whether the whole command line (the tokens joined by blanks)
    // contains `text`, exactly as written.
    static bool Contains(const std::vector<std::wstring>& tokens, const std::wstring& text);
    // Whether a flag equals `name` without regard to case.
    static bool HasFlag(const std::vector<std::wstring>& tokens, const std::wstring& name);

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
