#pragma once
// Strict decoding of imported files into UTF-8, with the meanings of Python's
// bytes.decode(encoding): a byte sequence that is not valid in the encoding gives
// nothing (so a caller can try the next encoding), never replacement characters.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// Encodings (case and "-"/"_" ignored): "utf-8" ("utf8"), "utf-8-sig" (a leading
// byte-order mark is dropped), "cp932" ("windows-31j", "ms932"), "shift_jis"
// ("sjis", the strict JIS X 0208 form: no NEC or IBM extensions), "utf-16" (a
// byte-order mark picks the order and is dropped; without one little-endian),
// "utf-16-le", "utf-16-be". Another name throws ValueError.
std::optional<std::string> decode_bytes(std::string_view bytes, std::string_view encoding);

}  // namespace corvane::platform
