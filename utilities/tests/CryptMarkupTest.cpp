/*
 * Exercises CCryptMarkup on files under a temporary root: the sealed format it writes, the plain
 * and legacy forms it still reads, and the reasons it gives on failure. A test plants raw bytes or
 * writes a document, reads it back through Read, and compares the raw file as well as the text, so
 * a change of format shows even where a round trip still works. The machine key, the pass phrase
 * file and the registry switch are shared by the steps of a test, so a step that changes one
 * affects those after it. Giving the key to another user needs root.
 */
#include "utilities/CryptMarkup.h"

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/SealedBlob.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"
#include "utilities/CryptUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace QvTest;

namespace {

// The length is given because the literal ends in two NUL bytes; built from the pointer alone, the
// string would stop after \x01 with 6 bytes instead of 8.
const std::string kMarker("QVXML\x01\0\0", 8);
const std::string kLegacyMarker = "wer5678xxxx";
// Marker, nonce and tag, 36 bytes in all. The body starts at byte 20 and the tag closes the file;
// GCM pads nothing, so a file is as long as its UTF-8 text plus 36.
constexpr std::size_t kOverhead = 8 + 12 + 16;
// The accented letter takes two bytes in UTF-8 and the emoji four, with a surrogate pair in
// UTF-16, so a conversion that counts characters as bytes or units is caught.
const std::wstring kDoc = L"<Repository><Item name=\"caf\u00e9\" value=\"\U0001F600 &amp; x\"/></Repository>";

// Names given to the helpers are relative to Root(). P gives the narrow path for the test's own
// file access, W the same path in the wide form that CCryptMarkup takes.
class CryptMarkupTest : public CTempRootTest {
protected:
    std::string P(const std::string& name) const { return Root() + "/" + name; }
    std::wstring W(const std::string& name) const { return Platform::Utf8ToWide(P(name)); }
    std::string Bytes(const std::string& name) const { return ReadFileBytes(P(name)); }

    // Writes the document through the class and reads back the file.
    std::string WriteDoc(const std::string& name, const std::wstring& text = kDoc)
    {
        CCryptMarkup doc;
        std::wstring result;
        // EXPECT, since a fatal ASSERT cannot be used in a function that returns a value. After a
        // failed write the caller gets whatever the path then holds.
        EXPECT_TRUE(doc.WriteTextFile(W(name), text, &result)) << Platform::WideToUtf8(result);
        return Bytes(name);
    }
    // ReadTextFile's answer: true with the text, or false with the reason.
    bool Read(const std::string& name, std::wstring& text, std::wstring& result)
    {
        CCryptMarkup doc;
        // Filled beforehand so that a failed read which leaves the caller's text alone is noticed:
        // the failure tests expect an empty string.
        text = L"stale";
        result.clear();
        return doc.ReadTextFile(W(name), text, &result);
    }
    void SetSwitch(const std::function<void(Platform::CRegKey&)>& set)
    {
        Platform::CRegKey key;
        // A failure here ends this helper alone: set is not called, and the test goes on with the
        // switch as it was.
        ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\TalvoAgent", key));
        set(key);
    }
    // A legacy file as the old writer made it: marker, then the RC4 stream.
    void WriteLegacy(const std::string& name, const std::string& utf8)
    {
        WriteFileBytes(P("legacy.plain"), utf8);
        // The cipher works from file to file, hence the two scratch files. It uses the pass phrase
        // in force at this moment, so a test that wants another one for reading must change it
        // after this call.
        ASSERT_TRUE(UTILS::ICryptUtils::Create()->EncryptDecryptFile(W("legacy.plain"), W("legacy.rc4")));
        WriteFileBytes(P(name), kLegacyMarker + Bytes("legacy.rc4"));
    }
    static mode_t Mode(const std::string& path)
    {
        struct stat st {};
        // The mask drops the file type and keeps the permission and set-id bits. A path that
        // cannot be examined gives 0, which fails a comparison with 0600.
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(CryptMarkupTest, WritesAuthenticatedFormatAndReadsItBack)
{
    const std::string bytes = WriteDoc("a.xml");
    const std::string utf8 = Platform::WideToUtf8(kDoc);
    ASSERT_EQ(utf8.size() + kOverhead, bytes.size());
    EXPECT_EQ(kMarker, bytes.substr(0, 8));
    // The marker alone would not prove encryption; the element name must not be found in clear
    // anywhere in the file.
    EXPECT_EQ(std::string::npos, bytes.find("Repository"));
    EXPECT_EQ(0600u, Mode(P("a.xml")));
    EXPECT_EQ(0600u, Mode(Platform::MachineKeyPath())) << "the key is made on first use";

    // A fresh nonce every time.
    EXPECT_NE(bytes.substr(8, 12), WriteDoc("b.xml").substr(8, 12));

    std::wstring text, result;
    ASSERT_TRUE(Read("a.xml", text, result)) << Platform::WideToUtf8(result);
    EXPECT_EQ(kDoc, text);

    // Through Save and Load of the document class.
    CCryptMarkup saved(kDoc), loaded;
    ASSERT_TRUE(saved.Save(W("c.xml")));
    ASSERT_TRUE(loaded.Load(W("c.xml"))) << Platform::WideToUtf8(loaded.GetError());
    // The order matters: FindElem makes Repository the current element, FindChildElem then
    // searches its children, and GetChildAttrib reads from the child found.
    ASSERT_TRUE(loaded.FindElem(L"Repository") && loaded.FindChildElem(L"Item"));
    EXPECT_EQ(L"caf\u00e9", loaded.GetChildAttrib(L"name"));
}

// A repository file and machine key that an earlier build wrote
// (tests/data): files on machines must open after every change.
TEST_F(CryptMarkupTest, ReadsFileWrittenByEarlierBuilds)
{
    const std::string data = QV_TEST_UTILITIES_DATA "/";
    std::filesystem::create_directories(Root() + "/etc/quorvane");
    WriteFileBytes(Platform::MachineKeyPath(), ReadFileBytes(data + "machine.key"));
    // A key file that the group or others may read is refused, so the mode is set outright instead
    // of being left to the umask.
    ASSERT_EQ(0, ::chmod(Platform::MachineKeyPath().c_str(), 0600));
    WriteFileBytes(P("old.xml"), ReadFileBytes(data + "repository.xml"));

    std::wstring text, result;
    ASSERT_TRUE(Read("old.xml", text, result)) << Platform::WideToUtf8(result);
    EXPECT_EQ(kDoc, text);

    // Sealed again with the file's own nonce, the document gives the same bytes.
    const std::string old = Bytes("old.xml");
    const std::string body = Platform::WideToUtf8(kDoc);
    // Fatal on a mismatch, because the code below takes the marker and nonce from fixed places in
    // this buffer.
    ASSERT_EQ(body.size() + kOverhead, old.size());
    unsigned char key[32];
    // The label is part of what makes the key: it has to be the one the writer uses, or the bytes
    // sealed below will not match the old file.
    ASSERT_TRUE(Platform::DeriveMachineKey("xml-file", false, key));
    const auto* all = reinterpret_cast<const unsigned char*>(old.data());
    std::string again(body.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(again.data());
    // The nonce is taken from byte 8, and the 8 marker bytes go in as additional data: they stay
    // readable but are covered by the tag. The ciphertext goes to the start of the buffer and the
    // 16-byte tag right behind it, in the order of the file.
    ASSERT_TRUE(Platform::AesGcmSeal(key, all + 8, all, 8, reinterpret_cast<const unsigned char*>(body.data()),
                                     body.size(), out, out + body.size()));
    // Byte 20 is where the ciphertext starts, after 8 bytes of marker and 12 of nonce, so body and
    // tag are compared together.
    EXPECT_EQ(old.substr(20), again);
}

// Every other form the reader takes: plain text by CMarkup's rules, the
// legacy RC4 format, and short files that only look like a marker.
TEST_F(CryptMarkupTest, ReadsPlainAndLegacyFiles)
{
    const std::string utf8 = Platform::WideToUtf8(kDoc);
    // The legacy marker is 11 bytes long. The 8-byte element and the marker cut to 10 bytes cannot
    // hold it, so both must come back as plain text, and an empty file is a successful read of an
    // empty text.
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"plain UTF-8", utf8, kDoc},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + utf8, kDoc},
        {"UTF-16LE with BOM", "\xFF\xFE" + Platform::WideToUtf16Le(kDoc), kDoc},
        {"under 11 bytes", "<a>b</a>", L"<a>b</a>"},
        {"legacy marker cut short", "wer5678xxx", L"wer5678xxx"},
        {"empty", "", L""},
    };
    for (const Case& c : cases) {
        WriteFileBytes(P("p.xml"), c.bytes);
        std::wstring text, result;
        EXPECT_TRUE(Read("p.xml", text, result)) << c.what << ": " << Platform::WideToUtf8(result);
        EXPECT_EQ(c.text, text) << c.what;
    }

    WriteLegacy("legacy.xml", utf8);
    std::wstring text, result;
    ASSERT_TRUE(Read("legacy.xml", text, result)) << Platform::WideToUtf8(result);
    EXPECT_EQ(kDoc, text);

    // The marker alone is an encrypted empty document.
    WriteFileBytes(P("marker.xml"), kLegacyMarker);
    ASSERT_TRUE(Read("marker.xml", text, result));
    EXPECT_EQ(L"", text);

    // A plain file becomes encrypted on its next write.
    CCryptMarkup doc;
    // The last case of the loop left p.xml empty, so it is filled again here.
    WriteFileBytes(P("p.xml"), utf8);
    ASSERT_TRUE(doc.Load(W("p.xml")));
    ASSERT_TRUE(doc.Save(W("p.xml")));
    EXPECT_EQ(kMarker, Bytes("p.xml").substr(0, 8));
}

// A file in an encrypted format that does not decrypt is a failed read with
// a reason, never an empty success.
TEST_F(CryptMarkupTest, DamagedOrForeignFilesAreFailedReads)
{
    const std::string good = WriteDoc("good.xml");
    auto flip = [&](std::size_t at) {
        std::string b = good;
        // Changes one bit in a fresh copy of the good file, so that the damage of one case does
        // not carry over to the next.
        b[at] ^= 0x10;
        return b;
    };
    // The offsets follow the layout: 7 is the last marker byte, 13 lies in the nonce (8 to 19), 23
    // in the body (from 20), and size - 2 in the closing tag. The 35-byte case is one short of a
    // sealed empty document. A damaged marker or another version byte must be refused too, not
    // handed back as plain text.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated by one byte", good.substr(0, good.size() - 1)},
        {"shorter than marker, nonce and tag", good.substr(0, kOverhead - 1)},
        {"flipped bit in the marker", flip(7)},
        {"flipped bit in the nonce", flip(8 + 5)},
        {"flipped bit in the body", flip(8 + 12 + 3)},
        {"flipped bit in the tag", flip(good.size() - 2)},
        {"unknown format version", "QVXML\x02" + good.substr(6)},
    };
    for (const Case& c : cases) {
        WriteFileBytes(P("bad.xml"), c.bytes);
        std::wstring text, result;
        EXPECT_FALSE(Read("bad.xml", text, result)) << c.what;
        // Read put "stale" here, so the reader itself has to clear the text when it fails.
        EXPECT_EQ(L"", text) << c.what;
        EXPECT_NE(std::wstring::npos, result.find(W("bad.xml"))) << c.what << ": " << Platform::WideToUtf8(result);

        CCryptMarkup doc;
        EXPECT_FALSE(doc.Load(W("bad.xml"))) << c.what;
        // Load must pass on the reason that ReadTextFile gives, word for word, since its callers
        // see nothing but GetError.
        EXPECT_EQ(result, doc.GetError()) << c.what;
    }

    // Another machine key: the file is refused until its own key is back.
    const std::string key = ReadFileBytes(Platform::MachineKeyPath());
    // good.xml is intact and the new key file is made private below, so the different key bytes
    // are what the reader has to name as the cause.
    WriteFileBytes(Platform::MachineKeyPath(), std::string(32, '\x5a'));
    ASSERT_EQ(0, ::chmod(Platform::MachineKeyPath().c_str(), 0600));
    std::wstring text, result;
    EXPECT_FALSE(Read("good.xml", text, result));
    EXPECT_NE(std::wstring::npos, result.find(L"another machine key")) << Platform::WideToUtf8(result);
    WriteFileBytes(Platform::MachineKeyPath(), key);
    // Opening again under the restored key shows that the refused read did no harm to the file.
    EXPECT_TRUE(Read("good.xml", text, result)) << Platform::WideToUtf8(result);

    // No machine key at all.
    ASSERT_EQ(0, ::unlink(Platform::MachineKeyPath().c_str()));
    EXPECT_FALSE(Read("good.xml", text, result));
    EXPECT_NE(std::wstring::npos, result.find(L"no machine key")) << Platform::WideToUtf8(result);

    // A legacy file under another pass phrase decrypts to no UTF-8 text.
    WriteLegacy("legacy.xml", Platform::WideToUtf8(kDoc));
    std::filesystem::create_directories(P("etc/quorvane"));
    WriteFileBytes(P("etc/quorvane/cryptutils.passphrase"), "another pass phrase\n");
    // The pass phrase file is honoured only when private; with a wider mode the reader would fall
    // back to the default phrase and open the file.
    ASSERT_EQ(0, ::chmod(P("etc/quorvane/cryptutils.passphrase").c_str(), 0600));
    EXPECT_FALSE(Read("legacy.xml", text, result));
    EXPECT_NE(std::wstring::npos, result.find(L"legacy")) << Platform::WideToUtf8(result);
}

// Starting from a private key owned by root, a case changes either the mode or the owner, so the
// refusal can be put down to that one change. The end of the loop restores both.
TEST_F(CryptMarkupTest, MachineKeyOthersMayUseIsRefused)
{
    // This first write also creates the key that the cases spoil.
    WriteDoc("a.xml");
    const std::string before = Bytes("a.xml");
    const std::string key = Platform::MachineKeyPath();
    struct Case {
        const char* what;
        std::function<int()> spoil;
    } cases[] = {
        {"readable by others", [&] { return ::chmod(key.c_str(), 0644); }},
        {"readable by the group", [&] { return ::chmod(key.c_str(), 0640); }},
        {"owned by another user", [&] { return ::chown(key.c_str(), 65534, 65534); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, c.spoil()) << c.what;
        std::wstring text, result;
        EXPECT_FALSE(Read("a.xml", text, result)) << c.what;
        EXPECT_NE(std::wstring::npos, result.find(L"machine key")) << c.what << ": " << Platform::WideToUtf8(result);
        CCryptMarkup doc;
        EXPECT_FALSE(doc.WriteTextFile(W("a.xml"), kDoc, &result)) << c.what;
        EXPECT_NE(std::wstring::npos, result.find(L"machine key")) << c.what << ": " << Platform::WideToUtf8(result);
        // The refused write must leave the earlier document as it was, byte for byte.
        EXPECT_EQ(before, Bytes("a.xml")) << c.what;
        ASSERT_EQ(0, ::chown(key.c_str(), 0, 0));
        ASSERT_EQ(0, ::chmod(key.c_str(), 0600));
    }
}

// Plain text only for DisableEncrypt as REG_DWORD 1.
TEST_F(CryptMarkupTest, DisableEncryptSwitch)
{
    const std::string utf8 = Platform::WideToUtf8(kDoc);
    // The value must match in both type and number, so a string, a QWORD and a binary 1 leave
    // encryption on. The last case sets the name in lower case, which also shows that the lookup
    // ignores case.
    struct Case {
        const char* what;
        std::function<void(Platform::CRegKey&)> set;
        bool plain;
    } cases[] = {
        {"absent", [](Platform::CRegKey&) {}, false},
        {"DWORD 0", [](Platform::CRegKey& k) { k.SetDword(L"DisableEncrypt", 0); }, false},
        {"DWORD 2", [](Platform::CRegKey& k) { k.SetDword(L"DisableEncrypt", 2); }, false},
        {"string \"1\"", [](Platform::CRegKey& k) { k.SetString(L"DisableEncrypt", L"1"); }, false},
        {"QWORD 1", [](Platform::CRegKey& k) { k.SetQword(L"DisableEncrypt", 1); }, false},
        {"binary 01 00 00 00",
         [](Platform::CRegKey& k) {
             // These are the bytes of a little-endian DWORD 1, so just the stored type tells this
             // value from the one that turns encryption off.
             const uint8_t one[4] = {1, 0, 0, 0};
             k.SetBinary(L"DisableEncrypt", one, sizeof one);
         },
         false},
        {"DWORD 1", [](Platform::CRegKey& k) { k.SetDword(L"disableencrypt", 1); }, true},
    };
    for (const Case& c : cases) {
        SetSwitch([&](Platform::CRegKey& k) {
            // The cases share one registry key; without this, the value of the case before would
            // still be there.
            k.DeleteValue(L"DisableEncrypt");
            c.set(k);
        });
        const std::string bytes = WriteDoc("s.xml");
        if (c.plain) {
            EXPECT_EQ(utf8, bytes) << c.what;
        } else {
            EXPECT_EQ(kMarker, bytes.substr(0, 8)) << c.what;
        }
        std::wstring text, result;
        // The switch governs writing. Reading gives the same text for a plain and a sealed file.
        EXPECT_TRUE(Read("s.xml", text, result)) << c.what;
        EXPECT_EQ(kDoc, text) << c.what;
    }
}

TEST_F(CryptMarkupTest, Utf8WriteKeepsTheRulesOfTheTextWrite)
{
    std::wstring text, result;
    ASSERT_TRUE(CCryptMarkup::WriteUtf8File(W("u.xml"), Platform::WideToUtf8(kDoc), &result));
    ASSERT_TRUE(Read("u.xml", text, result)) << Platform::WideToUtf8(result);
    EXPECT_EQ(kDoc, text) << "non-ASCII text comes back";

    const std::string before = Bytes("u.xml");
    // The length of 5 keeps the leading NUL and the element behind it in the string. The call
    // answers true although it writes nothing, so true does not mean that the file has changed.
    // The pointer for the reason may be null.
    EXPECT_TRUE(CCryptMarkup::WriteUtf8File(W("u.xml"), std::string("\0<a/>", 5), nullptr));
    EXPECT_EQ(before, Bytes("u.xml")) << "empty before its NUL: nothing written";
    // 9 counts 4 characters, the NUL and 4 more; just the first 4 reach the file.
    ASSERT_TRUE(CCryptMarkup::WriteUtf8File(W("u.xml"), std::string("<a/>\0<b/>", 9), nullptr));
    ASSERT_TRUE(Read("u.xml", text, result));
    EXPECT_EQ(L"<a/>", text) << "text after a NUL is dropped";
    EXPECT_FALSE(CCryptMarkup::WriteUtf8File(W("no/such/folder.xml"), "<a/>", &result));
    EXPECT_FALSE(result.empty());
}

TEST_F(CryptMarkupTest, FailedOrEmptyWritesKeepTheFile)
{
    const std::string before = WriteDoc("a.xml");
    // Both kinds of empty text: no characters at all, and 5 characters of which the first is NUL.
    // Neither may overwrite a document or create a new file.
    for (const std::wstring& empty : {std::wstring(), std::wstring(L"\0<a/>", 5)}) {
        CCryptMarkup doc;
        EXPECT_TRUE(doc.WriteTextFile(W("a.xml"), empty, nullptr));
        EXPECT_EQ(before, Bytes("a.xml"));
        EXPECT_TRUE(doc.WriteTextFile(W("none.xml"), empty, nullptr));
        EXPECT_FALSE(std::filesystem::exists(P("none.xml")));
    }

    // Text after a NUL is not written.
    WriteDoc("nul.xml", std::wstring(L"<a/>\0<b/>", 9));
    std::wstring text, result;
    ASSERT_TRUE(Read("nul.xml", text, result));
    EXPECT_EQ(L"<a/>", text);

    // A name so long that no temporary file can be made beside it: the
    // write fails and the old file stays whole.
    const std::string longName(255, 'n');
    WriteFileBytes(P(longName), before);
    CCryptMarkup doc;
    EXPECT_FALSE(doc.WriteTextFile(W(longName), L"<other/>", &result));
    EXPECT_NE(std::wstring::npos, result.find(L"Cannot write")) << Platform::WideToUtf8(result);
    EXPECT_EQ(before, Bytes(longName));

    // A missing folder.
    EXPECT_FALSE(doc.WriteTextFile(W("no/such/folder.xml"), kDoc, &result));
    EXPECT_FALSE(result.empty());

    // An existing file's mode is kept.
    ASSERT_EQ(0, ::chmod(P("a.xml").c_str(), 0640));
    WriteDoc("a.xml", L"<b/>");
    EXPECT_EQ(0640u, Mode(P("a.xml")));
}

TEST_F(CryptMarkupTest, ReSaveRewritesInTheCurrentMode)
{
    const std::string utf8 = Platform::WideToUtf8(kDoc);
    auto readsBack = [&](const std::string& name, const std::wstring& expected) {
        std::wstring text, result;
        EXPECT_TRUE(Read(name, text, result)) << name << ": " << Platform::WideToUtf8(result);
        EXPECT_EQ(expected, text) << name;
    };

    // Plain (also with a byte-order mark or in UTF-16) and legacy files
    // become the encrypted format.
    WriteFileBytes(P("plain.xml"), utf8);
    WriteFileBytes(P("bom.xml"), "\xEF\xBB\xBF" + utf8);
    WriteFileBytes(P("utf16.xml"), "\xFF\xFE" + Platform::WideToUtf16Le(kDoc));
    WriteLegacy("legacy.xml", utf8);
    for (const char* name : {"plain.xml", "bom.xml", "utf16.xml", "legacy.xml"}) {
        EXPECT_TRUE(CCryptMarkup::ReSave(W(name))) << name;
        // The same size for all four sources shows that the byte-order mark is dropped and UTF-16
        // is turned into UTF-8 before sealing.
        EXPECT_EQ(utf8.size() + kOverhead, Bytes(name).size()) << name;
        EXPECT_EQ(kMarker, Bytes(name).substr(0, 8)) << name;
        readsBack(name, kDoc);
    }

    // An encrypted file is rewritten under a fresh nonce.
    const std::string before = Bytes("plain.xml");
    EXPECT_TRUE(CCryptMarkup::ReSave(W("plain.xml")));
    EXPECT_NE(before, Bytes("plain.xml"));
    readsBack("plain.xml", kDoc);

    // Left for the caller to flush: the same format, and no temporary file
    // is left beside it.
    WriteFileBytes(P("batch.xml"), utf8);
    EXPECT_TRUE(CCryptMarkup::ReSave(W("batch.xml"), CCryptMarkup::Flush::ByCaller));
    EXPECT_EQ(kMarker, Bytes("batch.xml").substr(0, 8));
    readsBack("batch.xml", kDoc);
    // The dot at the end of the search text lets batch.xml itself pass and catches names that add
    // a suffix to it.
    for (const auto& entry : std::filesystem::directory_iterator(P("")))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("batch.xml.")) << entry.path();

    // An empty file is left as it is.
    WriteFileBytes(P("empty.xml"), "");
    // Sealing an empty text would give a file of 36 bytes; success here means that the file still
    // has none.
    EXPECT_TRUE(CCryptMarkup::ReSave(W("empty.xml")));
    EXPECT_EQ("", Bytes("empty.xml"));

    // A file that does not decrypt, or is missing, fails and stays.
    std::string damaged = Bytes("plain.xml");
    // Byte 30 lies in the body, which starts at 20, so the marker still looks right and it is the
    // tag check that must fail.
    damaged[30] ^= 1;
    WriteFileBytes(P("damaged.xml"), damaged);
    EXPECT_FALSE(CCryptMarkup::ReSave(W("damaged.xml")));
    EXPECT_EQ(damaged, Bytes("damaged.xml"));
    EXPECT_FALSE(CCryptMarkup::ReSave(W("missing.xml")));
    EXPECT_FALSE(std::filesystem::exists(P("missing.xml")));

    // With the switch set, an encrypted file is written back plain.
    SetSwitch([](Platform::CRegKey& k) { k.SetDword(L"DisableEncrypt", 1); });
    // plain.xml is sealed by now, so the switch must not hinder reading it. This step comes last
    // because the switch stays set for whatever follows in the test.
    EXPECT_TRUE(CCryptMarkup::ReSave(W("plain.xml")));
    EXPECT_EQ(utf8, Bytes("plain.xml"));
}

} // namespace
