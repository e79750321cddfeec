#include "corvane/signals/dashboard_values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <openssl/evp.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

#include "corvane/platform/error.h"
#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"

namespace corvane::signals {

namespace {

void replace_all_text(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  for (std::size_t pos; (pos = rest.find(from)) != std::string_view::npos; rest.remove_prefix(pos + from.size())) {
    out.append(rest.substr(0, pos));
    out.append(to);
  }
  out.append(rest);
  text = std::move(out);
}

std::string erase_all(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch != c) out.push_back(ch);
  }
  return out;
}

// A whole text read as a number as a float reader would: optional sign, digits with
// an optional fraction or exponent; any decimal digits. Nothing for non-finite values,
// and for a number beyond the range of a double, which also sets too_large.
std::optional<double> read_number(std::string_view text, bool* too_large = nullptr) {
  std::string ascii = ascii_digits(platform::strip(text));
  std::string_view view = ascii;
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  if (view.empty()) return std::nullopt;
  for (char c : view) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) {
      return std::nullopt;
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec == std::errc::result_out_of_range && end == view.data() + view.size() && too_large != nullptr) {
    // Underflow reads as out of range too; only a number too large is a dropped figure.
    const auto exponent = view.find_first_of("eE");
    const auto point = std::min(view.find('.'), exponent);
    const bool small_exponent = exponent != std::string_view::npos && view.substr(exponent + 1).starts_with('-');
    const bool whole_digits = view.substr(0, point).find_first_of("123456789") != std::string_view::npos;
    if (!small_exponent && (whole_digits || exponent != std::string_view::npos)) *too_large = true;
  }
  if (ec != std::errc() || end != view.data() + view.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

void count_dropped(DroppedFigures* dropped) {
  if (dropped != nullptr) ++dropped->too_large;
}

bool has_percent_sign(std::string_view text) {
  return text.find('%') != std::string_view::npos || text.find("％") != std::string_view::npos;
}

}  // namespace

// ---- text ------------------------------------------------------------------------------

std::string trimmed(std::string_view text) { return std::string(platform::strip(text)); }

std::string ascii_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (auto it = platform::CodePoints(text).begin(), end = platform::CodePoints(text).end(); it != end; ++it) {
    const char32_t cp = *it;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
    } else {
      platform::append_utf8(out, cp);
    }
  }
  return out;
}

std::string normalize_key(std::string_view text) {
  static const platform::Regex non_word(R"(\W+)");
  std::string key = non_word.replace_all(platform::lower(text), "_");
  return std::string(platform::strip_chars(key, "_"));
}

std::set<std::string> normalized_aliases(std::initializer_list<AliasTable> tables) {
  std::set<std::string> out;
  for (AliasTable table : tables) {
    for (std::string_view alias : table) out.insert(normalize_key(alias));
  }
  return out;
}

NormalizedRow::NormalizedRow(const CsvRow& row) {
  for (const auto& [name, value] : row.fields()) values_[normalize_key(name)] = &value;
}

std::optional<std::string> NormalizedRow::first_present(AliasTable aliases) const {
  for (std::string_view alias : aliases) {
    auto it = values_.find(std::string(alias));
    if (it == values_.end() || !*it->second) continue;
    std::string value = trimmed(**it->second);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> first_present(const CsvRow& row, AliasTable aliases) {
  return NormalizedRow(row).first_present(aliases);
}

// ---- numbers ---------------------------------------------------------------------------

std::optional<std::string> normalize_number_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string source(*text);
  for (auto [wide, ascii] : {std::pair{"％", "%"}, std::pair{"，", ","}, std::pair{"．", "."}, std::pair{"Ｋ", "K"},
                             std::pair{"ｋ", "k"}, std::pair{"Ｍ", "M"}}) {
    replace_all_text(source, wide, ascii);
  }
  const std::string bare = trimmed(erase_all(source, ','));
  if (bare.empty()) return std::nullopt;
  const std::string lowered = platform::lower(bare);
  if (lowered == "-" || lowered == "na" || lowered == "none" || lowered == "null" || lowered == "n/a") {
    return std::nullopt;
  }
  // Separators are kept while matching, so a multiplier can tell "1,200万" from "1,2万".
  // Dashboards print large figures as 1.2万 or 3.4K; a digit right after the multiplier
  // (1万2000) is a form not read here.
  static const platform::Regex number(R"((-?)(\d[\d,]*)(?:\.(\d+))?(?:\s*(万|億)|([KkM])(?![A-Za-z]))?(\d)?)");
  const std::string cleaned = erase_all(source, '%');
  auto match = number.search(cleaned);
  if (!match) return std::nullopt;
  std::string whole = ascii_digits(match->group(2));
  std::string fraction = match->matched(3) ? ascii_digits(match->group(3)) : std::string();
  std::size_t shift = 0;
  if (match->matched(4)) shift = match->group(4) == "万" ? 4 : 8;
  if (match->matched(5)) shift = match->group(5) == "M" ? 6 : 3;
  if (shift > 0) {
    static const platform::Regex grouped(R"(\d{1,3}(?:,\d{3})*)");
    if (match->matched(6) || !grouped.full_match(whole)) return std::nullopt;
  }
  whole = erase_all(whole, ',');
  if (shift > 0) {
    fraction.resize(std::max(fraction.size(), shift), '0');
    whole += fraction.substr(0, shift);
    fraction.erase(0, shift);
    const auto first = whole.find_first_not_of('0');
    whole = first == std::string::npos ? "0" : whole.substr(first);
    if (fraction.find_first_not_of('0') == std::string::npos) fraction.clear();
  }
  std::string out = match->str(1) + whole;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

std::optional<std::int64_t> parse_int(std::optional<std::string_view> text, DroppedFigures* dropped) {
  auto number = normalize_number_text(text);
  if (!number) return std::nullopt;
  std::string_view whole = *number;
  if (auto dot = whole.find('.'); dot != std::string_view::npos) whole = whole.substr(0, dot);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  if (ec == std::errc::result_out_of_range) count_dropped(dropped);
  if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_float(std::optional<std::string_view> text, DroppedFigures* dropped) {
  auto number = normalize_number_text(text);
  if (!number) return std::nullopt;
  bool too_large = false;
  auto value = read_number(*number, &too_large);
  if (too_large) count_dropped(dropped);
  if (!value) return std::nullopt;
  if (has_percent_sign(*text)) *value /= 100.0;
  return value;
}

std::optional<double> sanitize_rate(std::optional<double> value) {
  if (!value || !(*value >= 0.0 && *value <= 1.0)) return std::nullopt;
  return value;
}

std::optional<double> parse_rate(std::optional<std::string_view> text, DroppedFigures* dropped) {
  auto value = parse_float(text, dropped);
  if (!value) return std::nullopt;
  if (*value > 1.0 && !has_percent_sign(*text)) *value /= 100.0;
  return sanitize_rate(value);
}

std::optional<double> derive_rate(std::optional<double> given, std::optional<std::int64_t> count,
                                  std::optional<std::int64_t> denominator) {
  if (given) return sanitize_rate(given);
  if (!count || !denominator || *denominator <= 0) return std::nullopt;
  return sanitize_rate(static_cast<double>(*count) / static_cast<double>(*denominator));
}

bool has_notification_engagement_metric(std::optional<std::int64_t> open_count, std::optional<std::int64_t> click_count,
                                        std::optional<std::int64_t> engaged_count, std::optional<double> open_rate,
                                        std::optional<double> click_through_rate,
                                        std::optional<double> engagement_rate) {
  return open_count || click_count || engaged_count || open_rate || click_through_rate || engagement_rate;
}

// ---- durations -------------------------------------------------------------------------

std::optional<std::int64_t> whole_number(double value) {
  const double truncated = std::trunc(value);
  if (!(truncated >= -9.2e18 && truncated <= 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

std::optional<std::int64_t> parse_duration_text(std::optional<std::string_view> text, DroppedFigures* dropped) {
  if (!text) return std::nullopt;
  std::string value = platform::lower(platform::strip(*text));
  if (value.empty()) return std::nullopt;
  replace_all_text(value, "：", ":");
  if (value.find(':') != std::string::npos) {
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    for (std::size_t pos; (pos = rest.find(':')) != std::string_view::npos; rest.remove_prefix(pos + 1)) {
      parts.push_back(rest.substr(0, pos));
    }
    parts.push_back(rest);
    if (parts.size() == 2 || parts.size() == 3) {
      std::vector<std::int64_t> numbers;
      bool too_large = false;
      for (std::string_view part : parts) {
        auto number = read_number(part, &too_large);
        if (!number) break;
        auto whole = whole_number(*number);
        if (!whole) {
          too_large = true;
          break;
        }
        numbers.push_back(*whole);
      }
      if (numbers.size() == parts.size()) {
        // Parts too large for whole seconds give nothing rather than a wrapped sum.
        const std::int64_t units[] = {numbers.size() == 2 ? 60 : 3600, numbers.size() == 2 ? 1 : 60, 1};
        std::int64_t total = 0;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
          std::int64_t part = 0;
          if (__builtin_mul_overflow(numbers[i], units[i], &part) || __builtin_add_overflow(total, part, &total)) {
            count_dropped(dropped);
            return std::nullopt;
          }
        }
        return total;
      }
      // "99999999999999999999:00" is a duration too long to store, not some other form.
      if (too_large) {
        count_dropped(dropped);
        return std::nullopt;
      }
    }
  }
  static const platform::Regex hours(R"((\d+(?:\.\d+)?)\s*(?:hours|hour|hrs|hr|h|時間))");
  static const platform::Regex minutes(R"((\d+(?:\.\d+)?)\s*(?:minutes|minute|mins|min|m|分))");
  static const platform::Regex seconds(R"((\d+(?:\.\d+)?)\s*(?:seconds|second|secs|sec|s|秒))");
  double total = 0;
  bool found = false;
  for (auto [pattern, unit] : {std::pair{&hours, 3600.0}, std::pair{&minutes, 60.0}, std::pair{&seconds, 1.0}}) {
    auto match = pattern->search(value);
    if (!match) continue;
    bool too_large = false;
    if (auto number = read_number(match->group(1), &too_large)) {
      total += *number * unit;
      found = true;
    } else if (too_large) {
      count_dropped(dropped);
      return std::nullopt;
    }
  }
  if (!found) return std::nullopt;
  auto whole = whole_number(total);
  if (!whole) count_dropped(dropped);
  return whole;
}

// ---- ids -------------------------------------------------------------------------------

std::string short_digest(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw Error("SHA-1 digest failed");
  }
  std::string out;
  for (unsigned int i = 0; i < 8 && i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string join_identity(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out.push_back('|');
    out.append(part);
    first = false;
  }
  return out;
}

}  // namespace corvane::signals
