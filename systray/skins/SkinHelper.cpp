#include "systray/SkinHelper.h"

#include "platform/text/Utf.h"
#include "systray/folders/AgentFolders.h"
#include "systray/skins/SkinDef.h"
#include "systray/skins/SkinPaths.h"
#include "systray/skins/SkinText.h"

#include <mutex>
#include <vector>

namespace {

std::mutex& InstanceLock()
{
    static std::mutex lock;
    return lock;
}

CSkinHelper*& InstancePointer()
{
    static CSkinHelper* instance = nullptr;
    return instance;
}

std::mutex& NamesLock()
{
    static std::mutex lock;
    return lock;
}

// A display name read once it is not empty; "®" after the maker's own name.
std::wstring DisplayName(std::wstring& cache, const wchar_t* value, const wchar_t* registered)
{
    std::lock_guard<std::mutex> hold(NamesLock());
    if (cache.empty()) {
        cache = SysTray::ReadCorrivonValue(value);
        if (cache == registered)
            cache += L"\u00AE";
    }
    return cache;
}

std::wstring g_companyName;
std::wstring g_productName;

} // namespace

CSkinHelper::CSkinHelper() = default;
CSkinHelper::~CSkinHelper() = default;

CSkinHelper& CSkinHelper::Instance()
{
    std::lock_guard<std::mutex> hold(InstanceLock());
    CSkinHelper*& instance = InstancePointer();
    if (!instance)
        instance = new CSkinHelper;
    return *instance;
}

void CSkinHelper::cleanup()
{
    {
        std::lock_guard<std::mutex> hold(InstanceLock());
        CSkinHelper*& instance = InstancePointer();
        delete instance;
        instance = nullptr;
    }
    std::lock_guard<std::mutex> hold(NamesLock());
    g_companyName.clear();
    g_productName.clear();
}

int CSkinHelper::LoadSkinFile(const std::wstring& name)
{
    const std::wstring file = name.empty() ? std::wstring(L"Traylamp.skn") : name;
    const std::string path = SysTray::JoinInside(SysTray::CSkinFolders::Process().ProgramFolder(), file);
    if (path.empty())
        throw std::wstring(L"CSkinDef::ParseSkinDef() -- Language file not found:\n") + file;
    return LoadSkinPath(Platform::Utf8ToWide(path));
}

int CSkinHelper::LoadSkinPath(const std::wstring& path)
{
    auto skin = std::make_unique<CSkinDef>(path, std::wstring());
    m_skin = std::move(skin);
    if (!m_language.empty())
        m_skin->SelectLanguage(m_language);
    return 0;
}

int CSkinHelper::SetLanguage(const std::wstring& code)
{
    m_language = code;
    return m_skin ? m_skin->SelectLanguage(code) : 0;
}

std::wstring CSkinHelper::GetCurrentLanguage() const
{
    return m_language;
}

std::wstring CSkinHelper::GetTranslatedText(const std::wstring& id, bool)
{
    const CFormDef* form = m_skin ? m_skin->CurrentForm() : nullptr;
    if (id.empty() || !form)
        return id;
    std::wstring text = form->GetText(id);
    if (text.empty())
        text = id;
    return SysTray::ReplaceNames(text, GetCompanyDisplayName(), GetProductDisplayName());
}

std::wstring CSkinHelper::TranslateStatusMsg(const std::wstring& message)
{
    return SysTray::TranslateStatus(message, [this](const std::wstring& id) { return GetTranslatedText(id); });
}

std::wstring CSkinHelper::GetCompanyDisplayName()
{
    return DisplayName(g_companyName, L"CompanyName", L"Quorvane");
}

std::wstring CSkinHelper::GetProductDisplayName()
{
    return DisplayName(g_productName, L"ProductName", L"Plexara");
}
