// qvregset: sets text values in the agent's registry for the installer,
// through the same store the agent reads (its lock, its atomic replace),
// so a shell script never edits the store's text by hand.
//
//   qvregset [--if-missing] <ROOT\Key> <name> <value> [<name> <value>]...
//   qvregset --get <ROOT\Key> <name>
//
// ROOT is a full or short root name (HKEY_LOCAL_MACHINE, HKLM). With
// --if-missing a value that exists already is left as it is (an
// administrator's choice survives a second install). QUORVANE_ROOT moves
// the machine stores as it does for every program.
// --get prints a text value and a line feed (the installer lays out the
// folders these names make).
// Exit: 0 done, 1 the store refused a change or the value is missing, 2 usage.
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct CRegSetArgs {
    bool get = false;
    bool ifMissing = false;
    std::wstring rootAndKey;
    std::vector<std::pair<std::wstring, std::wstring>> values;
};

void Usage()
{
    std::fputs("usage: qvregset [--if-missing] <ROOT\\Key> <name> <value> [<name> <value>]...\n"
               "       qvregset --get <ROOT\\Key> <name>\n",
               stderr);
}

bool ParseArgs(int argc, char** argv, CRegSetArgs& args)
{
    int i = 1;
    if (argc == 4 && std::strcmp(argv[1], "--get") == 0) {
        args.get = true;
        args.rootAndKey = Platform::Utf8ToWide(argv[2]);
        args.values.emplace_back(Platform::Utf8ToWide(argv[3]), std::wstring());
        return true;
    }
    if (i < argc && std::strcmp(argv[i], "--if-missing") == 0) {
        args.ifMissing = true;
        ++i;
    }
    if (argc - i < 3 || (argc - i - 1) % 2 != 0)
        return false;
    args.rootAndKey = Platform::Utf8ToWide(argv[i++]);
    for (; i + 1 < argc; i += 2)
        args.values.emplace_back(Platform::Utf8ToWide(argv[i]), Platform::Utf8ToWide(argv[i + 1]));
    return true;
}

bool SplitKey(const std::wstring& rootAndKey, Platform::RegRoot& root, std::wstring& subKey)
{
    const std::size_t cut = rootAndKey.find(L'\\');
    if (!Platform::RegRootFromName(rootAndKey.substr(0, cut), root))
        return false;
    subKey = cut == std::wstring::npos ? std::wstring() : rootAndKey.substr(cut + 1);
    return true;
}

int Fail(const std::string& what, uint32_t code)
{
    std::string text = Platform::WideToUtf8(Platform::Win32ErrorText(code));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::fprintf(stderr, "qvregset: %s: %s (%u)\n", what.c_str(), text.c_str(), code);
    return 1;
}

int GetValue(const CRegSetArgs& args, Platform::RegRoot root, const std::wstring& subKey)
{
    const std::string shown = Platform::WideToUtf8(args.rootAndKey + L" " + args.values[0].first);
    Platform::CRegKey key;
    std::wstring text;
    uint32_t rc = Platform::CRegKey::Open(root, subKey, key);
    if (rc == 0)
        rc = key.QueryString(args.values[0].first, text);
    if (rc != 0)
        return Fail("cannot read " + shown, rc);
    std::printf("%s\n", Platform::WideToUtf8(text).c_str());
    return 0;
}

int SetValues(const CRegSetArgs& args, Platform::RegRoot root, const std::wstring& subKey)
{
    const std::string keyName = Platform::WideToUtf8(args.rootAndKey);
    Platform::CRegKey key;
    if (const uint32_t rc = Platform::CRegKey::Create(root, subKey, key))
        return Fail("cannot create " + keyName, rc);
    for (const auto& [name, value] : args.values) {
        const std::string shown = keyName + " " + Platform::WideToUtf8(name);
        uint32_t type = 0;
        std::vector<uint8_t> data;
        const uint32_t found = key.QueryValue(name, type, data);
        if (args.ifMissing && found == 0)
            continue;
        if (found != 0 && found != Platform::ERROR_FILE_NOT_FOUND)
            return Fail("cannot read " + shown, found);
        if (const uint32_t rc = key.SetString(name, value))
            return Fail("cannot set " + shown, rc);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    CRegSetArgs args;
    if (!ParseArgs(argc, argv, args)) {
        Usage();
        return 2;
    }
    Platform::RegRoot root{};
    std::wstring subKey;
    if (!SplitKey(args.rootAndKey, root, subKey)) {
        std::fprintf(stderr, "qvregset: unknown root in %s\n", Platform::WideToUtf8(args.rootAndKey).c_str());
        return 2;
    }
    return args.get ? GetValue(args, root, subKey) : SetValues(args, root, subKey);
}
