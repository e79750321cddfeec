/*
 * Draws random bytes from OpenSSL and spells them as hexadecimal, UUID or URL-safe text. The text
 * functions all fill their buffer through secure_random_bytes, so a generator failure throws
 * before any text is built.
 */
#include "corvane/platform/random.h"

#include <openssl/rand.h>

#include <cstdint>
#include <vector>

#include "corvane/platform/error.h"

namespace corvane::platform {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void secure_random_bytes(void* out, std::size_t size) {
  // Leaves before OpenSSL is called, as an empty vector may hand over a null pointer.
  if (size == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) != 1) {
    throw Error("secure random generator failed");
  }
}

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  secure_random_bytes(bytes.data(), bytes.size());
  std::string out;
  out.reserve(count * 2);
  for (unsigned char b : bytes) {
    // High half first, so byte 0xa7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string uuid4() {
  unsigned char b[16];
  secure_random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::string random_token_urlsafe(std::size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<unsigned char> bytes(count);
  secure_random_bytes(bytes.data(), bytes.size());
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    // At most 4 bits are left over from the previous byte, so 12 bits matter here; older ones
    // shifted out of the top were already written.
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // Pads the last 2 or 4 bits with zeros on the right. The single byte 0xff gives "_" for its
  // first six bits, then binary 110000, which is "w".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

}  // namespace corvane::platform
