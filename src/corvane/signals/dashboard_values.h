#pragma once
// Values of creator-dashboard exports and pasted panels: header names, numbers,
// rates and durations as the dashboard writes them, and the short digests that
// give imported rows their stable ids.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/signals/csv.h"

namespace corvane::signals {

using AliasTable = std::span<const std::string_view>;

// Lower-cased, every run of non-word characters made one "_", "_" trimmed at both
// ends: "Average Viewers" -> "average_viewers", "配信時間 (秒)" -> "配信時間_秒".
std::string normalize_key(std::string_view text);
std::set<std::string> normalized_aliases(std::initializer_list<AliasTable> tables);

// A row's values under their normalised header names (of headers normalising
// alike, the last in the row counts). Build once, look up many times.
class NormalizedRow {
 public:
  explicit NormalizedRow(const CsvRow& row);
  // The first non-empty trimmed value among the aliases (normalised names), or null.
  std::optional<std::string> first_present(AliasTable aliases) const;

 private:
  std::unordered_map<std::string, const std::optional<std::string>*> values_;
};

std::optional<std::string> first_present(const CsvRow& row, AliasTable aliases);

// ---- numbers ------------------------------------------------------------------------

// Figures of outside text left empty though the text held digits: a number too
// large (or too small) for the type it is stored in, or one that could not be read
// whole (more than one number, a unit glued to it, a percentage or a negative value
// where a count or a duration stands); the import commands report them.
struct DroppedFigures {
  std::int64_t too_large = 0;
  std::int64_t unreadable = 0;

  std::int64_t total() const { return too_large + unreadable; }
  DroppedFigures& operator+=(const DroppedFigures& other) {
    too_large += other.too_large;
    unreadable += other.unreadable;
    return *this;
  }
  // One figure that several readings left empty counts once.
  void add_one_of(const DroppedFigures& seen) {
    if (seen.too_large > 0) {
      ++too_large;
    } else if (seen.unreadable > 0) {
      ++unreadable;
    }
  }
};

// A figure's number read whole, or null: nothing may stand around it but words
// without digits ("約1,234人", "12 viewers"), its thousands separators group by three,
// a multiplier may follow it right away or after blanks and scales it exactly (万,
// 萬, 億, 亿, 兆, 千, K/k, M, B: "1.2K", "1.2 K", "1.2千" -> "1200"), and one percent
// sign may follow. Null for empty text, "-", "na", "none", "null", "n/a" and text
// without digits; null too for "1.2.3", "1 234", "12/34", "12 (+5%)", "1,2万", "3Kbps".
// Any decimal digits count (full-width "，" and "．" too); the result is written with
// ASCII digits, without exponent ("1e3" -> "1000"). `unreadable` is set when the text
// held digits but no number could be read whole.
std::optional<std::string> normalize_number_text(std::optional<std::string_view> text, bool* unreadable = nullptr);
// A count: the number truncated toward zero; null also when it does not fit 64 bits
// (counted in dropped when given), when it is negative or a percentage, or when it
// is not read whole (those counted as unreadable).
std::optional<std::int64_t> parse_int(std::optional<std::string_view> text, DroppedFigures* dropped = nullptr);
// The number, as a count's average or a duration reads it: null, as parse_int, for a
// negative value or a percentage ("12%" gives nothing here, as it does in parse_int).
std::optional<double> parse_float(std::optional<std::string_view> text, DroppedFigures* dropped = nullptr);
// A fraction from 0 to 1: a plain number above 1 is read as a percentage ("12.5" ->
// 0.125); a number written with a percent sign is divided once only ("150%" is out
// of range, so null).
std::optional<double> parse_rate(std::optional<std::string_view> text, DroppedFigures* dropped = nullptr);
std::optional<double> sanitize_rate(std::optional<double> value);
// The given rate through sanitize_rate, else count / denominator when both are known
// and the denominator is positive.
std::optional<double> derive_rate(std::optional<double> given, std::optional<std::int64_t> count,
                                  std::optional<std::int64_t> denominator);
bool has_notification_engagement_metric(std::optional<std::int64_t> open_count, std::optional<std::int64_t> click_count,
                                        std::optional<std::int64_t> engaged_count, std::optional<double> open_rate,
                                        std::optional<double> click_through_rate,
                                        std::optional<double> engagement_rate);

template <typename T>
std::optional<T> first_not_none(std::initializer_list<std::optional<T>> values) {
  for (const auto& value : values) {
    if (value) return value;
  }
  return std::nullopt;
}

// ---- durations ----------------------------------------------------------------------

// "1:30" -> 90, "1:30:00" -> 5400, "2h 30m" and "2時間30分" -> 9000, "90 mins" -> 5400.
// Read whole or not at all: digits outside the parts read ("1h30", "2h (+5m)") or a
// negative duration give nothing, counted as unreadable.
std::optional<std::int64_t> parse_duration_text(std::optional<std::string_view> text,
                                                DroppedFigures* dropped = nullptr);
// Whether the text holds a digit that is not inside one of the spans.
bool has_digit_outside(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& spans);
// Whether a minus sign stands right before (blanks aside) the position.
bool minus_before(std::string_view text, std::size_t position);
// The value truncated toward zero when it fits a 64-bit whole number, else nothing.
std::optional<std::int64_t> whole_number(double value);
// ---- ids ----------------------------------------------------------------------------

// The first 16 lower-case hexadecimal digits of the SHA-1 of the UTF-8 text.
std::string short_digest(std::string_view text);
// The parts joined with "|".
std::string join_identity(std::initializer_list<std::string_view> parts);

// Text helpers shared by the readers.
std::string trimmed(std::string_view text);
// Every decimal digit of any script as its ASCII digit.
std::string ascii_digits(std::string_view text);

}  // namespace corvane::signals
