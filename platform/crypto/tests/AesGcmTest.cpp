#include "platform/crypto/AesGcm.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Platform;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Hex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Sealed with the one-shot call: cipher text followed by the tag.
Bytes SealOnce(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain)
{
    Bytes out(plain.size() + kAesGcmTagSize);
    EXPECT_TRUE(AesGcmSeal(key.data(), nonce.data(), aad.data(), aad.size(), plain.data(), plain.size(), out.data(),
                           out.data() + plain.size()));
    return out;
}

struct CContext {
    explicit CContext(const Bytes& key) { ok = AesGcmInit(ctx, key.data()); }
    ~CContext() { AesGcmFree(ctx); }
    AesGcmContext ctx{};
    bool ok = false;
};

const Bytes kKey = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

} // namespace

// Published AES-256-GCM answers (zero key and nonce), so that both forms
// are the standard cipher and not merely consistent with each other.
TEST(AesGcmTest, MatchesPublishedAnswers)
{
    const Bytes zeroKey(32), zeroNonce(12);
    struct Case {
        Bytes plain;
        std::string expected; // cipher text and tag
    } cases[] = {
        {Bytes(), "530f8afbc74536b9a963b4f1c4cb738b"},
        {Bytes(16), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    };
    CContext kept(zeroKey);
    ASSERT_TRUE(kept.ok);
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(c.expected), SealOnce(zeroKey, zeroNonce, Bytes(), c.plain));
        Bytes out(c.plain.size() + kAesGcmTagSize);
        ASSERT_TRUE(AesGcmSeal(kept.ctx, zeroNonce.data(), nullptr, 0, c.plain.data(), c.plain.size(), out.data(),
                               out.data() + c.plain.size()));
        EXPECT_EQ(Hex(c.expected), out);
    }
}

// The kept context seals as the one-shot call does, record after record
// with other nonces, associated data and lengths, in place or not, and
// opens what either sealed.
TEST(AesGcmTest, KeptContextAndOneShotAgreeOverManyRecords)
{
    CContext kept(kKey);
    ASSERT_TRUE(kept.ok);
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4064u}) {
        Bytes nonce(12, static_cast<unsigned char>(n)), aad = Of("page " + std::to_string(n)), plain(n);
        for (std::size_t i = 0; i < n; ++i)
            plain[i] = static_cast<unsigned char>(i * 7 + n);
        const Bytes once = SealOnce(kKey, nonce, aad, plain);

        Bytes inPlace = plain;
        inPlace.resize(n + kAesGcmTagSize);
        ASSERT_TRUE(AesGcmSeal(kept.ctx, nonce.data(), aad.data(), aad.size(), inPlace.data(), n, inPlace.data(),
                               inPlace.data() + n));
        EXPECT_EQ(once, inPlace) << n;

        Bytes opened(n);
        ASSERT_TRUE(AesGcmOpen(kKey.data(), nonce.data(), aad.data(), aad.size(), once.data(), n, opened.data(),
                               once.data() + n));
        EXPECT_EQ(plain, opened);
        ASSERT_TRUE(AesGcmOpen(kept.ctx, nonce.data(), aad.data(), aad.size(), inPlace.data(), n, inPlace.data(),
                               inPlace.data() + n));
        EXPECT_EQ(plain, Bytes(inPlace.begin(), inPlace.begin() + static_cast<long>(n)));
    }
}

// Any change to what the tag covers fails the open, and the output holds
// nothing of the plain text then.
TEST(AesGcmTest, AlteredRecordsFailAndLeaveNoPlainText)
{
    const Bytes nonce(12, 3), aad = Of("QVS1entropy"), plain = Of("a secret of some length");
    const Bytes sealed = SealOnce(kKey, nonce, aad, plain);
    const std::size_t n = plain.size();
    struct Case {
        const char* what;
        std::size_t at; // byte of the key, nonce, aad or record flipped
        int part;       // 0 key, 1 nonce, 2 aad, 3 cipher text, 4 tag
    } cases[] = {{"key", 5, 0}, {"nonce", 11, 1}, {"aad", 0, 2}, {"cipher text", 7, 3}, {"tag", 15, 4}};
    for (const Case& c : cases) {
        Bytes key = kKey, nc = nonce, ad = aad, rec = sealed;
        Bytes* parts[] = {&key, &nc, &ad, &rec, &rec};
        parts[c.part]->at(c.part == 4 ? n + c.at : c.at) ^= 0x01;
        Bytes out(n, 0xAA);
        EXPECT_FALSE(AesGcmOpen(key.data(), nc.data(), ad.data(), ad.size(), rec.data(), n, out.data(), rec.data() + n))
            << c.what;
        EXPECT_EQ(Bytes(n, 0), out) << c.what;

        CContext kept(key);
        ASSERT_TRUE(kept.ok);
        out.assign(n, 0xAA);
        EXPECT_FALSE(AesGcmOpen(kept.ctx, nc.data(), ad.data(), ad.size(), rec.data(), n, out.data(), rec.data() + n))
            << c.what;
        EXPECT_EQ(Bytes(n, 0), out) << c.what;
    }
    // A shorter associated data is another record too.
    Bytes out(n);
    EXPECT_FALSE(AesGcmOpen(kKey.data(), nonce.data(), aad.data(), aad.size() - 1, sealed.data(), n, out.data(),
                            sealed.data() + n));
}

// A zeroed context (as the codec's file object starts) may be freed, and
// refuses to seal or open instead of crashing.
TEST(AesGcmTest, ZeroedContextRefusesWork)
{
    AesGcmContext ctx{};
    unsigned char nonce[12] = {}, buf[8] = {}, tag[16] = {};
    EXPECT_FALSE(AesGcmSeal(ctx, nonce, nullptr, 0, buf, sizeof buf, buf, tag));
    EXPECT_FALSE(AesGcmOpen(ctx, nonce, nullptr, 0, buf, sizeof buf, buf, tag));
    AesGcmFree(ctx);
    AesGcmFree(ctx);
}

// The blob an earlier build sealed (tests/data) comes out byte for byte
// when its nonce is used again: the format's cipher is unchanged.
TEST(AesGcmTest, ResealsEarlierBlobToTheSameBytes)
{
    const std::string data = QV_TEST_PLATFORM_SOURCES "/crypto/tests/data/";
    const std::string keyFile = QvTest::ReadFileBytes(data + "machine.key");
    const std::string blob = QvTest::ReadFileBytes(data + "sealed_blob.bin");
    ASSERT_EQ(32u, keyFile.size());
    ASSERT_EQ(47u, blob.size());
    const Bytes key = Of(keyFile), sealed = Of(blob);
    const Bytes nonce(sealed.begin() + 4, sealed.begin() + 16);
    EXPECT_EQ(Bytes(sealed.begin() + 16, sealed.end()),
              SealOnce(key, nonce, Of("QVS1Mudrakes"), Of(std::string("golden secret\0\xff", 15))));
}
