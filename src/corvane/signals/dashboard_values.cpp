/*
 * Turns figures, rates and durations written for people, in Latin or Japanese forms, into numbers,
 * and builds the keys and short ids that go with them. Counts, averages and rates pass through one
 * reader that keeps the number as decimal text, so multipliers and exponents move the decimal
 * point without rounding; each parser then applies its own limits. Durations have a separate path:
 * the clock form is tried first, then numbers with units. An empty result alone does not tell a
 * missing figure from a refused one, so the optional DroppedFigures counters record figures that
 * were too large or unreadable.
 */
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

// Replaced text is not scanned again, since the search goes on in what is left of the original.
// The pattern must not be empty, because the loop advances by its length.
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
  // Digits of other scripts become ASCII first, so the byte tests below and from_chars can read
  // them.
  std::string ascii = ascii_digits(platform::strip(text));
  std::string_view view = ascii;
  // from_chars accepts a leading minus but no plus.
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  if (view.empty()) return std::nullopt;
  // This filter also keeps out words such as "inf" and "nan", which from_chars would otherwise
  // accept.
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
    // The whole part ends at the point or at the exponent, whichever comes first; npos is the
    // largest value, so min also works when one is absent.
    const auto point = std::min(view.find('.'), exponent);
    const bool small_exponent = exponent != std::string_view::npos && view.substr(exponent + 1).starts_with('-');
    const bool whole_digits = view.substr(0, point).find_first_of("123456789") != std::string_view::npos;
    // "1e400" is too large. "1e-400" is not, and neither is a long "0.000...1", which has no
    // exponent and no nonzero digit before its point.
    if (!small_exponent && (whole_digits || exponent != std::string_view::npos)) *too_large = true;
  }
  if (ec != std::errc() || end != view.data() + view.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

void count_dropped(DroppedFigures* dropped) {
  if (dropped != nullptr) ++dropped->too_large;
}

}  // namespace

// ---- text ------------------------------------------------------------------------------

std::string trimmed(std::string_view text) { return std::string(platform::strip(text)); }

// Digits in any script become one byte each and other characters are copied as they are, so "１２人"
// becomes "12人". Byte offsets can therefore differ from those of the input, and callers work on
// the result alone.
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

// A run of non-word characters becomes one underscore and those at the ends are dropped, so "Avg.
// Viewers" and "avg_viewers" both give "avg_viewers".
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

// Stores pointers to the row's values, not copies, so the row must outlive this object. When two
// column names normalise to the same key, the later column wins.
NormalizedRow::NormalizedRow(const CsvRow& row) {
  for (const auto& [name, value] : row.fields()) values_[normalize_key(name)] = &value;
}

// The order of the aliases is their priority, and a column that is absent, null or blank passes
// the search on to the next one. Aliases are looked up exactly as given, so they must already be
// in the form normalize_key produces.
std::optional<std::string> NormalizedRow::first_present(AliasTable aliases) const {
  for (std::string_view alias : aliases) {
    auto it = values_.find(std::string(alias));
    if (it == values_.end() || !*it->second) continue;
    std::string value = trimmed(**it->second);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Normalises the whole row on each call; to read several columns of one row, build a NormalizedRow
// once and ask it repeatedly.
std::optional<std::string> first_present(const CsvRow& row, AliasTable aliases) {
  return NormalizedRow(row).first_present(aliases);
}

// ---- numbers ---------------------------------------------------------------------------

namespace {

// A number as it is written, read exactly: its decimal digits without sign or
// exponent ("1200", "12.5", "0.001").
struct Figure {
  // Left empty when too_large is set, so check that flag before reading the digits.
  std::string decimal;
  bool negative = false;
  bool percent = false;
  bool too_large = false;  // an exponent beyond any figure
};

// "missing" means that no figure was written, which is normal and not counted. "unreadable" means
// that digits are there but do not form one clear number, which the parsers report in
// DroppedFigures.
enum class FigureRead { missing, unreadable, read };

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The power of ten of a multiplier at the start of `rest` and its length in bytes,
// or nothing. A Latin one must not begin a word ("3Kbps" holds none).
std::optional<std::pair<int, std::size_t>> multiplier_at(std::string_view rest) {
  // The length returned is in bytes, not characters, because the caller adds it to a byte offset.
  static constexpr std::pair<std::string_view, int> kCjk[] = {{"千", 3}, {"万", 4}, {"萬", 4},
                                                              {"億", 8}, {"亿", 8}, {"兆", 12}};
  for (auto [word, power] : kCjk) {
    if (rest.starts_with(word)) return std::pair{power, word.size()};
  }
  if (rest.empty() || (rest.size() > 1 && is_ascii_letter(rest[1]))) return std::nullopt;
  // A lower-case "m" or "b" is no multiplier here, so "5m" is refused by the caller as a number
  // with a unit glued to it.
  switch (rest[0]) {
    case 'K':
    case 'k': return std::pair{3, std::size_t{1}};
    case 'M': return std::pair{6, std::size_t{1}};
    case 'B': return std::pair{9, std::size_t{1}};
    default: return std::nullopt;
  }
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// The digits, with the decimal point moved `shift` places right (left when
// negative), leading and trailing zeros dropped.
std::string shifted_decimal(const std::string& whole, const std::string& fraction, std::int64_t shift) {
  // Works on text so that no digit is rounded. "1.2" moved 4 places has digits "12" and its point
  // at 5, giving "12000"; "5" moved -3 has its point at -2, giving "0.005"; "12.50" unmoved gives
  // "12.5".
  const std::string digits = whole + fraction;
  const std::int64_t point = static_cast<std::int64_t>(whole.size()) + shift;
  std::string int_part;
  std::string frac_part;
  if (point <= 0) {
    int_part = "0";
    frac_part = std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<std::int64_t>(digits.size())) {
    int_part = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    int_part = digits.substr(0, static_cast<std::size_t>(point));
    frac_part = digits.substr(static_cast<std::size_t>(point));
  }
  const auto first = int_part.find_first_not_of('0');
  int_part = first == std::string::npos ? "0" : int_part.substr(first);
  const auto last = frac_part.find_last_not_of('0');
  frac_part = last == std::string::npos ? std::string() : frac_part.substr(0, last + 1);
  return frac_part.empty() ? int_part : int_part + "." + frac_part;
}

// Reads one number from left to right: words and sign, whole digits, fraction, exponent,
// multiplier, percent sign, trailing words. "約1.2万人" gives whole "1", fraction "2" and a shift of
// 4, hence "12000". The output is complete only when the result is "read"; on "unreadable" some
// flags may already be set.
FigureRead read_figure(std::optional<std::string_view> text, Figure& out) {
  if (!text) return FigureRead::missing;
  std::string source = ascii_digits(*text);
  // ascii_digits changes only digits, so the wide signs and letters that the byte comparisons
  // below look for are replaced here.
  for (auto [wide, ascii] : {std::pair{"％", "%"}, std::pair{"，", ","}, std::pair{"．", "."}, std::pair{"Ｋ", "K"},
                             std::pair{"ｋ", "k"}, std::pair{"Ｍ", "M"}, std::pair{"Ｂ", "B"}, std::pair{"－", "-"},
                             std::pair{"−", "-"}}) {
    replace_all_text(source, wide, ascii);
  }
  const std::string t = trimmed(source);
  const std::string lowered = platform::lower(t);
  // These placeholders stand for an empty cell, so they are missing rather than unreadable.
  if (t.empty() || lowered == "-" || lowered == "na" || lowered == "none" || lowered == "null" || lowered == "n/a") {
    return FigureRead::missing;
  }
  const std::size_t start = static_cast<std::size_t>(std::find_if(t.begin(), t.end(), is_ascii_digit) - t.begin());
  if (start == t.size()) return FigureRead::missing;  // no figure written at all

  // Words before the number ("約", "about"), a sign right before it.
  std::string_view prefix = platform::strip(std::string_view(t).substr(0, start));
  // The prefix was stripped, so a sign with blanks after it, as in "- 5", counts too.
  if (prefix.ends_with('-')) {
    out.negative = true;
    prefix.remove_suffix(1);
  }
  if (prefix.ends_with('.') || prefix.ends_with(',')) return FigureRead::unreadable;  // ".5", ",5"

  // Whole digits, grouped by three when separators stand between them.
  std::size_t at = start;
  // A comma belongs to the number only when a digit follows; in "1,200, total" the second comma is
  // left to the trailing words.
  while (at < t.size() && (is_ascii_digit(t[at]) || (t[at] == ',' && at + 1 < t.size() && is_ascii_digit(t[at + 1])))) {
    ++at;
  }
  std::string whole(t.substr(start, at - start));
  if (whole.find(',') != std::string::npos) {
    static const platform::Regex grouped(R"(\d{1,3}(?:,\d{3})+)");
    // The whole run must match, since dropping the comma from "12,5" would turn it into 125.
    if (!grouped.full_match(whole)) return FigureRead::unreadable;  // "12,5", "1,2万"
    whole = erase_all(whole, ',');
  }
  std::string fraction;
  // A point without a digit after it ends the number, as at the end of a sentence. In "1.2.3" the
  // second point also stops the reading, and the digit left over makes the text unreadable further
  // down.
  if (at + 1 < t.size() && t[at] == '.' && is_ascii_digit(t[at + 1])) {
    std::size_t end = at + 1;
    while (end < t.size() && is_ascii_digit(t[end])) ++end;
    fraction = t.substr(at + 1, end - at - 1);
    at = end;
  }
  std::int64_t shift = 0;
  if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
    std::size_t end = at + 1;
    if (end < t.size() && (t[end] == '+' || t[end] == '-')) ++end;
    const std::size_t digits_from = end;
    while (end < t.size() && is_ascii_digit(t[end])) ++end;
    // An "e" without digits after it is no exponent; the position stays on the letter, so the unit
    // check below refuses "3em".
    if (end > digits_from) {
      std::int64_t exponent = 0;
      const auto [ptr, ec] = std::from_chars(t.data() + digits_from, t.data() + end, exponent);
      if (ec != std::errc() || ptr != t.data() + end) exponent = 100000;  // beyond any figure either way
      shift = t[at + 1] == '-' ? -exponent : exponent;
      at = end;
    }
  }
  // A multiplier, right after the number or after blanks.
  const std::size_t after_blanks = skip_blanks(t, at);
  // Exponent and multiplier add up, as both are powers of ten: "1.5e3K" shifts by 6. The
  // multiplier is tried before the letter check, which would otherwise refuse "3K".
  if (auto multiplier = multiplier_at(std::string_view(t).substr(after_blanks))) {
    shift += multiplier->first;
    at = after_blanks + multiplier->second;
  } else if (at < t.size() && is_ascii_letter(t[at])) {
    return FigureRead::unreadable;  // a unit glued to the number: "3Kbps", "12pt"
  }
  // Looked for after the multiplier, so that the position is past both when the remaining text is
  // checked for digits.
  const std::size_t percent_at = skip_blanks(t, at);
  if (percent_at < t.size() && t[percent_at] == '%') {
    out.percent = true;
    at = percent_at + 1;
  }
  // Words after it, without another number.
  if (std::any_of(t.begin() + static_cast<std::ptrdiff_t>(at), t.end(), is_ascii_digit)) {
    return FigureRead::unreadable;
  }
  // No figure has hundreds of digits: beyond that, too large, or nothing but zero.
  const std::int64_t point = static_cast<std::int64_t>(whole.size()) + shift;
  // The point position is the number of whole digits after the shift. The limit stops a short text
  // such as "1e500" from being expanded into a long run of zeros, while "0e500" is still zero.
  if (point > 400) {
    out.too_large = whole.find_first_not_of('0') != std::string::npos || fraction.find_first_not_of('0') != std::string::npos;
    out.decimal = out.too_large ? std::string() : "0";
    if (!out.too_large) out.negative = false;
    return FigureRead::read;
  }
  out.decimal = point < -400 ? "0" : shifted_decimal(whole, fraction, shift);
  // Zero has no sign, so "-0" is not refused as a negative count.
  if (out.decimal == "0") out.negative = false;
  return FigureRead::read;
}

// The figure as a count or an average reads it: the reasons it gives none counted.
std::optional<Figure> count_figure(std::optional<std::string_view> text, DroppedFigures* dropped) {
  // Counts and averages are neither negative nor percentages, so "-5" and "45%" are counted as
  // unreadable. A too large figure is passed on uncounted; parse_int and parse_float count it
  // together with their own range checks, so that it is counted once.
  Figure figure;
  const FigureRead read = read_figure(text, figure);
  if (read == FigureRead::missing) return std::nullopt;
  if (read == FigureRead::unreadable || figure.negative || figure.percent) {
    if (dropped != nullptr) ++dropped->unreadable;
    return std::nullopt;
  }
  return figure;
}

}  // namespace

// A negative number keeps its sign here, and a percent sign is dropped without dividing: "-5%"
// gives "-5". Missing and too large figures both give nothing and leave the unreadable flag false.
std::optional<std::string> normalize_number_text(std::optional<std::string_view> text, bool* unreadable) {
  Figure figure;
  const FigureRead read = read_figure(text, figure);
  if (unreadable != nullptr) *unreadable = read == FigureRead::unreadable;
  if (read != FigureRead::read || figure.too_large) return std::nullopt;
  return (figure.negative ? "-" : "") + figure.decimal;
}

std::optional<std::int64_t> parse_int(std::optional<std::string_view> text, DroppedFigures* dropped) {
  const auto figure = count_figure(text, dropped);
  if (!figure) return std::nullopt;
  std::string_view whole = figure->decimal;
  // The fraction is cut, not rounded: "12.9" gives 12, while "1.25万" was already shifted to
  // "12500" and loses nothing.
  if (auto dot = whole.find('.'); dot != std::string_view::npos) whole = whole.substr(0, dot);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  // Tested before the general error check, because a too large figure has empty digits, which
  // from_chars reports as invalid rather than out of range.
  if (figure->too_large || ec == std::errc::result_out_of_range) {
    count_dropped(dropped);
    return std::nullopt;
  }
  if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_float(std::optional<std::string_view> text, DroppedFigures* dropped) {
  const auto figure = count_figure(text, dropped);
  if (!figure) return std::nullopt;
  bool too_large = figure->too_large;
  // The reader lets through up to 400 whole digits, more than a double can hold. A figure such as
  // "1e350" therefore gets its too_large flag only here.
  auto value = too_large ? std::nullopt : read_number(figure->decimal, &too_large);
  if (too_large) count_dropped(dropped);
  return value;
}

std::optional<double> parse_rate(std::optional<std::string_view> text, DroppedFigures* dropped) {
  Figure figure;
  const FigureRead read = read_figure(text, figure);
  if (read == FigureRead::unreadable && dropped != nullptr) ++dropped->unreadable;
  // A negative rate gives nothing and, unlike a negative count, is not added to the unreadable
  // figures.
  if (read != FigureRead::read || figure.negative) return std::nullopt;
  bool too_large = figure.too_large;
  auto value = too_large ? std::nullopt : read_number(figure.decimal, &too_large);
  if (too_large) count_dropped(dropped);
  if (!value) return std::nullopt;
  // A number written with a percent sign is divided once; a plain one above 1 is a percentage.
  if (figure.percent || *value > 1.0) *value /= 100.0;
  return sanitize_rate(value);
}

std::optional<double> sanitize_rate(std::optional<double> value) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused as well.
  if (!value || !(*value >= 0.0 && *value <= 1.0)) return std::nullopt;
  return value;
}

// A given rate takes precedence even when it is out of range: the result is then empty and the
// counts are not used instead. Otherwise 30 of 120 gives 0.25, and a count above its denominator
// gives nothing.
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
  // Tests whether a value is present, not its size, so a count of 0 is a metric too.
  return open_count || click_count || engaged_count || open_rate || click_through_rate || engagement_rate;
}

// ---- durations -------------------------------------------------------------------------

std::optional<std::int64_t> whole_number(double value) {
  const double truncated = std::trunc(value);
  // Converting a double outside the int64 range is undefined, so the bounds lie just inside it.
  // NaN fails the comparison and also gives nothing.
  if (!(truncated >= -9.2e18 && truncated <= 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

// Each span is a start offset and a length in bytes. With no spans at all, any digit in the text
// counts as outside.
bool has_digit_outside(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_ascii_digit(text[i])) continue;
    const bool inside = std::any_of(spans.begin(), spans.end(), [i](const auto& span) {
      return i >= span.first && i < span.first + span.second;
    });
    if (!inside) return true;
  }
  return false;
}

// Blanks between the sign and the number are ignored, and the wide and mathematical minus signs
// count like the ASCII one.
bool minus_before(std::string_view text, std::size_t position) {
  std::string_view before = platform::strip(text.substr(0, position));
  return before.ends_with('-') || before.ends_with("−") || before.ends_with("－");
}

// Gives whole seconds. With two or three colon-separated numbers, "2:30" is minutes and seconds,
// 150, and "1:02:03" is 3723. Otherwise numbers with units are added up, so "2時間30分" gives 7200 +
// 1800 = 9000.
std::optional<std::int64_t> parse_duration_text(std::optional<std::string_view> text, DroppedFigures* dropped) {
  if (!text) return std::nullopt;
  std::string value = ascii_digits(platform::lower(platform::strip(*text)));
  if (value.empty()) return std::nullopt;
  replace_all_text(value, "：", ":");
  if (value.find(':') != std::string::npos) {
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    for (std::size_t pos; (pos = rest.find(':')) != std::string_view::npos; rest.remove_prefix(pos + 1)) {
      parts.push_back(rest.substr(0, pos));
    }
    parts.push_back(rest);
    // A colon does not settle the form: in "time: 2h" the first part is no number, so the text
    // goes on to the unit patterns and gives 7200.
    if (parts.size() == 2 || parts.size() == 3) {
      std::vector<std::int64_t> numbers;
      bool too_large = false;
      bool negative = false;
      for (std::string_view part : parts) {
        auto number = read_number(part, &too_large);
        if (!number) break;
        // Tested before the fraction is cut, since "-0.5" would become 0 and lose its sign.
        negative = negative || *number < 0;
        auto whole = whole_number(*number);
        if (!whole) {
          too_large = true;
          break;
        }
        numbers.push_back(*whole);
      }
      // Fewer numbers than parts means that the loop stopped at a part it could not read or store.
      if (numbers.size() == parts.size()) {
        // A duration is never negative: "-1:30" is no duration, nor a part of one.
        if (negative) {
          if (dropped != nullptr) ++dropped->unreadable;
          return std::nullopt;
        }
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
  bool negative = false;
  std::vector<std::pair<std::size_t, std::size_t>> read_spans;
  // Each unit is searched for in the whole text, so their order does not matter and an absent unit
  // adds nothing. Only the first match of a unit is read; in "2h 3h" the 3 stays outside the spans
  // and the text is refused below.
  for (auto [pattern, unit] : {std::pair{&hours, 3600.0}, std::pair{&minutes, 60.0}, std::pair{&seconds, 1.0}}) {
    auto match = pattern->search(value);
    if (!match) continue;
    read_spans.emplace_back(match->start(), match->str(0).size());
    negative = negative || minus_before(value, match->start());
    bool too_large = false;
    if (auto number = read_number(match->group(1), &too_large)) {
      total += *number * unit;
      found = true;
    } else if (too_large) {
      count_dropped(dropped);
      return std::nullopt;
    }
  }
  // Read whole or not at all: a number beside the parts read, or a sign before them.
  if (negative || has_digit_outside(value, read_spans)) {
    if (dropped != nullptr) ++dropped->unreadable;
    return std::nullopt;
  }
  // Reached without a match only when the text has no digits, so it is treated as missing and not
  // counted.
  if (!found) return std::nullopt;
  // The fraction is cut after the sum, so "1.5h" keeps its half hour and gives 5400.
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
  // The first 8 bytes give 16 hex digits. The same text always gives the same id, so changing the
  // hash or this length changes the id of every text.
  for (unsigned int i = 0; i < 8 && i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string join_identity(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    // The separator is written around empty parts too, so each part keeps its place: "a", "" and
    // "b" give "a||b", distinct from "a|b".
    if (!first) out.push_back('|');
    out.append(part);
    first = false;
  }
  return out;
}

}  // namespace corvane::signals
