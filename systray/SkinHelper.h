#pragma once
// The tray's one way to its skin: loads the skin file, selects the
// language, and turns text identifiers and status messages into the texts
// the user sees, with the company and product display names filled in.
// Exported by the tray program, so that the libraries it loads use the same
// skin. Used from the tray's main thread.
#include "systray/TraylampApi.h"

#include <memory>
#include <string>

class CSkinDef;

class TRAYLAMP_API CSkinHelper {
public:
    static CSkinHelper& Instance();
    // Deletes the skin and the instance, and forgets the display names; the
    // next Instance makes a new one, the next use reads the names again.
    static void cleanup();

    // Loads "<program folder>/<name>" ("Traylamp.skn" for an empty name)
    // with its default form and selects the language set before. Returns 0;
    // a missing or broken file throws the skin's text (std::wstring), and
    // the earlier skin stays.
    int LoadSkinFile(const std::wstring& name);
    // The same for a full path.
    int LoadSkinPath(const std::wstring& path);
    // Stores the code; 1 when the loaded skin selected it, else 0.
    int SetLanguage(const std::wstring& code);
    std::wstring GetCurrentLanguage() const;

    // The current language's text of the identifier (the identifier itself
    // when the skin has none), "%c" and "%p" replaced by the display names.
    // Without a skin the identifier comes back unchanged. The flag has no effect.
    std::wstring GetTranslatedText(const std::wstring& id, bool unused = false);
    // "MSGid|default|arg1|arg2..." or "default|arg1|...": the translated
    // text (or the default), each "%<n>" replaced by the translated n-th
    // argument in one pass (the longest number that names an argument
    // first; inserted text is not read again), and the placeholder after the
    // last argument by "".
    std::wstring TranslateStatusMsg(const std::wstring& message);

    // HKLM Corrivon CompanyName ("Quorvane" shown with "®"), cached once read.
    static std::wstring GetCompanyDisplayName();
    // HKLM Corrivon ProductName ("Plexara" shown with "®"), cached once read.
    static std::wstring GetProductDisplayName();

    ~CSkinHelper();
    CSkinHelper(const CSkinHelper&) = delete;
    CSkinHelper& operator=(const CSkinHelper&) = delete;

private:
    CSkinHelper();

    std::unique_ptr<CSkinDef> m_skin;
    std::wstring m_language;
};
