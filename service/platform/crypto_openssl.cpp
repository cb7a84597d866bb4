/*
 * Computes SHA-256 and HMAC-SHA256 digests with OpenSSL's one-shot calls and fills strings with
 * its random bytes. Both digest functions let the library write raw bytes and their length into a
 * stack buffer, which hex_of turns into text. A call that reports failure ends in fail, which
 * throws, so no partial result gets out.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "crypto.h"

namespace vorn::crypto {
namespace {

// Takes the text from the oldest entry of this thread's error queue, then empties the queue so
// that leftovers are not blamed on a later failure. With nothing queued the text stays "unknown
// error".
[[noreturn]] void fail(const char* call) {
    char text[256] = "unknown error";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error(std::string(call) + " failed: " + text);
}

std::string hex_of(const unsigned char* digest, unsigned int length) {
    constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: 0xA7 becomes "a7".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr)) fail("EVP_Digest");
    return hex_of(digest, length);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    // HMAC() takes the key length as an int, so a longer key would not survive the cast below.
    if (key.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("HMAC: key too long");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty key still needs a non-null pointer: HMAC() treats null as "reuse the last key".
    static const unsigned char EMPTY = 0;
    const void* key_bytes = key.empty() ? &EMPTY : static_cast<const void*>(key.data());
    if (!HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
              &length)) {
        fail("HMAC");
    }
    return hex_of(digest, length);
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    constexpr std::size_t PIECE = INT_MAX;
    for (std::size_t at = 0; at < count; at += PIECE) {
        const std::size_t size = std::min(PIECE, count - at);
        // Success is exactly 1: a plain truth test would let an error return of -1 pass.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + at), static_cast<int>(size)) != 1) {
            fail("RAND_bytes");
        }
    }
    return out;
}

}  // namespace vorn::crypto
