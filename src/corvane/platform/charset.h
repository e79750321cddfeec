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

// Any charset ICU knows by one of its names or aliases ("Shift_JIS", "EUC-JP",
// "windows-1252", "ISO-2022-JP", ...) decoded into UTF-8 with ICU's own tables,
// except Shift_JIS, Windows-31J and their aliases, which decode as decode_bytes
// does (Shift_JIS falling back to Windows-31J for the Windows extensions). Nothing
// when the bytes are not valid in it; ValueError "unknown encoding: <name>" for a
// name ICU does not know.
std::optional<std::string> decode_named_charset(std::string_view bytes, std::string_view charset);

}  // namespace corvane::platform
