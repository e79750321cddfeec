#include "corvane/platform/charset.h"

#include <unicode/ucnv.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "corvane/platform/error.h"
#include "corvane/platform/unicode.h"

namespace corvane::platform {
namespace {

std::string normalize_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

// Double-byte code table of Windows-31J: index (lead - 0x80) * 256 + trail,
// value the code point or 0 where the pair is not defined. ICU supplies the
// pairs; its single-byte mapping differs from Windows' in a few control and
// unassigned bytes, which the decoder below handles itself.
class Cp932Table {
 public:
  static const Cp932Table& get() {
    static const Cp932Table table;
    return table;
  }
  char32_t pair(unsigned char lead, unsigned char trail) const {
    return lead < 0x80 ? 0 : cells_[static_cast<std::size_t>(lead - 0x80) * 256 + trail];
  }

 private:
  Cp932Table() : cells_(128 * 256, 0) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open("windows-31j", &status);
    if (U_FAILURE(status)) throw Error(std::string("ICU windows-31j converter unavailable: ") + u_errorName(status));
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
      if (lead >= 0xA0 && lead <= 0xDF) continue;
      for (int trail = 0x40; trail <= 0xFC; ++trail) {
        const char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        UChar out[4];
        UErrorCode e = U_ZERO_ERROR;
        ucnv_reset(conv);
        const int32_t n = ucnv_toUChars(conv, out, 4, bytes, 2, &e);
        if (U_FAILURE(e)) continue;
        char32_t cp = 0;
        if (n == 1) {
          cp = out[0];
        } else if (n == 2 && U16_IS_LEAD(out[0]) && U16_IS_TRAIL(out[1])) {
          cp = static_cast<char32_t>(U16_GET_SUPPLEMENTARY(out[0], out[1]));
        }
        if (cp != 0 && cp != 0xFFFD) cells_[static_cast<std::size_t>(lead - 0x80) * 256 + static_cast<std::size_t>(trail)] = cp;
      }
    }
    ucnv_close(conv);
  }
  std::vector<char32_t> cells_;
};

bool is_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// JIS X 0208 has no rows at these lead bytes; Windows-31J puts its NEC and IBM
// extensions and the user-defined area there.
bool strict_sjis_lead(unsigned char b) { return is_lead(b) && b != 0x87 && !(b >= 0xED && b <= 0xEE) && b < 0xF0; }

// Where plain Shift_JIS and Windows-31J map one pair to different characters.
char32_t strict_sjis_override(unsigned char lead, unsigned char trail, char32_t cp) {
  if (lead != 0x81) return cp;
  switch (trail) {
    case 0x60: return 0x301C;
    case 0x61: return 0x2016;
    case 0x7C: return 0x2212;
    case 0x91: return 0x00A2;
    case 0x92: return 0x00A3;
    case 0xCA: return 0x00AC;
    default: return cp;
  }
}

std::optional<std::string> decode_sjis(std::string_view bytes, bool strict) {
  const Cp932Table& table = Cp932Table::get();
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else if (b >= 0xA1 && b <= 0xDF) {
      append_utf8(out, 0xFF61 + (b - 0xA1));  // half-width katakana
    } else if (is_lead(b)) {
      if (strict && !strict_sjis_lead(b)) return std::nullopt;
      if (i + 1 >= bytes.size()) return std::nullopt;
      const auto t = static_cast<unsigned char>(bytes[++i]);
      char32_t cp = table.pair(b, t);
      if (cp == 0) return std::nullopt;
      if (strict) cp = strict_sjis_override(b, t, cp);
      append_utf8(out, cp);
    } else if (strict) {
      return std::nullopt;
    } else if (b == 0x80) {
      append_utf8(out, 0x80);
    } else {
      append_utf8(out, 0xF8F0 + (b == 0xA0 ? 0 : b - 0xFC));  // 0xA0, 0xFD..0xFF
    }
  }
  return out;
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Whether ICU opened its Shift_JIS converter for the name given.
bool is_icu_shift_jis(UConverter* converter) {
  static const std::string shift_jis = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> reference(ucnv_open("Shift_JIS", &status));
    const char* name = U_SUCCESS(status) && reference ? ucnv_getName(reference.get(), &status) : nullptr;
    return std::string(U_SUCCESS(status) && name != nullptr ? name : "");
  }();
  UErrorCode status = U_ZERO_ERROR;
  const char* name = ucnv_getName(converter, &status);
  return U_SUCCESS(status) && name != nullptr && !shift_jis.empty() && shift_jis == name;
}

// The names of the Windows code page among them (letters and digits compared alone).
bool is_windows_31j_name(std::string_view charset) {
  std::string key;
  for (char c : charset) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) key += c;
    if (c >= 'A' && c <= 'Z') key += static_cast<char>(c - 'A' + 'a');
  }
  return key == "cp932" || key == "windows31j" || key == "ms932" || key == "mskanji" || key == "xmscp932" ||
         key == "cswindows31j";
}

}  // namespace

std::optional<std::string> decode_named_charset(std::string_view bytes, std::string_view charset) {
  const std::string name(charset);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status) || !converter || name.empty() || name.find('\0') != std::string::npos) {
    throw ValueError("unknown encoding: " + name);
  }
  // ICU reads Shift_JIS, Windows-31J and every alias of theirs with one table whose
  // single bytes differ from both (0x1A, 0x1C and 0x7F come out swapped), so those
  // are decoded as imported files are: Windows-31J by its own table, Shift_JIS as
  // JIS X 0208 and, when a page uses the Windows extensions as many do, as Windows-31J.
  if (is_icu_shift_jis(converter.get())) {
    if (is_windows_31j_name(name)) return decode_sjis(bytes, false);
    if (auto strict = decode_sjis(bytes, true)) return strict;
    return decode_sjis(bytes, false);
  }
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::nullopt;
  const auto length = static_cast<int32_t>(bytes.size());
  status = U_ZERO_ERROR;
  const int32_t needed = ucnv_toUChars(converter.get(), nullptr, 0, bytes.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string units(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  ucnv_reset(converter.get());
  ucnv_toUChars(converter.get(), units.data(), needed, bytes.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  out.reserve(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (U16_IS_LEAD(cp) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1])) {
      cp = static_cast<char32_t>(U16_GET_SUPPLEMENTARY(units[i], units[i + 1]));
      ++i;
    } else if (U16_IS_SURROGATE(cp)) {
      return std::nullopt;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::optional<std::string> decode_bytes(std::string_view bytes, std::string_view encoding) {
  const std::string name = normalize_name(encoding);
  if (name == "utf-8" || name == "utf8") {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (name == "utf-8-sig" || name == "utf8-sig") {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (name == "cp932" || name == "windows-31j" || name == "ms932" || name == "mskanji") {
    return decode_sjis(bytes, false);
  }
  if (name == "shift-jis" || name == "shiftjis" || name == "sjis" || name == "s-jis") {
    return decode_sjis(bytes, true);
  }
  if (name == "utf-16" || name == "utf16") {
    if (bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), true);
    if (bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), false);
    return decode_utf16(bytes, true);
  }
  if (name == "utf-16-le" || name == "utf-16le") return decode_utf16(bytes, true);
  if (name == "utf-16-be" || name == "utf-16be") return decode_utf16(bytes, false);
  throw ValueError("unknown encoding: " + std::string(encoding));
}

}  // namespace corvane::platform
