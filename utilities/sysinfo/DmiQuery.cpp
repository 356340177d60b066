/*
 * Answers a small set of WMI-style queries from the DMI attribute files that Linux exposes in
 * sysfs. InitializeServices must succeed first; RunQuery then parses the text, maps the class and
 * its properties to file names, and returns at most one object. GetPropertySingleString reads a
 * value out of such an object. Names are compared in lower case throughout, and failures are
 * thrown as CQvnComException, mostly with the HRESULT that fits the failed step.
 */
#include "utilities/DmiQuery.h"

#include "logging/Logger.h"
#include "platform/fs/Paths.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "utilities/QvnException.h"

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace UTILS {
namespace {

CLogger s_dmiQueryLogger("CWMI");

constexpr int kQueryError = 3;

struct CPropertyMap {
    const wchar_t* property; // lower case
    const char* attribute;
};

struct CClassMap {
    const wchar_t* className; // lower case
    std::vector<CPropertyMap> properties;
};

// Names must be entered in lower case, since ParseQuery lowers the query before the comparison.
// Two properties may share one file, as the two BIOS version properties do. The table lives until
// the program ends, so RunQuery can keep pointers into it.
const std::vector<CClassMap>& Classes()
{
    static const std::vector<CClassMap> classes = {
        {L"win32_baseboard",
         {{L"serialnumber", "board_serial"},
          {L"manufacturer", "board_vendor"},
          {L"product", "board_name"},
          {L"version", "board_version"},
          {L"tag", "board_asset_tag"}}},
        {L"win32_bios",
         {{L"serialnumber", "product_serial"},
          {L"manufacturer", "bios_vendor"},
          {L"smbiosbiosversion", "bios_version"},
          {L"version", "bios_version"},
          {L"releasedate", "bios_date"}}},
        {L"win32_computersystemproduct",
         {{L"identifyingnumber", "product_serial"},
          {L"name", "product_name"},
          {L"uuid", "product_uuid"},
          {L"vendor", "sys_vendor"},
          {L"version", "product_version"}}},
        {L"win32_systemenclosure",
         {{L"serialnumber", "chassis_serial"},
          {L"manufacturer", "chassis_vendor"},
          {L"smbiosassettag", "chassis_asset_tag"}}},
    };
    return classes;
}

// A comma is a token of its own even without spaces around it: "a,b" gives "a", "," and "b".
std::vector<std::wstring> Tokens(const std::wstring& text)
{
    std::vector<std::wstring> out;
    std::wstring cur;
    for (wchar_t c : text) {
        if (std::iswspace(static_cast<wint_t>(c)) || c == L',') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
            if (c == L',')
                out.push_back(L",");
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// "select a , b from cls" -> properties and class, lower case.
bool ParseQuery(const std::wstring& query, std::vector<std::wstring>& props, std::wstring& cls)
{
    const std::vector<std::wstring> t = Tokens(Platform::AsciiLower(query));
    // "from" must be the last token but one, so a query with a where clause is refused.
    if (t.size() < 4 || t[0] != L"select" || t[t.size() - 2] != L"from")
        return false;
    cls = t.back();
    bool wantName = true;
    // Names and commas must alternate. "select a,b from c" has six tokens, and indexes 1 to 3 are
    // checked here. "a b" and ",a" fail inside the loop, and a trailing comma fails at the final
    // return because a name is still awaited.
    for (std::size_t i = 1; i + 2 < t.size(); ++i) {
        if (t[i] == L",") {
            if (wantName)
                return false;
            wantName = true;
        } else {
            if (!wantName)
                return false;
            props.push_back(t[i]);
            wantName = false;
        }
    }
    return !wantName;
}

// Reads one attribute: true with the text, or true with "" when the firmware
// does not provide it; false with errno when it exists but cannot be read.
bool ReadAttribute(const std::string& path, std::wstring& value, int& err)
{
    value.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return err == ENOENT;
    }
    // One read is made, so text beyond 4096 bytes would be cut off.
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    // errno is saved before close, which may overwrite it.
    err = n < 0 ? errno : 0;
    ::close(fd);
    if (n < 0)
        return false;
    value = Platform::Trim(Platform::Utf8ToWide(std::string(buf, static_cast<std::size_t>(n))));
    // Filler text left by the board maker is treated like a missing attribute.
    if (CDmiQuery::IsPlaceholder(value))
        value.clear();
    return true;
}

// An hresult of 0 means that no COM error is attached to the exception.
[[noreturn]] void Throw(const wchar_t* text, int32_t hresult = 0)
{
    if (hresult)
        throw CQvnComException(text, CComError(hresult), kQueryError);
    throw CQvnComException(text, kQueryError);
}

int32_t HResultFromErrno(int err)
{
    // Builds an HRESULT of the Win32 facility: code 5 becomes 0x80070005.
    return static_cast<int32_t>(0x80070000u | (Platform::ErrnoToWin32(err) & 0xffffu));
}

} // namespace

CDmiQuery::CDmiQuery() : m_folder(Platform::RootedPath("/sys/class/dmi/id")) {}

CDmiQuery::CDmiQuery(std::string folder) : m_folder(std::move(folder)) {}

bool CDmiQuery::InitializeServices(const std::wstring& nameSpace)
{
    QVN_TRACER(s_dmiQueryLogger, "InitializeServices");
    // There is no service to connect to; only the namespace name is checked, without regard to
    // case.
    if (Platform::AsciiLower(nameSpace) != L"root\\cimv2") {
        QVN_LOG(s_dmiQueryLogger, ERROR, L"Connect to WMI at " << nameSpace << L" failed");
        Throw(L"ConnectServer failed", static_cast<int32_t>(0x8004100Eu)); // invalid namespace
    }
    m_initialised = true;
    return true;
}

std::vector<CDmiObject> CDmiQuery::RunQuery(const std::wstring& query)
{
    QVN_TRACER(s_dmiQueryLogger, "RunQuery");
    // Cleared before anything can throw, so a failed query does not leave the previous result
    // behind.
    m_queryResultVec.clear();
    if (!m_initialised) {
        QVN_LOG(s_dmiQueryLogger, INFO, L"InitializeServices must be called prior to RunQuery");
        Throw(L"InitializeServices must be called prior to RunQuery");
    }
    std::vector<std::wstring> props;
    std::wstring cls;
    const CClassMap* map = nullptr;
    if (ParseQuery(query, props, cls)) {
        for (const CClassMap& c : Classes())
            if (cls == c.className)
                map = &c;
    }
    std::vector<const CPropertyMap*> selected;
    // From here on a null map also means that the query is bad. One unknown property is enough to
    // refuse the whole query.
    for (const std::wstring& p : props) {
        if (!map)
            break;
        bool known = false;
        // The loop runs on after a match, because "*" has to select each property of the class.
        for (const CPropertyMap& m : map->properties) {
            if (p == L"*" || p == m.property) {
                selected.push_back(&m);
                known = true;
            }
        }
        if (!known)
            map = nullptr;
    }
    if (!map) {
        QVN_LOG(s_dmiQueryLogger, DEBUG, L"Executing WMI query failed: " << query);
        Throw(L"ExecQuery failed", static_cast<int32_t>(0x80041017u)); // invalid query
    }
    struct stat st;
    if (::stat(m_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return m_queryResultVec; // no DMI tables: no instance
    CDmiObject object;
    object.m_className = cls;
    for (const CPropertyMap* m : selected) {
        std::wstring value;
        int err = 0;
        // One unreadable file fails the whole query, and no partial object is stored. Linux
        // normally lets only root read the serial number and UUID files, so a query that includes
        // them can fail for other users while one for the vendor works.
        if (!ReadAttribute(m_folder + "/" + m->attribute, value, err)) {
            QVN_LOG(s_dmiQueryLogger, ERROR, L"Adding result object to the vector failed");
            Throw(L"Next failed", HResultFromErrno(err));
        }
        // Stored under the lower-case name, which is why GetPropertySingleString lowers its
        // argument. A property selected twice just overwrites itself.
        object.m_properties[m->property] = value;
    }
    m_queryResultVec.push_back(object);
    return m_queryResultVec;
}

std::wstring CDmiQuery::GetPropertySingleString(const CDmiObject& object, const std::wstring& name)
{
    QVN_TRACER(s_dmiQueryLogger, "GetPropertySingleString");
    const auto it = object.m_properties.find(Platform::AsciiLower(name));
    // A property that was not selected throws, whereas one the firmware does not provide comes
    // back as an empty string.
    if (it == object.m_properties.end()) {
        QVN_LOG(s_dmiQueryLogger, DEBUG, L"Getting " << name << L" property from" << object.m_className << L" WMI class failed");
        Throw(L"GetProperty failed", static_cast<int32_t>(0x80041002u)); // not found
    }
    return it->second;
}

bool CDmiQuery::IsPlaceholder(const std::wstring& value)
{
    static const wchar_t* const kPlaceholders[] = {L"to be filled by o.e.m.", L"default string", L"not specified",
                                                   L"none"};
    // The whole trimmed text must match: " None " is a placeholder, "None-1" is not.
    const std::wstring v = Platform::AsciiLower(Platform::Trim(value));
    return std::any_of(std::begin(kPlaceholders), std::end(kPlaceholders),
                       [&v](const wchar_t* p) { return v == p; });
}

} // namespace UTILS
