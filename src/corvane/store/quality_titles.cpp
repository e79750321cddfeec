// Title rules: announcement and schedule patterns, other channels' stream titles,
// the quality flags of an outside item and the subject a title is about.
#include <algorithm>
#include <string>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/store/quality_text.h"

namespace corvane::store {
namespace {

using nlohmann::json;
using platform::Regex;
using platform::RegexFlags;
using quality_detail::folded_title;
using quality_detail::broadcast_schedule_cleaned;
using quality_detail::generic_announcement_cleaned;
using quality_detail::legacy_rule_title_cleaned;
using quality_detail::low_information_title_cleaned;
using quality_detail::news_aggregator_video_cleaned;
using quality_detail::other_stream_event_cleaned;

// Announcements of a channel or company with nothing else in them
// ("公式からのお知らせ！", "〇〇より重大発表").
constexpr std::string_view kGenericAnnouncementPattern =
    R"(\A[\w\u3040-\u30FF\u3400-\u9FFFー・\s]{1,30}(?:からのお知らせ|(?:より)?(?:ご報告|重大発表|告知))[！!。.\s]*\Z)";
// Not anchored: one of these phrases anywhere in the title is enough.
constexpr std::string_view kOtherStreamEventPattern = R"(ウォッチパーティー|watch\s*party|playoffs?\s+day|生放送)";
// Needs a schedule word and a competition word, in either order: "順位表 ワールドカップ" matches, "順位表"
// alone does not.
constexpr std::string_view kBroadcastSchedulePattern =
    "(?:地上波テレビ放送・中継・ネット配信|実況・解説|順位表).*(?:fifa|ワールドカップ|代表)"
    "|(?:fifa|ワールドカップ|代表).*(?:地上波テレビ放送・中継・ネット配信|実況・解説|順位表)";
// Only a tail counts: "Boss guide - YouTube" matches, "YouTube tips" does not.
constexpr std::string_view kNewsAggregatorVideoPattern = R"(\s+-\s+(?:youtube|twitch)\s*\Z)";
// An opening phrase needs more text after it, so "Run a baseline stream" alone does not match, and
// the closing phrase needs text before it.
constexpr std::string_view kLegacyRuleTitlePattern =
    R"(\A(?:(?:today's stream:|(?:checking why|open with viewer reactions to|bias today's plan)"
    R"(|use the current audience snapshot|run a baseline stream)\b).+)"
    R"(|.+\s+-\s+live reaction and chat check\Z))";

// Where actionable_title_subject looks for the subject.
constexpr std::string_view kQuotedSubjectPattern = "[「『](.{2,48}?)[」』]";
constexpr std::string_view kClauseEndChars = "，、,。";
// The optional particle belongs to the match so that it is cut off with the verb: "新作が発売" leaves
// "新作", not "新作が".
constexpr std::string_view kAnnouncementVerbPattern =
    "(?:が|を|で|にて)?(?:配信開始|発売開始|配信|発売|発表|公開|リリース|実装|決定)";
constexpr std::string_view kSubjectQuoteChars = "「」『』";
constexpr std::string_view kSpacedDashPattern = R"(\s+-\s+)";
constexpr std::size_t kSubjectMaxLength = 36;
// 33 characters plus the three dots make 36, so a shortened subject stays within
// kSubjectMaxLength. Change the two together.
constexpr std::size_t kSubjectCutLength = 33;
constexpr std::string_view kEllipsis = "...";

// Compared with a lower-cased source name, so it has to stay in lower case.
constexpr std::string_view kGoogleNewsSourcePrefix = "rss:google_news";
constexpr std::string_view kAudienceCategory = "audience";
// Phrases that mark an announcement as another streamer's own news.
constexpr std::array<std::string_view, 2> kOtherStreamerAnnouncementPhrases = {"からのお知らせ", "ご報告"};

// The underscore is listed because \W does not cover it. Compiled once, at the first call.
const Regex& non_word_runs() {
  static const Regex re(R"([\W_]+)");
  return re;
}

// The view points into the record or into storage, so both must outlive it and calls whose results
// are used together need a storage each. A value that is not a string is written out there: 12
// reads as "12".
std::string_view text_of(const json& record, const char* key, std::string& storage) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_string()) return it->get_ref<const json::string_t&>();
  storage = value_text(*it);
  return storage;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Some sources mark each of their titles as a stream title. Google News items count only when the
// title itself ends in a video site name.
bool is_other_stream_title(std::string_view cleaned, std::string_view source_name) {
  const std::string source = platform::lower(source_name);
  for (std::string_view prefix : OTHER_STREAM_SOURCE_PREFIXES) {
    if (starts_with(source, prefix)) return true;
  }
  return starts_with(source, kGoogleNewsSourcePrefix) && news_aggregator_video_cleaned(cleaned);
}

// A subject candidate as it would be shown: cleaned, unquoted, without a " - "
// tail such as a site name.
std::string subject_candidate(std::string_view raw) {
  // text is a view into cleaned, hence the copy at the return.
  const std::string cleaned = clean_title(raw);
  std::string_view text = platform::strip_chars(cleaned, kSubjectQuoteChars);
  static const Regex dash(kSpacedDashPattern);
  // Cuts at the first spaced dash: "A - B - C" becomes "A", while a hyphen without spaces, as in
  // "A-B", stays.
  if (const auto m = dash.search(text)) text = text.substr(0, m->start());
  return std::string(platform::strip(text));
}

std::string shorten_subject(const std::string& subject) {
  // Lengths are in code points, not bytes, so Japanese and Latin titles get the same room. A
  // subject of 36 characters is kept whole; one of 40 is cut to 33 and gets the dots. Spaces
  // before the dots are dropped, which can make it shorter still.
  if (platform::code_point_length(subject) <= kSubjectMaxLength) return subject;
  std::string out(platform::rstrip(platform::truncate_code_points(subject, kSubjectCutLength)));
  out += kEllipsis;
  return out;
}

}  // namespace

namespace quality_detail {

bool low_information_title_cleaned(std::string_view cleaned) {
  if (cleaned.empty() || is_low_information_keyword(cleaned)) return true;
  // Punctuation, spaces and underscores go, so "g-a-m-e" is compared as "game".
  const std::string compact = non_word_runs().replace_all(cleaned, "");
  // Case folding never shortens a text in characters, so a longer one cannot be
  // a generic word.
  static const std::size_t longest = [] {
    // Measured once over the word list, so the limit follows the list when words are added.
    std::size_t n = 0;
    for (std::string_view word : GENERIC_TOPIC_WORDS) n = std::max(n, platform::code_point_length(word));
    return n;
  }();
  if (platform::code_point_length(compact) > longest) return false;
  return is_generic_topic_word(platform::casefold(compact));
}

// The pattern spans the whole title, so real content after the phrase saves it: "公式からのお知らせ"
// matches, "公式からのお知らせ 新作発売" does not.
bool generic_announcement_cleaned(std::string_view cleaned) {
  static const Regex re(kGenericAnnouncementPattern);
  return !cleaned.empty() && re.contains(cleaned);
}

bool other_stream_event_cleaned(std::string_view cleaned) {
  static const Regex re(kOtherStreamEventPattern, RegexFlags::ignore_case);
  return re.contains(cleaned);
}

bool broadcast_schedule_cleaned(std::string_view cleaned) {
  static const Regex re(kBroadcastSchedulePattern, RegexFlags::ignore_case);
  return re.contains(cleaned);
}

bool news_aggregator_video_cleaned(std::string_view cleaned) {
  static const Regex re(kNewsAggregatorVideoPattern, RegexFlags::ignore_case);
  return re.contains(cleaned);
}

bool legacy_rule_title_cleaned(std::string_view cleaned) {
  static const Regex re(kLegacyRuleTitlePattern, RegexFlags::ignore_case);
  return re.contains(cleaned);
}

}  // namespace quality_detail

// Changes white space only and keeps the width forms, so its result can be shown; the rules test
// folded_title instead.
std::string clean_title(std::string_view value) { return platform::collapse_whitespace(value); }

// NFKC runs first because it can create plain spaces, as from the ideographic space U+3000, and
// these then have to be collapsed too.
std::string quality_detail::folded_title(std::string_view title) { return clean_title(platform::nfkc(title)); }

// This and the wrappers below take a raw title and fold it on each call. Code that tests several
// rules should fold once and call the quality_detail versions, as title_quality does.
bool is_low_information_title(std::string_view title) { return low_information_title_cleaned(folded_title(title)); }

bool is_generic_announcement_title(std::string_view title) {
  return generic_announcement_cleaned(folded_title(title));
}

bool is_other_stream_event_title(std::string_view title) { return other_stream_event_cleaned(folded_title(title)); }

bool is_broadcast_schedule_title(std::string_view title) { return broadcast_schedule_cleaned(folded_title(title)); }

bool is_news_aggregator_video_title(std::string_view title) {
  return news_aggregator_video_cleaned(folded_title(title));
}

bool is_legacy_rule_title(std::string_view title) { return legacy_rule_title_cleaned(folded_title(title)); }

// The flags are set independently except other_streamer_announcement, which reads
// generic_announcement and other_stream_title and so must come after both.
TitleQualityFlags title_quality(std::string_view title, std::string_view source_name, std::string_view category) {
  const std::string cleaned = folded_title(title);
  TitleQualityFlags flags;
  flags.empty = cleaned.empty();
  flags.low_information = low_information_title_cleaned(cleaned);
  flags.generic_announcement = generic_announcement_cleaned(cleaned);
  flags.other_stream_title = is_other_stream_title(cleaned, source_name);
  flags.broadcast_schedule = broadcast_schedule_cleaned(cleaned);
  // Exact match: "Audience" does not count.
  flags.audience_source = category == kAudienceCategory;
  if (flags.generic_announcement) {
    // An announcement is another streamer's own when the source says so or the phrase does. From
    // an ordinary source "公式からのお知らせ" sets the flag, while "公式より重大発表" is only generic.
    bool own_news = flags.other_stream_title;
    if (!own_news) {
      const std::string lowered = platform::lower(cleaned);
      for (std::string_view phrase : kOtherStreamerAnnouncementPhrases) {
        own_news = own_news || lowered.find(phrase) != std::string::npos;
      }
    }
    flags.other_streamer_announcement = own_news;
  }
  flags.other_stream_event = other_stream_event_cleaned(cleaned);
  return flags;
}

json to_json(const TitleQualityFlags& flags) {
  return json{{"empty", flags.empty},
              {"low_information", flags.low_information},
              {"generic_announcement", flags.generic_announcement},
              {"other_stream_title", flags.other_stream_title},
              {"broadcast_schedule", flags.broadcast_schedule},
              {"audience_source", flags.audience_source},
              {"other_streamer_announcement", flags.other_streamer_announcement},
              {"other_stream_event", flags.other_stream_event}};
}

json title_quality_flags(std::string_view title, std::string_view source_name, std::string_view category) {
  return to_json(title_quality(title, source_name, category));
}

// Title and terms are both folded and lower-cased, so the term "ＤＬＣ" is found in "New dlc out".
// Terms match anywhere, even inside a longer word.
bool title_matches_watchlist(const json& item, const json& context) {
  if (!context.is_object()) return false;
  const auto terms = context.find("watchlist_terms");
  if (terms == context.end() || !terms->is_array() || terms->empty()) return false;
  std::string storage;
  const std::string cleaned = folded_title(text_of(item, "title", storage));
  if (cleaned.empty()) return false;
  const std::string lowered = platform::lower(cleaned);
  for (const json& entry : *terms) {
    std::string term_storage;
    // An entry must be an object with a "term"; a bare string reads as empty and is skipped.
    const std::string term = platform::lower(platform::strip(platform::nfkc(text_of(entry, "term", term_storage))));
    // The empty test is needed because an empty term is found in any title and would make every
    // item match.
    if (!term.empty() && lowered.find(term) != std::string::npos) return true;
  }
  return false;
}

// There are two grades of doubt: some flags refuse the item outright, others can be overruled by
// the watchlist. A generic announcement by itself refuses nothing.
bool is_actionable_external_item(const json& item, const json& context) {
  std::string title_storage, source_storage, category_storage;
  const TitleQualityFlags flags =
      title_quality(text_of(item, "title", title_storage), text_of(item, "source_name", source_storage),
                    text_of(item, "category", category_storage));
  // These come before the watchlist, so a watched term cannot bring back such an item.
  if (flags.empty || flags.low_information || flags.audience_source) return false;
  if (flags.other_streamer_announcement || flags.broadcast_schedule) return false;
  if (flags.other_stream_event || flags.other_stream_title) return title_matches_watchlist(item, context);
  return true;
}

// Gathers candidates in order of preference: quoted names, the first clause, the text before an
// announcement verb. The first usable one wins, so "「新作RPG」が発売開始" gives "新作RPG". Candidates come
// from the unfolded title because the subject is shown; folding serves only the tests.
std::string actionable_title_subject(std::string_view title) {
  const std::string cleaned = clean_title(title);
  if (cleaned.empty() || other_stream_event_cleaned(folded_title(title))) return {};

  std::vector<std::string> candidates;
  // Takes 2 to 48 characters and stops at the first closing bracket, so two quoted names give two
  // candidates.
  static const Regex quoted(kQuotedSubjectPattern);
  for (const platform::Match& m : quoted.find_all(cleaned)) {
    candidates.emplace_back(platform::strip(m.group(1)));
  }
  // Without a clause mark the whole title is the candidate.
  std::size_t clause_end = cleaned.size();
  for (auto it = platform::CodePoints(cleaned).begin(), end = platform::CodePoints(cleaned).end(); it != end;
       ++it) {
    auto next = it;
    ++next;
    // Compares one whole character at a time, because the Japanese marks take several bytes and a
    // single byte could match part of another mark.
    if (kClauseEndChars.find(std::string_view(cleaned).substr(it.offset(), next.offset() - it.offset())) !=
        std::string_view::npos) {
      clause_end = it.offset();
      break;
    }
  }
  candidates.emplace_back(cleaned.substr(0, clause_end));
  static const Regex verb(kAnnouncementVerbPattern);
  const auto m = verb.search(cleaned);
  // Without a verb the whole title is the last resort.
  candidates.emplace_back(m ? cleaned.substr(0, m->start()) : cleaned);

  for (const std::string& raw : candidates) {
    const std::string subject = subject_candidate(raw);
    // Tested after the cutting, since removing quotes or a tail can leave nothing or just a
    // generic word; the next candidate then gets its turn.
    if (subject.empty() || is_low_information_keyword(subject) || other_stream_event_cleaned(folded_title(subject))) {
      continue;
    }
    return shorten_subject(subject);
  }
  // Empty means that no subject was found.
  return {};
}

}  // namespace corvane::store
