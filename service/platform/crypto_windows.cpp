/*
 * Computes SHA-256, plain or keyed, and random bytes through CNG. Both public digest functions end
 * in sha256_hex_of, which opens a provider, creates a hash on it, feeds in the message, finishes
 * and writes the digest as hex. The status of each of these steps goes through check, which throws
 * on failure; handles already held by the unique_ptr wrappers are then released by unwinding.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "crypto.h"

namespace vorn::crypto {
namespace {

void check(NTSTATUS status, const char* call) {
    if (!BCRYPT_SUCCESS(status)) {
        // Ten characters and the terminator fit: a status prints as 0x and eight digits, such as
        // 0xc000000d.
        char code[16];
        snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
        throw std::runtime_error(std::string(call) + " failed: NTSTATUS " + code);
    }
}

struct AlgorithmCloser {
    void operator()(BCRYPT_ALG_HANDLE handle) const { BCryptCloseAlgorithmProvider(handle, 0); }
};
struct HashCloser {
    void operator()(BCRYPT_HASH_HANDLE handle) const { BCryptDestroyHash(handle); }
};
using Algorithm = std::unique_ptr<void, AlgorithmCloser>;
using Hash = std::unique_ptr<void, HashCloser>;

// CNG takes non-const byte pointers for input it only reads.
PUCHAR bytes_of(std::string_view text) {
    return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

// SHA-256 of `message`, keyed (HMAC) when `flags` holds BCRYPT_ALG_HANDLE_HMAC_FLAG.
std::string sha256_hex_of(std::string_view key, std::string_view message, ULONG flags) {
    BCRYPT_ALG_HANDLE raw_algorithm = nullptr;
    check(BCryptOpenAlgorithmProvider(&raw_algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, flags),
          "BCryptOpenAlgorithmProvider");
    // Declared before `hash` and so destroyed after it: the hash goes first, then the provider it
    // was created on.
    Algorithm algorithm(raw_algorithm);

    // With a null object buffer CNG allocates and frees the hash object itself.
    BCRYPT_HASH_HANDLE raw_hash = nullptr;
    // The unkeyed digest comes here with an empty key, which passes a null pointer and length 0.
    check(BCryptCreateHash(raw_algorithm, &raw_hash, nullptr, 0, bytes_of(key),
                           static_cast<ULONG>(key.size()), 0),
          "BCryptCreateHash");
    Hash hash(raw_hash);

    // BCryptHashData takes a ULONG length; feed long messages in pieces.
    constexpr std::size_t PIECE = 1u << 30;
    // substr shortens the last piece: 2.5 GiB goes in as 1, 1 and 0.5 GiB. An empty message skips
    // the loop, and finishing then yields the digest of zero bytes.
    for (std::size_t at = 0; at < message.size(); at += PIECE) {
        const std::string_view piece = message.substr(at, PIECE);
        check(BCryptHashData(raw_hash, bytes_of(piece), static_cast<ULONG>(piece.size()), 0),
              "BCryptHashData");
    }

    // Must be exactly the digest's size, as BCryptFinishHash refuses any other length.
    unsigned char digest[32];
    check(BCryptFinishHash(raw_hash, digest, sizeof digest, 0), "BCryptFinishHash");

    constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char byte : digest) {
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
    }
    return out;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    return sha256_hex_of(key, message, BCRYPT_ALG_HANDLE_HMAC_FLAG);
}

std::string sha256_hex(std::string_view message) { return sha256_hex_of({}, message, 0); }

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    constexpr std::size_t PIECE = 1u << 30;
    for (std::size_t at = 0; at < count; at += PIECE) {
        const std::size_t size = std::min(PIECE, count - at);
        // The null algorithm handle is valid only together with BCRYPT_USE_SYSTEM_PREFERRED_RNG.
        // The length is a ULONG, hence the pieces.
        check(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + at),
                              static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              "BCryptGenRandom");
    }
    return out;
}

}  // namespace vorn::crypto
