/*
 * Checks the keyed hash, the plain hash and the random source of crypto.h. The two hashes are
 * compared with published digests as lower-case hex text, so the letter case of the output counts
 * as well. Random output has no expected value, so only its length and its variety are tested. The
 * HMAC vectors run as one named test per table row, while the other checks are ordinary tests.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "crypto.h"

namespace vorn::crypto {
namespace {

struct HmacCase {
    const char* name;
    std::string key;
    std::string message;
    const char* mac;
};

// RFC 4231, test cases 1-4, 6 and 7 (case 5 tests truncated output, which we never use).
const HmacCase RFC4231[] = {
    {"short_key", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"key_shorter_than_output", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"combined_key_and_data_50_bytes", std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"counting_key",
     "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
     "\x17\x18\x19",
     std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"key_longer_than_block", std::string(131, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"key_and_data_longer_than_block", std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The "
     "key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

void PrintTo(const HmacCase& row, std::ostream* out) { *out << row.name; }

class Rfc4231 : public testing::TestWithParam<HmacCase> {};

// The rows cover both ways HMAC treats a key: up to SHA-256's block of 64 bytes it is padded with
// zeros, and a longer one, such as the 131-byte keys, is hashed first.
TEST_P(Rfc4231, MatchesPublishedDigest) {
    EXPECT_EQ(hmac_sha256_hex(GetParam().key, GetParam().message), GetParam().mac);
}

INSTANTIATE_TEST_SUITE_P(Crypto, Rfc4231, testing::ValuesIn(RFC4231),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Crypto, HmacOfEmptyKeyAndMessage) {
    // The audit key is never empty, but an empty key must not fall back to some earlier key.
    EXPECT_EQ(hmac_sha256_hex("", ""),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // The result is ignored: the call only puts a real key to use, so that a key kept from it
    // would change the digest checked next.
    hmac_sha256_hex("Jefe", "what do ya want for nothing?");
    EXPECT_EQ(hmac_sha256_hex("", ""),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, RandomBytesHaveTheLengthAskedForAndDoNotRepeat) {
    EXPECT_EQ(random_bytes(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string key = random_bytes(32);
        // A wrong length ends the test here.
        ASSERT_EQ(key.size(), 32u);
        // insert reports false when the key is already in the set. Among 64 keys of 256 bits a
        // chance repeat is practically impossible.
        EXPECT_TRUE(seen.insert(key).second) << "a 32-byte key came out twice";
    }
    // 100 000 random bytes that are all one value would mean a broken source.
    const std::string large = random_bytes(100000);
    ASSERT_EQ(large.size(), 100000u);
    // The search finds nothing only if each byte equals the first one.
    EXPECT_NE(large.find_first_not_of(large[0]), std::string::npos);
}

// FIPS 180-2 examples: empty, one block, two blocks.
TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes need a second block: the padding adds at least 9 bytes, a marker and an
    // 8-byte length, and 65 no longer fit in 64.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace vorn::crypto
