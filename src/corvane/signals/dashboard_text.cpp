/*
 * Turns text copied from Japanese dashboard panels into JSON records, one kind for stream
 * summaries and one for go-live notifications. Both parsers first unify line ends and full-width
 * digits, split the text into trimmed non-empty lines, and then look for known labels and take the
 * value beside or below them. A panel that lacks its marker words or gives no usable figure yields
 * JSON null. Figures that were present but could not be kept are counted in the caller's
 * DroppedFigures. Start times carry no year on the panel, so the year is worked out from a
 * reference time.
 */
#include "corvane/signals/dashboard_text.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/csv.h"
#include "corvane/signals/dashboard_export.h"
#include "corvane/signals/dashboard_values.h"

namespace corvane::signals {

namespace {

// One line containing any of these is enough for the text to be tried as a stream summary.
constexpr std::string_view kSummaryMarkers[] = {"平均視聴", "平均同時", "最大視聴", "最大同接", "チャット", "配信時間"};
// A line below the date that contains one of these belongs to the figures or the category, so it
// is not taken as the title.
constexpr std::string_view kTitleExcluded[] = {"平均",       "最大",       "チャット", "配信時間",
                                               "ライブ時間", "カテゴリー", "カテゴリ"};
constexpr std::string_view kTitleLabels[] = {"タイトル", "配信タイトル"};
constexpr std::string_view kCategoryLabels[] = {"カテゴリー", "カテゴリ", "ゲーム", "配信カテゴリ"};
constexpr std::string_view kDurationLabels[] = {"配信時間", "ライブ時間", "継続時間", "時間配信"};
constexpr std::string_view kAvgLabels[] = {"平均視聴者", "平均同時視聴者", "平均同接"};
constexpr std::string_view kPeakLabels[] = {"最大視聴者", "最大同時視聴者", "最大同接", "ピーク視聴者"};
constexpr std::string_view kChatLabels[] = {"チャットメッセージ", "チャット数", "メッセージ数"};
constexpr std::string_view kChattersLabels[] = {"ユニークチャッター", "ユニークチャット", "チャット参加者", "発言者数"};
constexpr std::string_view kFollowerLabels[] = {"新規フォロワー", "フォロワー増加", "フォロワー数"};
// Unlike the label lists above, which are searched for inside a line, these are compared with the
// whole trimmed line. A label with its counter ending, such as 平均視聴者数, therefore needs an entry of
// its own.
constexpr std::string_view kValueLabels[] = {
    "配信概要",   "タイトル",       "配信タイトル",       "カテゴリー",         "カテゴリ",
    "ゲーム",     "配信カテゴリ",   "配信時間",           "ライブ時間",         "継続時間",
    "時間配信",   "平均視聴者",     "平均視聴者数",       "平均同時視聴者",     "平均同時視聴者数",
    "平均同接",   "最大視聴者",     "最大視聴者数",       "最大同時視聴者",     "最大同時視聴者数",
    "最大同接",   "ピーク視聴者",   "ピーク視聴者数",     "チャットメッセージ", "チャットメッセージ数",
    "チャット数", "メッセージ数",   "ユニークチャッター", "ユニークチャット",   "チャット参加者",
    "発言者数",   "新規フォロワー", "フォロワー増加",     "フォロワー数"};
// Marks a line that gives the figure of the previous stream, which must not be read as the current
// value.
constexpr std::string_view kPrevious = "前回";
// How many lines below a label are searched for its value. The limit keeps a label without a value
// from taking a figure far down the panel.
constexpr std::size_t kLookahead = 7;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, LabelList parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return contains(text, part); });
}

// White space, ":" and "：" trimmed at both ends.
std::string_view trim_label(std::string_view text) {
  // The two trims repeat until neither changes the text, because removing a colon can expose white
  // space and the reverse, as in "視聴 : :".
  for (;;) {
    std::string_view before = text;
    text = platform::strip(text);
    text = platform::strip_chars(text, ":：");
    if (text == before) return text;
  }
}

std::string remove_all(std::string text, std::string_view part) {
  // An empty part would be found at position 0 each time without shortening the rest, so the loop
  // below would not end.
  if (part.empty()) return text;
  std::string out;
  std::string_view rest = text;
  for (std::size_t pos; (pos = rest.find(part)) != std::string_view::npos; rest.remove_prefix(pos + part.size())) {
    out.append(rest.substr(0, pos));
  }
  out.append(rest);
  return out;
}

// The clock time has to stand on the same line as the date, so a date alone does not mark the
// start line.
const platform::Regex& date_line_pattern() {
  static const platform::Regex pattern(R"(\d{1,2}月\d{1,2}日.*\d{1,2}:\d{2})");
  return pattern;
}

std::optional<std::size_t> date_line_index(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (date_line_pattern().contains(lines[i])) return i;
  }
  return std::nullopt;
}

// Meant for the one or two digits the date pattern captures, which is why there is no overflow
// check. Digits of other scripts are turned into ASCII first; whatever is still not 0 to 9 gives
// null.
std::optional<int> small_number(std::string_view digits) {
  const std::string ascii = ascii_digits(digits);
  int value = 0;
  for (char c : ascii) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table directly.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
  // January and February are counted with the year before, so the year starts in March and the
  // leap day falls at its end, where it cannot shift the other months.
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0 to 399. Each era of 400 years
  // has 146097 days. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080, and
  // 584388 + 135080 - 719468 is 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
template <typename T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::string id_part(const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // Zero and null both become the empty string, so a notification with an engaged count of 0
    // gets the same identity as one where that count is missing.
    return number == 0 ? "" : std::to_string(number);
  }
  return value.dump();
}

}  // namespace

std::string normalize_dashboard_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both "\r\n" and a lone "\r" become one "\n", so dashboard_lines has a single line end to
    // split on.
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    // Full-width forms are three bytes: EF BC 8C (，), 8E (．), 85 (％), 90..99 (０..９).
    if (static_cast<unsigned char>(text[i]) == 0xEF && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0xBC) {
      // Only the listed forms are replaced, so "１２，３４５" becomes "12,345" while other full-width
      // signs, the colon among them, are copied byte by byte and stay whole.
      const auto third = static_cast<unsigned char>(text[i + 2]);
      char ascii = 0;
      if (third >= 0x90 && third <= 0x99) ascii = static_cast<char>('0' + (third - 0x90));
      if (third == 0x8C) ascii = ',';
      if (third == 0x8E) ascii = '.';
      if (third == 0x85) ascii = '%';
      if (ascii) {
        out.push_back(ascii);
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> dashboard_lines(std::string_view normalized_text) {
  std::vector<std::string> lines;
  std::string_view rest = normalized_text;
  for (;;) {
    const std::size_t pos = rest.find('\n');
    std::string_view line = platform::strip(rest.substr(0, pos));
    // Blank lines are dropped, so the lookahead of the label searches counts only lines that hold
    // text.
    if (!line.empty()) lines.emplace_back(line);
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  return lines;
}

// Recognises what is left of a label after its known part was cut out: 平均視聴者数 without 平均視聴者 leaves
// 数, which is no value. Any digit rules this out first, because a real duration such as "3時間" has
// the same ending.
bool is_stream_summary_label_tail(std::string_view text) {
  for (char32_t cp : platform::CodePoints(text)) {
    if (platform::is_decimal(cp)) return false;
  }
  const std::string_view core = trim_label(text);
  return core.ends_with("数") || core.ends_with("時間") || core.ends_with("率");
}

bool is_stream_summary_value_label(std::string_view text) {
  const std::string_view core = trim_label(text);
  return std::find(std::begin(kValueLabels), std::end(kValueLabels), core) != std::end(kValueLabels);
}

// The value may follow the label on its own line or stand below it. "配信時間: 2時間30分" loses the label
// and the colon and gives "2時間30分". For the lines "平均視聴者数", "前回 40", "52" the remainder 数 is only
// a label ending, the second line is the previous figure, and "52" is returned. The text is not
// checked to be a number; that is left to the parser the caller passes it to.
std::optional<std::string> metric_text_after_labels(const std::vector<std::string>& lines, LabelList labels) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!contains_any(lines[i], labels)) continue;
    std::string remainder = lines[i];
    for (std::string_view label : labels) remainder = remove_all(std::move(remainder), label);
    const std::string_view value = trim_label(remainder);
    if (!value.empty() && !is_stream_summary_label_tail(value)) return std::string(value);
    const std::size_t end = std::min(lines.size(), i + 1 + kLookahead);
    for (std::size_t j = i + 1; j < end; ++j) {
      const std::string& next = lines[j];
      // Such lines are stepped over and not taken as the end of the search. If nothing usable
      // follows within the lookahead, the outer loop goes on to the next line with one of the
      // labels.
      if (contains(next, kPrevious) || is_stream_summary_value_label(next) || contains_any(next, labels)) continue;
      return next;
    }
  }
  return std::nullopt;
}

// The title usually carries no label, so the first line below the date that is not a figure or
// category line is taken. The labels are tried only when there is no date line or no such line
// below it.
std::optional<std::string> stream_summary_title(const std::vector<std::string>& lines) {
  if (auto date_line = date_line_index(lines)) {
    for (std::size_t i = *date_line + 1; i < lines.size(); ++i) {
      if (!contains_any(lines[i], kTitleExcluded)) return lines[i];
    }
  }
  return metric_text_after_labels(lines, kTitleLabels);
}

namespace {

// A line whose number is too large is passed over like a line without a number; the
// figure counts as dropped only when no later line gives it. A line whose number
// cannot be read whole ends the search: the figure stood there, and a later line
// holds some other figure.
template <typename Parse>
auto value_after_label(const std::vector<std::string>& lines, std::string_view label, DroppedFigures* dropped,
                       Parse parse) -> decltype(parse(std::string_view(), nullptr)) {
  // The whole line must equal the label, and only its first occurrence is searched, unlike
  // metric_text_after_labels, which accepts a label inside a longer line.
  auto it = std::find(lines.begin(), lines.end(), label);
  if (it == lines.end()) return std::nullopt;
  const std::size_t start = static_cast<std::size_t>(it - lines.begin()) + 1;
  const std::size_t end = std::min(lines.size(), start + kLookahead);
  // Failures are collected apart from the caller's counts, so that a value found on a later line
  // discards them. Only when the search ends empty are they passed on, as one figure at most.
  DroppedFigures seen;
  for (std::size_t j = start; j < end && seen.unreadable == 0; ++j) {
    if (contains(lines[j], kPrevious)) continue;
    if (auto value = parse(lines[j], &seen)) return value;
  }
  if (dropped != nullptr) dropped->add_one_of(seen);
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> metric_number_after_label(const std::vector<std::string>& lines, std::string_view label,
                                                      DroppedFigures* dropped) {
  return value_after_label(lines, label, dropped,
                           [](std::string_view text, DroppedFigures* seen) { return parse_int(text, seen); });
}

std::optional<double> metric_rate_after_label(const std::vector<std::string>& lines, std::string_view label,
                                              DroppedFigures* dropped) {
  return value_after_label(lines, label, dropped,
                           [](std::string_view text, DroppedFigures* seen) { return parse_rate(text, seen); });
}

std::optional<std::string> parse_japanese_month_day_time(std::string_view text,
                                                         std::optional<store::Instant> reference) {
  if (text.empty()) return std::nullopt;
  // The gap between date and clock time is matched as short as possible and may cross line breaks,
  // so of a range such as "21:00 - 23:00" the first time is used.
  static const platform::Regex pattern(R"((\d{1,2})月(\d{1,2})日[\s\S]*?(\d{1,2}):(\d{2}))");
  auto match = pattern.search(text);
  if (!match) return std::nullopt;
  const auto month = small_number(match->group(1));
  const auto day = small_number(match->group(2));
  const auto hour = small_number(match->group(3));
  const auto minute = small_number(match->group(4));
  if (!month || !day || !hour || !minute) return std::nullopt;
  // Without a reference the current time decides the year, so the same text can resolve to another
  // year when it is read much later.
  const store::Instant ref = reference ? *reference : store::now_utc();
  // Five minutes of slack keep a stream that has just begun from being moved to the previous year
  // when the clocks differ a little.
  const std::int64_t latest = store::epoch_micros(ref) + 300LL * 1000000;
  // The year is taken in Japanese time: at 2023-12-31T16:00Z it is already 2024 there.
  const int year = store::civil(store::with_offset(ref, JST_OFFSET_SECONDS)).year;
  // Takes the latest year in which the time is not in the future. With a reference of 2024-01-10,
  // "12月31日 21:00" would lie ahead in 2024 and becomes 2023-12-31T21:00+09:00. Five years are
  // tried so that 29 February can reach back to a leap year: read in March 2025, it is skipped for
  // 2025 and found in 2024.
  for (int y = year; y > year - 5; --y) {
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(y, *month) || *hour > 23 || *minute > 59) {
      continue;
    }
    const std::int64_t local_seconds = days_from_civil(y, *month, *day) * 86400 + *hour * 3600 + *minute * 60;
    // The panel's clock is Japanese, so the offset is subtracted to get UTC for the comparison,
    // and given again below so that the written time keeps it.
    const std::int64_t micros = (local_seconds - JST_OFFSET_SECONDS) * 1000000;
    if (micros <= latest) return store::isoformat(store::from_epoch_micros(micros, JST_OFFSET_SECONDS));
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_stream_duration_value(std::optional<std::string_view> text,
                                                        DroppedFigures* dropped) {
  if (!text || text->empty()) return std::nullopt;
  const std::string value = normalize_dashboard_text(*text);
  static const platform::Regex hours(R"((\d+(?:\.\d+)?)\s*時間)");
  static const platform::Regex minutes(R"((\d+(?:\.\d+)?)\s*分)");
  static const platform::Regex seconds(R"((\d+(?:\.\d+)?)\s*秒)");
  double total = 0;
  bool found = false;
  bool negative = false;
  std::vector<std::pair<std::size_t, std::size_t>> read_spans;
  // Each unit is searched for on its own and may be missing, with fractions allowed: "2時間30分"
  // gives 7200 + 1800 = 9000 and "1.5時間" gives 5400. The stretch each match covered is kept so
  // that digits left over can be noticed afterwards.
  for (auto [pattern, unit] : {std::pair{&hours, 3600.0}, std::pair{&minutes, 60.0}, std::pair{&seconds, 1.0}}) {
    auto match = pattern->search(value);
    if (!match) continue;
    found = true;
    read_spans.emplace_back(match->start(), match->str(0).size());
    negative = negative || minus_before(value, match->start());
    DroppedFigures seen;
    if (auto number = parse_float(match->group(1), &seen)) {
      total += *number * unit;
    } else if (seen.too_large > 0) {
      // One part too large leaves the whole duration unknown, not the sum of the rest.
      total = HUGE_VAL;
    }
  }
  if (found) {
    // Read whole or not at all: "2時間30分 (+5分)" or "-45分" is no duration.
    if (negative || has_digit_outside(value, read_spans)) {
      if (dropped != nullptr) ++dropped->unreadable;
      return std::nullopt;
    }
    // A figure too large for whole seconds is no figure (never a wrapped one).
    auto seconds = whole_number(total);
    if (!seconds && dropped != nullptr) ++dropped->too_large;
    return seconds;
  }
  // Reached only when none of the three units was found, so other notations are left to
  // parse_duration_text.
  return parse_duration_text(value, dropped);
}

nlohmann::json parse_stream_summary_dashboard_text(std::string_view text) {
  DroppedFigures ignored;
  return parse_stream_summary_dashboard_text(text, ignored);
}

nlohmann::json parse_stream_summary_dashboard_text(std::string_view text, DroppedFigures& dropped) {
  const std::string normalized = normalize_dashboard_text(text);
  const auto lines = dashboard_lines(normalized);
  if (lines.empty()) return nullptr;
  // Checked before anything is read, so that text of another kind is turned away without parsing
  // or counting its numbers.
  if (std::none_of(lines.begin(), lines.end(),
                   [](const std::string& line) { return contains_any(line, kSummaryMarkers); })) {
    return nullptr;
  }
  std::optional<std::string> started_at;
  // Only the first date line is used, and with no reference passed its year is resolved against
  // the current time. A summary without such a line is still accepted, with a null start.
  if (auto date_line = date_line_index(lines)) started_at = parse_japanese_month_day_time(lines[*date_line]);
  const auto title = stream_summary_title(lines);
  const auto category = metric_text_after_labels(lines, kCategoryLabels);
  // Counted only for a text that is a summary; a panel of another kind drops nothing.
  DroppedFigures seen;
  const auto duration = parse_stream_duration_value(metric_text_after_labels(lines, kDurationLabels), &seen);
  const auto avg = parse_float(metric_text_after_labels(lines, kAvgLabels), &seen);
  const auto peak = parse_int(metric_text_after_labels(lines, kPeakLabels), &seen);
  const auto chat = parse_int(metric_text_after_labels(lines, kChatLabels), &seen);
  const auto chatters = parse_int(metric_text_after_labels(lines, kChattersLabels), &seen);
  const auto followers = parse_int(metric_text_after_labels(lines, kFollowerLabels), &seen);
  // Added before the check below, so a summary whose figures were all dropped returns null and yet
  // reports why.
  dropped += seen;
  // A title, category or start alone is not worth storing; at least one figure or a duration must
  // have been read. A figure of 0 counts as read, since only presence is tested.
  if (!avg && !peak && !chat && !chatters && !followers && !duration) return nullptr;
  return nlohmann::json{{"title", optional_json(title)},
                        {"category", optional_json(category)},
                        {"started_at", optional_json(started_at)},
                        {"ended_at", nullptr},
                        {"duration_seconds", optional_json(duration)},
                        {"avg_viewers", optional_json(avg)},
                        {"peak_viewers", optional_json(peak)},
                        {"chat_count", optional_json(chat)},
                        {"unique_chatters", optional_json(chatters)},
                        {"follower_count", optional_json(followers)},
                        {"source_text", normalized}};
}

nlohmann::json parse_notification_dashboard_text(std::string_view text) {
  DroppedFigures ignored;
  return parse_notification_dashboard_text(text, ignored);
}

nlohmann::json parse_notification_dashboard_text(std::string_view text, DroppedFigures& dropped) {
  // The words are looked for in the text as it came in, because normalizing changes only line ends
  // and a few full-width forms, none of which occur in them.
  if (!contains(text, "ライブ開始通知") && !contains(text, "エンゲージ数")) return nullptr;
  const std::string normalized = normalize_dashboard_text(text);
  const auto lines = dashboard_lines(normalized);
  const auto date_line = date_line_index(lines);
  std::optional<std::string> sent_at;
  std::optional<std::string> stream_title;
  if (date_line) {
    sent_at = parse_japanese_month_day_time(lines[*date_line]);
    for (std::size_t i = *date_line + 1; i < lines.size(); ++i) {
      // The two figure labels may follow the date directly, so they are passed over. Any other
      // line is taken as the title, without the wider exclusion list used for summaries.
      if (lines[i] != "エンゲージ数" && lines[i] != "受信したフォロワー数") {
        stream_title = lines[i];
        break;
      }
    }
  }
  const auto engaged = metric_number_after_label(lines, "エンゲージ数", &dropped);
  const auto reach_rate = metric_rate_after_label(lines, "受信したフォロワー数", &dropped);
  // These two sentences are searched for in the whole text and not line by line, because the white
  // space between the words and the number may include a line break.
  static const platform::Regex sent_pattern(R"(合計\s*([\d,]+)\s*件の送信された通知)");
  static const platform::Regex followers_pattern(R"(合計\s*([\d,]+)\s*人のフォロワーのうち\s*([\d,]+)\s*人が有効化)");
  std::optional<std::int64_t> sent_count;
  if (auto match = sent_pattern.search(normalized)) sent_count = parse_int(match->group(1), &dropped);
  std::optional<std::int64_t> total_followers;
  std::optional<std::int64_t> followers_on;
  if (auto match = followers_pattern.search(normalized)) {
    total_followers = parse_int(match->group(1), &dropped);
    followers_on = parse_int(match->group(2), &dropped);
  } else {
    // Without the follower sentence, the number of notifications sent stands in for the followers
    // who have them switched on: with 120 sent, followers_on is 120 and the total stays null.
    followers_on = sent_count;
  }
  // The total number of followers alone does not make a record, nor do a date and a title.
  if (!engaged && !sent_count && !followers_on && !reach_rate) return nullptr;
  nlohmann::json record{{"sent_at", optional_json(sent_at)},
                        {"stream_title", optional_json(stream_title)},
                        {"sent_count", optional_json(sent_count)},
                        {"click_count", optional_json(engaged)},
                        {"engaged_count", optional_json(engaged)},
                        {"followers_notifications_on", optional_json(followers_on)},
                        {"total_followers", optional_json(total_followers)},
                        {"notification_reach_rate", optional_json(reach_rate)},
                        {"source_text", normalized}};
  // The identity is built from the time, the title and two counts, and not from the pasted text,
  // so a copy with other spacing keeps its id. A copy made after the engaged count has changed
  // gets a different one.
  record["external_id"] =
      "dashboard_text:" +
      short_digest(join_identity({id_part(record["sent_at"]), id_part(record["stream_title"]),
                                  id_part(record["engaged_count"]), id_part(record["sent_count"])}));
  return record;
}

// The four identifying fields are put into a CsvRow because derive_stream_external_id takes one. A
// missing key and a null both become empty text, while an integer 0 is written as "0", unlike in
// id_part.
std::string stream_summary_external_id(const nlohmann::json& summary) {
  auto text_of = [&](const char* key) -> std::string {
    const auto& value = summary.contains(key) ? summary[key] : nlohmann::json(nullptr);
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    return value.dump();
  };
  CsvRow identity;
  identity.set("title", text_of("title"));
  identity.set("started_at", text_of("started_at"));
  identity.set("category", text_of("category"));
  identity.set("duration_seconds", text_of("duration_seconds"));
  auto view_of = [](const std::optional<std::string>& value) -> std::optional<std::string_view> {
    if (!value) return std::nullopt;
    return std::string_view(*value);
  };
  // These copies are named locals because the views passed below point into their strings and must
  // stay valid until the call returns.
  const std::optional<std::string> title = *identity.find("title");
  const std::optional<std::string> started = *identity.find("started_at");
  const std::optional<std::string> category = *identity.find("category");
  return derive_stream_external_id(identity, view_of(title), view_of(started), view_of(category));
}

}  // namespace corvane::signals
