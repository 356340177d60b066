// Reading "ManifestOrd.xml".
#include "transfers/staging/ManifestOrder.h"

#include "transfers/TagManifestParser.h"
#include "transfers/utils/ClientLog.h"
#include "transfers/utils/ManifestPaths.h"

#include "platform/xml/Markup.h"

namespace HaulStaging {

// The header's extern declaration comes first and gives this constant external linkage; a const at
// namespace scope would otherwise stay private to this file.
const wchar_t kIndexName[] = L"ManifestOrd.xml";

bool IsPackageName(const std::wstring& name)
{
    static const std::wstring kSuffix = L".zip";
    // The size test runs first, so size() - 4 cannot wrap for a short name; being strict, it
    // refuses a bare ".zip".
    return name.size() > kSuffix.size() && CTagManifestParser::IsPlainFileName(name) &&
           HaulPaths::EqualsNoCase(name.substr(name.size() - kSuffix.size()), kSuffix);
}

IndexResult ParseIndex(const std::wstring& text, std::vector<std::wstring>& names, std::wstring& error)
{
    // Names from an earlier call go even when the text then fails to parse.
    names.clear();
    CMarkup doc;
    if (!doc.SetDoc(text)) {
        error = doc.GetError();
        return IndexResult::Unreadable;
    }
    doc.ResetPos();
    if (!doc.FindElem())
        return IndexResult::NoRoot;
    doc.IntoElem();
    while (doc.FindElem(L"manifest")) {
        const std::wstring name = doc.GetAttrib(L"fileName");
        if (IsPackageName(name))
            names.push_back(name);
        else
            QVN_LOG(ClientLog(), ERROR,
                    L"ManifestOrd.xml: fileName \"" << name << L"\" is not a plain .zip file name, entry skipped");
    }
    return IndexResult::Ok;
}

IndexResult ReadIndex(const std::wstring& path, std::vector<std::wstring>& names, std::wstring& error)
{
    CMarkup reader;
    std::wstring text;
    // A failed read returns before ParseIndex clears `names`, so the caller's old contents stay.
    if (!reader.ReadTextFile(path, text, &error))
        return IndexResult::Unreadable;
    return ParseIndex(text, names, error);
}

} // namespace HaulStaging
