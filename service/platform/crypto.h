#pragma once
// HMAC-SHA256 and strong random bytes. OpenSSL libcrypto on POSIX (crypto_openssl.cpp), CNG on
// Windows (crypto_windows.cpp). Safe to call from any thread. Failures of the backend throw
// std::runtime_error with a text that names the failing call.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::crypto {

// 64 lowercase hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// SHA-256 of `message`: 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view message);

// `count` bytes from the system's cryptographically strong source.
std::string random_bytes(std::size_t count);

}  // namespace vorn::crypto
