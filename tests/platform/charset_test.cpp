#include "corvane/platform/charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvane/platform/error.h"

namespace corvane::platform {
namespace {

using namespace std::string_literals;

// Expected values are what Python's bytes.decode gives (nothing where it raises).
TEST(CharsetTest, DecodesAsPythonCodecs) {
  struct Case {
    std::string bytes;
    const char* encoding;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" "配信", "utf-8-sig", "配信"},
      {"配信", "utf-8-sig", "配信"},
      {"\xEF\xBB\xBF" "a", "utf-8", "\uFEFF" "a"},
      {"\x94z\x90M", "utf-8", std::nullopt},
      {"\xED\xA0\x80", "utf-8", std::nullopt},  // an encoded surrogate
      {"\x94z\x90M\x8e\x9e\x8a\xd4 \x87@\xb6\xc5\x81`", "cp932", "配信時間 ①ｶﾅ～"},
      {"\x94z\x90M\x8e\x9e\x8a\xd4", "shift_jis", "配信時間"},
      {"\x87@", "shift_jis", std::nullopt},  // NEC circled digit: Windows only
      {"\x81`", "shift_jis", "〜"},          // the two map this pair differently
      {"\x80\xa0\xfd\xfe\xff", "cp932", "\u0080\uF8F0\uF8F1\uF8F2\uF8F3"},
      {"\x80", "shift_jis", std::nullopt},
      {"\x1a\x1c\x7f", "CP932", "\x1a\x1c\x7f"},
      {"\x85@", "cp932", std::nullopt},  // an undefined row
      {"\x94", "cp932", std::nullopt},   // a lead byte at the end
      {"\xf0@", "Windows-31J", "\uE000"},  // user-defined area
      {"\xff\xfe" "A\x00=\xd8\x00\xde"s, "utf-16", "A😀"},
      {"\x00" "A\xd8=\xde\x00"s, "utf_16_be", "A😀"},
      {"\xfe\xff\x00" "A"s, "utf-16", "A"},
      {"A\x00"s, "utf-16", "A"},
      {"A\x00\x00"s, "utf-16", std::nullopt},            // odd length
      {"\x00\xd8" "A\x00"s, "utf-16-le", std::nullopt},  // lone high surrogate
      {"\x00\xdc"s, "utf-16-le", std::nullopt},           // lone low surrogate
      {"", "cp932", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_bytes(c.bytes, c.encoding), c.expected) << c.encoding << " " << c.bytes;
  }
  EXPECT_THROW(decode_bytes("a", "ebcdic"), ValueError);
}

// The Shift_JIS family, by any name ICU knows it, decodes as imported files do: the
// control bytes stay themselves (ICU's own table swaps 0x1A, 0x1C and 0x7F), Shift_JIS
// maps 0x8160 to the wave dash and falls back to the Windows table for its extensions.
TEST(CharsetTest, NamedShiftJisCharsetsDecodeAsImportedFiles) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"Shift_JIS", "\x94z\x1a\x1c\x7f", "配\x1a\x1c\x7f"},
      {"shift_jis", "\x81`", "〜"},
      {"SJIS", "\x81`", "〜"},
      {"x-sjis", "a\x7f", "a\x7f"},
      {"csShiftJIS", "a\x7f", "a\x7f"},
      {"Shift_JIS", "\x87@\x81`", "①～"},  // Windows extensions: the Windows table, throughout
      {"Windows-31J", "\x81`\x7f", "～\x7f"},
      {"cp932", "\x87@\x1a", "①\x1a"},
      {"MS932", "a\x7f", "a\x7f"},
      {"x-ms-cp932", "a\x7f", "a\x7f"},
      {"MS_Kanji", "\x81`", "～"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_named_charset(c.bytes, c.charset), c.expected) << c.charset;
  EXPECT_EQ(decode_named_charset("\x85@", "Shift_JIS"), std::nullopt);  // undefined in both
  EXPECT_EQ(decode_named_charset("\xa5\xb2", "EUC-JP"), "ゲ");           // other charsets: ICU's tables
}

}  // namespace
}  // namespace corvane::platform
