// The settings repository's file, its set-up and the change subscriptions.
#include "engine/Repository2.h"

#include "engine/folders/EngineFolders.h"
#include "engine/repository/RepositoryHold.h"
#include "engine/repository/RepositoryText.h"
#include "logging/Logger.h"
#include "platform/fs/FileIo.h"
#include "platform/text/Utf.h"
#include "platform/xml/XmlEscape.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::wstring PersistText(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

bool Exists(const std::wstring& path)
{
    struct stat st {};
    return ::lstat(Platform::WideToUtf8(path).c_str(), &st) == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Set-up

void CRepository2::SetAgentFolders(std::function<Platform::CAgentFolders()> folders)
{
    CRepositoryHold hold(*this);
    m_agentFolders = std::move(folders);
}

std::wstring CRepository2::BaseDataFolder() const
{
    return m_agentFolders ? Platform::Utf8ToWide(m_agentFolders().Base()) : std::wstring();
}

void CRepository2::SetSerializePath(const wchar_t* path)
{
    CRepositoryHold hold(*this);
    m_serializePath = PersistText(path);
}

void CRepository2::SetPersistAll(bool persistAll)
{
    CRepositoryHold hold(*this);
    m_persistAll = persistAll;
}

void CRepository2::SetOnChangeCallback(ChangeCallback callback)
{
    CRepositoryHold hold(*this);
    m_changeCallback = callback;
}

void CRepository2::CleanupCollection()
{
    {
        boost::recursive_mutex::scoped_lock lock(m_itemLock);
        m_itemSubscriptions.clear();
    }
    boost::recursive_mutex::scoped_lock lock(m_levelLock);
    m_levelSubscriptions.clear();
}

// ---------------------------------------------------------------------------
// Writing

void CRepository2::SaveDeferred()
{
    if (m_serializePath.empty())
        return;
    // Nobody reads the text of an internal save: it stays UTF-8.
    if (m_persistAll)
        WriteDocument(m_serializePath);
    else
        WritePersistent(m_serializePath, nullptr);
}

CRepository2::Text CRepository2::Serialize()
{
    CRepositoryHold hold(*this);
    Text path = m_serializePath;
    return Serialize(path);
}

CRepository2::Text CRepository2::Serialize(Text& path)
{
    CRepositoryHold hold(*this);
    if (path.empty())
        return Text();
    if (m_persistAll)
        return WriteDocument(path);
    Text text;
    WritePersistent(path, &text);
    return text;
}

CRepository2::Text CRepository2::SavePersistentNodes()
{
    CRepositoryHold hold(*this);
    Text text;
    WritePersistent(m_serializePath, &text);
    return text;
}

void CRepository2::SerializeToString(Text& out)
{
    CRepositoryHold hold(*this);
    out = m_document.GetDoc();
}

CRepository2::Text CRepository2::WriteDocument(const std::wstring& path)
{
    const std::wstring text = m_document.GetDoc();
    WriteText(path, Platform::WideToUtf8(text));
    return text;
}

namespace {

// Attribute text as CMarkup writes it (quotes, line breaks and tabs escaped
// too), the UTF-8 escaped byte by byte.
// `high` gathers the bits of every byte taken: without 0x80 all is ASCII.
void AppendAttr(std::string& out, std::string_view name, std::string_view value, unsigned char& high)
{
    for (const char c : name)
        high |= static_cast<unsigned char>(c);
    for (const char c : value)
        high |= static_cast<unsigned char>(c);
    out += ' ';
    out += name;
    out += "=\"";
    Platform::AppendXmlEscaped(out, value, Platform::kXmlAttribute);
    out += '"';
}

bool IsNameIgnoringCase(std::string_view s)
{
    return s.size() == 4 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'a' && (s[2] | 0x20) == 'm' &&
           (s[3] | 0x20) == 'e';
}

} // namespace

// The persistent items, each under a copy of its chain of levels: a level
// is written when the first persistent item below it is, with every
// attribute of its twin (name first). Levels are copied one for one, never
// through their names, so a name holding a separator stays one level. The
// text is the one CMarkup writes for such a tree, built directly as UTF-8
// from the tree's own storage: a save runs on every persistent change, and
// rebuilding a document or converting each text costs several times more.
// `text`, when given, receives the text written.
void CRepository2::WritePersistent(const std::wstring& path, Text* text)
{
    using View = CMarkup::ElemView;
    std::string body;
    std::string pending;           // start tags of the open levels not yet written
    std::vector<std::size_t> open; // for each open level: its start tag's offset in `pending`
    std::vector<View> resume;      // for each open level: the element after it
    std::size_t made = 0;          // how many open levels are written
    unsigned char high = 0;
    const View root = m_document.GetRootView();
    View e = root ? root.FirstChild() : View();
    for (;;) {
        if (e) {
            const View cur = e;
            e = e.Next();
            const std::string_view tag = cur.Name();
            if (tag == "level") {
                open.push_back(pending.size());
                resume.push_back(e);
                pending += "<level";
                AppendAttr(pending, "name", cur.Attrib("name"), high);
                for (CMarkup::AttribView a = cur.FirstAttrib(); a; a = a.Next())
                    if (!IsNameIgnoringCase(a.Name()))
                        AppendAttr(pending, a.Name(), a.Value(), high);
                pending += ">\r\n";
                e = cur.FirstChild();
            } else if (tag == "data") {
                // One pass over the attributes; the first of each name counts.
                std::string_view name, value, persist, readonly;
                bool hasName = false, hasValue = false, hasPersist = false, hasReadonly = false;
                for (CMarkup::AttribView a = cur.FirstAttrib(); a; a = a.Next()) {
                    const std::string_view n = a.Name();
                    if (!hasName && n == "name")
                        hasName = true, name = a.Value();
                    else if (!hasValue && n == "value")
                        hasValue = true, value = a.Value();
                    else if (!hasPersist && n == "persist")
                        hasPersist = true, persist = a.Value();
                    else if (!hasReadonly && n == "readonly")
                        hasReadonly = true, readonly = a.Value();
                }
                if (persist != "1")
                    continue;
                if (made < open.size()) {
                    body.append(pending, open[made], std::string::npos);
                    made = open.size();
                }
                body += "<data";
                AppendAttr(body, "name", name, high);
                AppendAttr(body, "value", value, high);
                body += " persist=\"1\"";
                AppendAttr(body, "readonly", readonly, high);
                body += "/>\r\n";
            }
            continue;
        }
        if (open.empty())
            break;
        if (made == open.size()) {
            body += "</level>\r\n";
            --made;
        }
        pending.resize(open.back());
        open.pop_back();
        e = resume.back();
        resume.pop_back();
    }
    std::string all;
    if (body.empty()) {
        all = "<Repository/>\r\n";
    } else {
        all.reserve(body.size() + 32);
        all += "<Repository>\r\n";
        all += body;
        all += "</Repository>\r\n";
    }
    // Bytes a conversion would replace (say, from a reference to a
    // surrogate) are written as the converting writer did.
    if ((high & 0x80) && !Platform::IsValidUtf8(all))
        all = Platform::WideToUtf8(Platform::Utf8ToWide(all));
    WriteText(path, all);
    if (text)
        *text = Platform::Utf8ToWide(all);
}

// Every attribute of the source's main element but its name onto the
// destination's main element (the caller has both on the twin levels).
void CRepository2::CopyAttr(CMarkup& source, CMarkup& destination, const Text& /*path*/)
{
    for (int i = 0;; ++i) {
        const Text name = source.GetAttribName(i);
        if (name.empty())
            break;
        if (name.CompareNoCase(L"name") != 0)
            destination.SetAttrib(name.c_str(), source.GetAttrib(name.c_str()).c_str());
    }
}

bool CRepository2::WriteText(const std::wstring& path, std::string_view utf8)
{
    std::wstring why;
    const std::wstring file = RepositoryText::FilePath(path, BaseDataFolder(), why);
    if (file.empty()) {
        QVN_LOG(m_logger, ERROR, L"[CRepository2::Serialize] not saved: " << why);
        return false;
    }
    if (!m_keptBadFile.empty() && file == m_keptBadFile) {
        QVN_LOG(m_logger, ERROR, L"[CRepository2::Serialize] not saved: '" << file
                                     << L"' holds a repository that could not be read and is kept");
        return false;
    }
    std::wstring result;
    if (!CCryptMarkup::WriteUtf8File(file, utf8, &result)) {
        QVN_LOG(m_logger, ERROR, L"[CRepository2::Serialize] not saved: " << (result.empty() ? L"cannot write '" + file + L"'" : result));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reading

bool CRepository2::Restore(Text& path)
{
    CRepositoryHold hold(*this);
    CRepositoryHold::CancelSave(*this); // what was in memory is being replaced
    std::wstring why;
    const std::wstring file = RepositoryText::FilePath(path, BaseDataFolder(), why);
    if (file.empty()) {
        QVN_LOG(m_logger, ERROR, L"[CRepository2::Restore] not loaded: " << (why.empty() ? L"no path" : why));
        ClearLocked();
        return false;
    }
    if (!Exists(file)) {
        QVN_LOG(m_logger, INFO, L"[CRepository2::Restore] no repository file '" << file << L"': starting empty");
        ClearLocked();
        return false;
    }
    std::wstring text, result;
    bool ok = m_document.ReadTextFile(file, text, &result);
    if (ok && !m_document.SetDoc(text)) {
        ok = false;
        result = m_document.GetError();
    }
    if (ok) {
        if (file == m_keptBadFile)
            m_keptBadFile.clear();
        return true;
    }
    ClearLocked();
    // Kept for a look and never written over: the next save starts a new file.
    const std::wstring aside = Platform::Utf8ToWide(Platform::AsideName(Platform::WideToUtf8(file)));
    if (std::rename(Platform::WideToUtf8(file).c_str(), Platform::WideToUtf8(aside).c_str()) == 0) {
        QVN_LOG(m_logger, ERROR, L"[CRepository2::Restore] cannot load '" << file << L"': " << result
                                     << L"; moved to '" << aside << L"', starting empty");
    } else {
        const int err = errno;
        m_keptBadFile = file;
        QVN_LOG(m_logger, ERROR, L"[CRepository2::Restore] cannot load '" << file << L"': " << result
                                     << L"; cannot move it aside (errno " << err
                                     << L"), so it is never saved over; starting empty");
    }
    return false;
}

// ---------------------------------------------------------------------------
// Subscriptions

void CRepository2::SetOnChangeNotifyInternal(const wchar_t* path, const wchar_t* name, const wchar_t* destination)
{
    const std::wstring p = PersistText(path), n = PersistText(name);
    const Text d = PersistText(destination);
    auto add = [&](SubscriptionMap& map, const Text& key) {
        DestList& list = map[key];
        for (const Text& e : list)
            if (e == d)
                return;
        list.push_back(d);
    };
    if (!n.empty()) {
        boost::recursive_mutex::scoped_lock lock(m_itemLock);
        add(m_itemSubscriptions, p.empty() ? n : p + L"\\" + n);
    } else if (!p.empty()) {
        boost::recursive_mutex::scoped_lock lock(m_levelLock);
        add(m_levelSubscriptions, p);
    }
}

void CRepository2::SetOnChangeRemoveInternal(const wchar_t* path, const wchar_t* name, const wchar_t* destination)
{
    const std::wstring p = PersistText(path), n = PersistText(name);
    const Text d = PersistText(destination);
    if (!n.empty()) {
        boost::recursive_mutex::scoped_lock lock(m_itemLock);
        auto it = m_itemSubscriptions.find(p.empty() ? n : p + L"\\" + n);
        if (it != m_itemSubscriptions.end())
            it->second.remove(d);
    } else if (!p.empty()) {
        boost::recursive_mutex::scoped_lock lock(m_levelLock);
        auto it = m_levelSubscriptions.find(p);
        if (it != m_levelSubscriptions.end())
            it->second.remove(d);
    }
}

void CRepository2::SetOnChangeRemoveInternal(const wchar_t* destination)
{
    const Text d = PersistText(destination);
    auto removeFrom = [&](SubscriptionMap& map) {
        for (auto it = map.begin(); it != map.end();) {
            it->second.remove(d);
            it = it->second.empty() ? map.erase(it) : std::next(it);
        }
    };
    {
        boost::recursive_mutex::scoped_lock lock(m_itemLock);
        removeFrom(m_itemSubscriptions);
    }
    boost::recursive_mutex::scoped_lock lock(m_levelLock);
    removeFrom(m_levelSubscriptions);
}

void CRepository2::OnChangeStartCallback(const wchar_t* path, const wchar_t* name, ChangeHandler handler)
{
    if (!handler)
        return;
    const std::wstring p = PersistText(path), n = PersistText(name);
    // The calls are gathered under the subscription locks and made after:
    // a handler that reaches back into the repository takes its lock, and a
    // thread holding that lock may be waiting for these.
    struct CCall {
        std::wstring level;
        Text destination;
    };
    std::vector<CCall> calls;
    const auto gather = [&calls](const DestList& list, const std::wstring& level) {
        for (const Text& d : list)
            calls.push_back({level, d});
    };
    {
        boost::recursive_mutex::scoped_lock lock(m_itemLock);
        auto it = m_itemSubscriptions.find(n);
        if (it != m_itemSubscriptions.end())
            gather(it->second, std::wstring());
        it = m_itemSubscriptions.find(p + L"\\" + n);
        if (it != m_itemSubscriptions.end())
            gather(it->second, p);
    }
    {
        boost::recursive_mutex::scoped_lock lock(m_levelLock);
        // Level subscribers from the deepest level up; only "\" separates here.
        for (std::wstring level = p; !level.empty();) {
            const auto it = m_levelSubscriptions.find(level);
            if (it != m_levelSubscriptions.end())
                gather(it->second, level);
            const std::size_t cut = level.rfind(L'\\');
            level = cut == std::wstring::npos ? std::wstring() : level.substr(0, cut);
        }
    }
    for (const CCall& c : calls)
        handler(c.level.c_str(), n.c_str(), c.destination.c_str());
}

void CRepository2::SetValueOnChangeDestNotify(const Text& path, const Text& name, const Text& destination,
                                              const Text& mode)
{
    const Text m = (mode == L"overwrite" || mode == L"append") ? mode : Text(L"overwrite");
    const Text d = destination.empty() ? Text(L"0") : destination;
    SetOnChangeNotifyInternal(path.c_str(), name.c_str(), (d + L"@destination@" + m).c_str());
}

void CRepository2::SetValueOnChangeDestRemove(const Text& path, const Text& name, const Text& destination)
{
    for (const wchar_t* m : {L"overwrite", L"append"})
        SetOnChangeRemoveInternal(path.c_str(), name.c_str(), (destination + L"@destination@" + m).c_str());
}
