// The owned buffers and timestamps of the entity records.
#include "dataaccess/Script.h"
#include "dataaccess/SecureFile.h"
#include "dataaccess/tests/DAOTestSupport.h"

#include <cstring>
#include <memory>

using namespace VaultrowTest;
using Vaultrow::CScript;
using Vaultrow::CSecureFile;

namespace {

// Both ways of copying a CScript, the copy constructor and assignment, must give the copy a code
// buffer of its own.
TEST(EntityRecordTest, ScriptCodeIsOwnedAndTerminated)
{
    // The zero in the middle makes the length count: code measured as a C string would end after 1
    // byte instead of 3.
    const unsigned char code[] = {'a', 0, 'b'};
    auto first = std::make_unique<CScript>(L"a", 1, L"n", L"s", L"f", code, 3, L"", L"", 0, 0, L"", L"", L"", 0.0, 0, 0);
    CScript copy(*first);
    CScript assigned(L"b", 2, L"", L"", L"", nullptr, 0, L"", L"", 0, 0, L"", L"", L"", 0.0, 0, 0);
    assigned = *first;
    // The source goes before the checks, so a copy that only shared its buffer would now point at
    // freed memory.
    first.reset();
    for (const CScript* s : {&copy, &assigned}) {
        ASSERT_EQ(3, s->GetScriptCodeLen());
        EXPECT_EQ(0, std::memcmp(code, s->GetScriptCode(), 3));
        // Index 3 lies just past the reported length: the terminator is stored but not counted.
        EXPECT_EQ(0, s->GetScriptCode()[3]);
    }
    // Length 0 still leaves a buffer that holds the terminator alone, so callers get an empty
    // string and not null.
    copy.SetScriptCode(code, 0);
    EXPECT_EQ(0, copy.GetScriptCodeLen());
    ASSERT_NE(nullptr, copy.GetScriptCode());
    EXPECT_EQ(0, copy.GetScriptCode()[0]);
    copy.SetScriptCode(assigned.GetScriptCode() + 1, 2); // from another record's buffer
    EXPECT_EQ(0, std::memcmp(code + 1, copy.GetScriptCode(), 2));
}

TEST(EntityRecordTest, SecureFileWriteAndLoad)
{
    CSecureFile f(std::wstring(L"n"));
    QVN::_QvnTM t = TM(2020, 2, 3, 4, 5, 6);
    // A weekday other than zero, so that the clearing shows in the comparison.
    t.weekday = 3;
    const unsigned char bytes[] = {1, 2, 3};
    f.Write(bytes, 3, &t);
    EXPECT_TRUE(SameTime(TM(2020, 2, 3, 4, 5, 6), f.GetUTCTimeStamp())) << "the weekday is cleared";
    f.Write(bytes, 1, nullptr);
    EXPECT_TRUE(SameTime(TM(2020, 2, 3, 4, 5, 6), f.GetUTCTimeStamp())) << "no time: the old one stays";

    QvTest::CTempDir dir;
    EXPECT_FALSE(f.LoadContentsFromFile(Platform::Utf8ToWide(dir / "missing").c_str()));
    const unsigned char* content = nullptr;
    int size = -1;
    QVN::_QvnTM read{};
    f.Read(&content, size, read);
    EXPECT_EQ(1, size) << "a failed load keeps the content";

    QvTest::WriteFileBytes(dir / "empty", "");
    ASSERT_TRUE(f.LoadContentsFromFile(Platform::Utf8ToWide(dir / "empty").c_str()));
    f.Read(&content, size, read);
    EXPECT_EQ(0, size);
    // The explicit length 3 keeps the bytes after the embedded zero.
    QvTest::WriteFileBytes(dir / "data", std::string("x\0y", 3));
    ASSERT_TRUE(f.LoadContentsFromFile(Platform::Utf8ToWide(dir / "data").c_str()));
    // Copied before f is overwritten: with shared content the copy would read back 1, 2, 3.
    CSecureFile copy(f);
    f.Write(bytes, 3, nullptr);
    copy.Read(&content, size, read);
    EXPECT_EQ(std::string("x\0y", 3), std::string(reinterpret_cast<const char*>(content), 3));
    EXPECT_GT(read.year, 2000) << "the file's modification time";
}

} // namespace
