#pragma once
// Cryptographically secure random values (OpenSSL's generator).
#include <cstddef>
#include <string>

namespace corvane::platform {

// Fills the buffer; throws corvane::Error when the generator fails.
void secure_random_bytes(void* out, std::size_t size);

// `count` random bytes as lower-case hexadecimal (2 * count characters).
std::string random_hex(std::size_t count);

// A random version-4 UUID in its canonical 36-character lower-case form.
std::string uuid4();

// URL-safe Base64 of `count` random bytes, without padding (form tokens, OAuth states).
std::string random_token_urlsafe(std::size_t count);

}  // namespace corvane::platform
