/*
 * Scores how well items, topics, clips and proposals suit a streaming channel and the category
 * planned for its next stream, all read from JSON records. Two scores are worked out apart:
 * affinity, from watchlist terms or else from word overlap with the channel's past streams, and
 * intent, from ids, category names or free text compared with the planned category. They are then
 * blended by the confidence of the plan, and the candidate and proposal tests hold the result
 * against thresholds. An empty Fit means there is no basis to judge, which the blend and the tests
 * treat differently from a low score. Nothing is kept between calls except constants built on
 * first use.
 */
#include "corvane/strategy/channel_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"

namespace corvane::strategy {

using nlohmann::json;
namespace {

// Both patterns list only lowercase letters, so the callers lower the text before matching. A
// Latin token needs at least three characters; the second pattern also takes runs of two or more
// kana or ideographs.
constexpr std::string_view kAsciiToken = R"([a-z0-9][a-z0-9_+#.\-]{2,})";
constexpr std::string_view kTermToken = R"([a-z0-9][a-z0-9_+#.\-]{2,}|[\u3040-\u30ff\u3400-\u9fff]{2,})";

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

using store::json_member;

// Gives callers something to loop over whatever the record holds: a missing or non-array member
// becomes a shared empty array. The static keeps that fallback alive after the return, since the
// result is a reference.
const json& list_member(const json& record, std::string_view key) {
  static const json empty = json::array();
  const json& value = json_member(record, key);
  return value.is_array() ? value : empty;
}

std::string trimmed(std::string_view text) { return std::string(platform::strip(text)); }

std::string lower_trimmed(const json& record, std::string_view key) {
  return platform::lower(platform::strip(fit_field_text(record, key)));
}

std::string join_list(const json& value) {
  std::string out;
  if (!value.is_array()) return out;
  bool first = true;
  for (const json& entry : value) {
    if (!first) out += ' ';
    first = false;
    out += store::value_text(entry);
  }
  return out;
}

// Title, topic name, summary, category, tags and keywords joined by blanks.
std::string searched_fields(const json& item) {
  std::string out = fit_field_text(item, "title");
  for (std::string_view key : {"topic_name", "summary", "category"}) {
    out += ' ';
    out += fit_field_text(item, key);
  }
  out += ' ';
  out += join_list(json_member(item, "tags"));
  out += ' ';
  out += join_list(json_member(item, "keywords"));
  return out;
}

// The best category may be stored as an object with a category field or as a plain value, and both
// shapes are accepted.
std::string best_category_text(const json& context) {
  const json& best = json_member(json_member(context, "existing_data_insights"), "best_category");
  if (best.is_object()) return fit_field_text(best, "category");
  return store::value_text(best);
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// A missing or unreadable count is treated like zero, so a context without insights looks like a
// channel that has not streamed yet.
bool insights_count_no_stream(const json& context) {
  const auto count = number_value(json_member(json_member(context, "existing_data_insights"), "stream_count"));
  return !count || *count == 0;
}

std::string next_stream_category(const json& context) {
  return trimmed(fit_field_text(next_stream_context(context), "category"));
}

bool premise_usable(const json& context) {
  return !next_stream_category(context).empty() && next_stream_confidence(context) >= MIN_INTENT_CONFIDENCE;
}

// Plain substring test without word boundaries. Both sides must already be normalized, or case and
// spacing differences would hide a match.
bool any_alias_in(const std::set<std::string>& aliases, std::string_view text) {
  return std::any_of(aliases.begin(), aliases.end(), [&](const std::string& a) { return contains(text, a); });
}

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Terms that fail here are matched as plain substrings instead. The first character must be a
// letter or digit, so "c++" counts as an ASCII term but ".net" does not.
bool is_ascii_term(std::string_view term) {
  if (term.empty() || !is_ascii_alnum(static_cast<unsigned char>(term.front()))) return false;
  return std::all_of(term.begin(), term.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return is_ascii_alnum(c) || c == '_' || c == '+' || c == '#' || c == '.' || c == '-';
  });
}

// Looks for an occurrence with no ASCII letter or digit on either side. Bytes of multi-byte UTF-8
// characters count as boundaries, so "steam" is found in "steam版" but not in "steampunk". A
// rejected hit does not end the search, because a later one may stand alone.
bool ascii_bounded_occurrence(std::string_view text, std::string_view term) {
  for (std::size_t pos = text.find(term); pos != std::string_view::npos; pos = text.find(term, pos + 1)) {
    const bool before = pos > 0 && is_ascii_alnum(static_cast<unsigned char>(text[pos - 1]));
    const std::size_t after_pos = pos + term.size();
    const bool after = after_pos < text.size() && is_ascii_alnum(static_cast<unsigned char>(text[after_pos]));
    if (!before && !after) return true;
  }
  return false;
}

// The part must not be empty: an empty string is found at the same position every time and the
// loop would not end. The search resumes at the erase position, as the text after it has moved up.
std::string remove_all(std::string text, std::string_view part) {
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos)) {
    text.erase(pos, part.size());
  }
  return text;
}

// Decides whether "ゲーム" in a text means a video game, since the word also appears in sports and
// idioms. The order settles mixed cases: a game category wins outright, then video game markers
// beat sports markers. The text must be lowercase because the Latin markers are.
bool game_term_matches(const json& item, std::string_view text) {
  static constexpr auto game_categories = std::to_array<std::string_view>(
      {"top_game", "game_news", "game_culture", "twitch_category", "twitch_cross_stream_event"});
  static constexpr auto video_game_markers = std::to_array<std::string_view>(
      {"steam", "xbox", "playstation", "nintendo", "pcゲーム", "ゲーム市場", "ゲーム作品", "ゲームソフト",
       "ゲーム開発", "ゲーム配信", "ゲーム発売", "ゲーム実況"});
  static constexpr auto sports_markers = std::to_array<std::string_view>(
      {"試合", "選手", "巨人", "首位", "ベテラン", "シーズン", "チーム", "監督", "野球", "サッカー", "ホームゲーム",
       "ゲームには出たい"});
  static constexpr auto non_game_phrases = std::to_array<std::string_view>(
      {"ホームゲーム", "ゲーム差", "カードゲーム", "いいゲーム", "ゲームができた", "ゲームができる", "ゲームを展開"});
  if (in_list(game_categories, lower_trimmed(item, "category"))) return true;
  if (contains_any(text, video_game_markers)) return true;
  if (contains_any(text, sports_markers)) return false;
  std::string rest(text);
  // Idioms are cut out before the last look, so the word has to survive on its own. "カードゲーム大会"
  // shrinks to "大会" and fails, while "カードゲームとゲーム" leaves "とゲーム" and passes.
  for (std::string_view phrase : non_game_phrases) rest = remove_all(std::move(rest), phrase);
  return contains(rest, "ゲーム");
}

// Returns the first entry with this id as a pointer into the context, so it is usable only while
// the context lives unchanged. Any type other than the two named ones searches the clips, which is
// why callers filter the type first.
const json* find_context_entry(const json& context, std::string_view type, std::string_view id) {
  std::string_view key;
  if (type == "external_item") key = "external_items";
  else if (type == "trend_topic") key = "trend_topics";
  else key = "clips";
  for (const json& entry : list_member(context, key)) {
    if (entry.is_object() && fit_field_text(entry, "id") == id) return &entry;
  }
  return nullptr;
}

bool is_fit_evidence_type(std::string_view type) {
  return type == "external_item" || type == "trend_topic" || type == "clip";
}

}  // namespace

std::string fit_field_text(const json& record, std::string_view key) { return store::value_text(json_member(record, key)); }

// Reads numbers, booleans and numeric strings; anything else is empty. NaN is refused because its
// comparisons are false and would upset the threshold tests and clamps that use these values.
std::optional<double> number_value(const json& value) {
  if (value.is_number()) {
    const double v = value.get<double>();
    return std::isnan(v) ? std::nullopt : std::optional<double>(v);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    const std::string text = trimmed(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole trimmed string must be consumed, so "0.8" gives 0.8 while "0.8x" gives nothing
    // rather than a partial value.
    if (end != text.c_str() + text.size() || std::isnan(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// ---- premise accessors ----

json next_stream_context(const json& context) {
  const json& value = json_member(context, "next_stream_context");
  // Returned by value, because the fallback object is a temporary that a reference could not
  // outlive. Callers can therefore read members without checking the shape first.
  return value.is_object() ? value : json::object();
}

double next_stream_confidence(const json& context) {
  return number_value(json_member(next_stream_context(context), "confidence")).value_or(0.0);
}

json compact_next_stream_context(const json& context) {
  const json premise = next_stream_context(context);
  json out = json::object();
  // Each listed key is written even when the premise lacks it, so the compact object has the same
  // set of keys every time.
  for (std::string_view key : COMPACT_NEXT_STREAM_KEYS) out[std::string(key)] = json_member(premise, key);
  return out;
}

// ---- normalization ----

std::string normalize_fit_text(std::string_view value) { return platform::collapse_whitespace(platform::lower(value)); }

std::string fit_value_text(const json& value) { return store::value_text(value); }

// Reduces text to a set of distinct words worth comparing. The length rule applies before trailing
// punctuation is stripped, so a term can end up shorter than three characters: "c++" is matched
// whole, then becomes "c" before the filters see it.
std::set<std::string> meaningful_fit_terms(std::string_view text) {
  static const platform::Regex token(kTermToken);
  std::set<std::string> terms;
  for (const std::string& raw : token.find_all_text(platform::lower(text))) {
    const std::string term(platform::strip_chars(raw, "._-+#"));
    if (term.empty() || in_list(FIT_STOPWORDS, term) || store::is_low_information_keyword(std::string_view(term))) {
      continue;
    }
    terms.insert(term);
  }
  return terms;
}

// The full normalized name is an alias, and so is each sufficiently long, non-generic Latin token
// in it. "Apex Legends" gives "apex legends" plus "apex" and "legends", unless the word lists
// exclude them. A name written only in Japanese has itself as its single alias.
std::set<std::string> category_aliases(std::string_view value) {
  static const platform::Regex token(kAsciiToken);
  std::set<std::string> aliases;
  const std::string normalized = normalize_fit_text(value);
  if (normalized.empty()) return aliases;
  aliases.insert(normalized);
  for (const std::string& t : token.find_all_text(normalized)) {
    if (t.size() >= 4 && !in_list(FIT_STOPWORDS, t) && !in_list(GENERIC_CATEGORY_TOKENS, t)) aliases.insert(t);
  }
  return aliases;
}

// Names are trimmed but not normalized, so two spellings of one category can both be present. The
// planned category is included too, and callers that want only the others must skip it.
std::set<std::string> known_channel_categories(const json& context) {
  std::set<std::string> categories;
  for (std::string_view key : {"stream_sessions", "recent_streams", "channel_snapshots"}) {
    for (const json& entry : list_member(context, key)) {
      std::string category = trimmed(fit_field_text(entry, "category"));
      if (!category.empty()) categories.insert(std::move(category));
    }
  }
  std::string next = next_stream_category(context);
  if (!next.empty()) categories.insert(std::move(next));
  return categories;
}

// ---- channel affinity ----

std::string candidate_text_for_channel_fit(const json& item) { return trimmed(searched_fields(item)); }

std::string channel_profile_text(const json& context) {
  std::string out;
  // Skips empty fields and puts a blank only between kept ones, so a channel without any text
  // yields an empty profile.
  auto add = [&](const std::string& text) {
    if (text.empty()) return;
    if (!out.empty()) out += ' ';
    out += text;
  };
  for (std::string_view list : {"stream_sessions", "recent_streams", "clips"}) {
    for (const json& entry : list_member(context, list)) {
      for (std::string_view key : {"title", "category", "game_name"}) add(fit_field_text(entry, key));
    }
  }
  const json& insights = json_member(context, "existing_data_insights");
  for (std::string_view part : {"best_category", "top_stream"}) {
    const json& entry = json_member(insights, part);
    if (!entry.is_object()) continue;
    add(fit_field_text(entry, "category"));
    add(fit_field_text(entry, "title"));
  }
  return out;
}

// Works down from the strongest signal to the weakest: best category named or title subject found
// in the profile 0.85, two or more shared terms 0.78, one shared term 0.7, otherwise 0.25.
Fit channel_fit_for_text(std::string_view text, const json& context) {
  // Without stream history the answer is empty instead of 0.25, so the blend can rely on intent
  // alone rather than being pulled down.
  if (insights_count_no_stream(context)) return std::nullopt;
  const std::string profile = channel_profile_text(context);
  const std::string candidate = normalize_fit_text(text);
  if (platform::strip(profile).empty() || candidate.empty()) return 0.25;
  const std::string normalized_profile = normalize_fit_text(profile);
  const std::string best = normalize_fit_text(best_category_text(context));
  if (!best.empty() && contains(candidate, best)) return 0.85;
  const std::string subject = normalize_fit_text(store::actionable_title_subject(text));
  // Length is counted in characters, not bytes, so Japanese and Latin subjects meet the same
  // minimum. Requiring a meaningful term keeps a subject made up only of stopwords from scoring
  // 0.85.
  if (platform::code_point_length(subject) >= 3 && contains(normalized_profile, subject) &&
      !meaningful_fit_terms(subject).empty()) {
    return 0.85;
  }
  const auto candidate_terms = meaningful_fit_terms(candidate);
  const auto profile_terms = meaningful_fit_terms(normalized_profile);
  std::size_t shared = 0;
  // Both sides are sets, so a word repeated in the title counts once.
  for (const std::string& term : candidate_terms) shared += profile_terms.count(term);
  if (shared >= 2) return 0.78;
  if (shared == 1) return 0.7;
  return 0.25;
}

// Empty when no term matches, 0.0 when an avoided term matches, and otherwise above 0.6. Callers
// depend on that gap to recognize an avoided item by its zero.
Fit watchlist_match_score(const json& item, const json& context) {
  const json& terms = json_member(context, "watchlist_terms");
  if (!terms.is_array() || terms.empty()) return std::nullopt;
  const std::string text = platform::lower(searched_fields(item));
  std::optional<double> best;
  for (const json& entry : terms) {
    const std::string term = lower_trimmed(entry, "term");
    if (term.empty() || !watchlist_term_matches(item, term, text)) continue;
    std::string kind = lower_trimmed(entry, "kind");
    if (kind.empty()) kind = "interest";
    // An avoided kind ends the search at once and overrides wanted terms already found, so the
    // order of the watchlist does not change the result.
    if (in_list(WATCHLIST_AVOID_KINDS, kind)) return 0.0;
    const double weight = number_value(json_member(entry, "weight")).value_or(1.0);
    // Matches with a zero or negative weight are ignored; they neither raise nor lower the score.
    if (weight > 0 && (!best || weight > *best)) best = weight;
  }
  if (!best) return std::nullopt;
  // The heaviest match decides, and weights are not added up. Weight 0.5 gives 0.7, the default
  // 1.0 gives 0.8, and from 1.75 upward the score stays at 0.95.
  return std::clamp(0.6 + 0.2 * *best, 0.6, 0.95);
}

// Term and text must both be lowercase already. The item itself is consulted only for the term
// "ゲーム", where its category can settle the meaning.
bool watchlist_term_matches(const json& item, std::string_view term, std::string_view text) {
  static constexpr auto edu_markers =
      std::to_array<std::string_view>({"探究", "教育", "グランプリ", "科学", "工学", "芸術", "数学"});
  static constexpr auto platform_markers = std::to_array<std::string_view>(
      {"steamストア", "steam版", "steamで", "steam deck", "steamセール", "steam配信"});
  if (term.empty()) return false;
  // "steam" is also the name of an educational theme, so beside words such as "教育" it counts only
  // if a phrase like "steam版" points to the game platform.
  if (term == "steam" && contains_any(text, edu_markers) && !contains_any(text, platform_markers)) return false;
  if (is_ascii_term(term)) return ascii_bounded_occurrence(text, term);
  if (!contains(text, term)) return false;
  if (term != "ゲーム") return true;
  return game_term_matches(item, text);
}

Fit channel_fit_for_item(const json& item, const json& context) {
  // Tests whether a score exists, not whether it is above zero, so the 0.0 of an avoided term is
  // returned here and cannot be replaced by a better profile match.
  if (auto score = watchlist_match_score(item, context)) return score;
  return channel_fit_for_text(candidate_text_for_channel_fit(item), context);
}

Fit channel_fit_for_topic(const json& topic, const json& context) { return channel_fit_for_item(topic, context); }

// ---- intent ----

std::pair<std::optional<std::string>, std::optional<std::string>> explicit_candidate_category(const json& item) {
  auto non_empty = [](std::string text) -> std::optional<std::string> {
    if (platform::strip(text).empty()) return std::nullopt;
    return text;
  };
  std::optional<std::string> id = non_empty(fit_field_text(item, "category_id"));
  if (!id) id = non_empty(fit_field_text(item, "game_id"));
  if (auto target = non_empty(fit_field_text(item, "target_category"))) {
    // A target category is paired only with its own id. Falling back to the general id could join
    // the name of one category to the id of another.
    return {target, non_empty(fit_field_text(item, "target_category_id"))};
  }
  auto first_of = [&](std::string_view a, std::string_view b) {
    auto text = non_empty(fit_field_text(item, a));
    return text ? text : non_empty(fit_field_text(item, b));
  };
  const std::string category = fit_field_text(item, "category");
  const std::string source = fit_field_text(item, "source_name");
  // Which field holds the category name depends on where the item came from: category topics carry
  // it in the topic name, top games in the title, and stream listings in the category field.
  if (category == "twitch_category") return {first_of("topic_name", "title"), id};
  if (source == "twitch_top_games") return {non_empty(fit_field_text(item, "title")), id};
  if (source == "twitch_streams") return {non_empty(category), id};
  // From an unrecognized source, the category field is taken as a real category only if an id
  // accompanies it; without one the item has no explicit category and is judged by its text.
  if (id) return {first_of("category", "title"), id};
  return {std::nullopt, std::nullopt};
}

Fit intent_fit_for_candidate(const json& item, const json& context) {
  if (!premise_usable(context)) return std::nullopt;
  const auto [category, id] = explicit_candidate_category(item);
  const std::string premise_id = trimmed(fit_field_text(next_stream_context(context), "category_id"));
  // When both sides have an id it decides alone, and the names are not compared.
  if (!premise_id.empty() && id) return premise_id == *id ? 1.0 : 0.1;
  if (category) {
    const auto mine = category_aliases(*category);
    const auto next = category_aliases(next_stream_category(context));
    // One shared alias is enough. "Minecraft" against "Minecraft Java" meets at "minecraft" and
    // gives 1.0, provided the word lists do not exclude that token.
    const bool shared =
        std::any_of(mine.begin(), mine.end(), [&](const std::string& a) { return next.count(a) > 0; });
    return shared ? 1.0 : 0.1;
  }
  return intent_fit_for_text(candidate_text_for_channel_fit(item), context);
}

// Gives 1.0 if the text names the planned category, 0.1 if it names another category known from
// the channel, and empty if it names neither. The planned one is checked first, so a text that
// mentions both gets 1.0.
Fit intent_fit_for_text(std::string_view text, const json& context) {
  if (!premise_usable(context)) return std::nullopt;
  const std::string normalized = normalize_fit_text(text);
  if (normalized.empty()) return std::nullopt;
  const std::string next = next_stream_category(context);
  if (any_alias_in(category_aliases(next), normalized)) return 1.0;
  const std::string next_normalized = normalize_fit_text(next);
  for (const std::string& other : known_channel_categories(context)) {
    // The planned category is in this set as well. Its aliases have already failed to match above,
    // so skipping it only saves a repeated test.
    if (normalize_fit_text(other) == next_normalized) continue;
    if (any_alias_in(category_aliases(other), normalized)) return 0.1;
  }
  return std::nullopt;
}

Fit intent_fit_for_proposal(const json& proposal, const json& context) {
  bool has_fit_evidence = false;
  for (const json& evidence : list_member(proposal, "evidence")) {
    if (!evidence.is_object()) continue;
    const std::string type = fit_field_text(evidence, "type");
    if (!is_fit_evidence_type(type)) continue;
    has_fit_evidence = true;
    if (const json* entry = find_context_entry(context, type, fit_field_text(evidence, "id"))) {
      // The first evidence entry that yields an intent decides; later ones are not weighed against
      // it.
      if (auto fit = intent_fit_for_candidate(*entry, context)) return fit;
    }
  }
  // Evidence of a suitable type that led to no verdict leaves the intent unknown. The proposal's
  // own wording is not used as a substitute in that case.
  if (has_fit_evidence) return std::nullopt;
  // The target category is used only when the proposal itself is marked as its source or has that
  // role; otherwise the check goes on to the text fields.
  if (!platform::strip(fit_field_text(proposal, "target_category")).empty() &&
      (fit_field_text(proposal, "target_category_source") == "proposal" ||
       trimmed(fit_field_text(proposal, "role")) == "target_category")) {
    return intent_fit_for_candidate(proposal, context);
  }
  std::string text = fit_field_text(proposal, "title");
  for (std::string_view key : {"body", "hypothesis", "experiment"}) {
    text += ' ';
    text += fit_field_text(proposal, key);
  }
  return intent_fit_for_text(text, context);
}

// Without intent, affinity passes through unchanged, and it may itself be empty.
Fit combine_channel_affinity_and_intent(Fit affinity, Fit intent, double confidence) {
  if (!intent) return affinity;
  // With intent alone, lower confidence shrinks the score by up to a quarter: intent 1.0 at
  // confidence 0.6 gives 0.9.
  if (!affinity) return clamp01(*intent * (0.75 + 0.25 * confidence));
  // Affinity 0.25 with intent 1.0 becomes 0.775 under the stronger weight and 0.55 under the
  // weaker one.
  const double w = confidence >= ENFORCED_INTENT_CONFIDENCE ? 0.7 : 0.4;
  return clamp01(*affinity * (1 - w) + *intent * w);
}

// ---- candidate tests ----

bool is_channel_fit_topic_candidate(const json& topic, const json& context) {
  if (store::is_low_information_keyword(json_member(topic, "topic_name"))) return false;
  const double c = next_stream_confidence(context);
  const Fit intent = intent_fit_for_candidate(topic, context);
  // A clear mismatch with a confident plan rejects the topic before blending, so high affinity
  // cannot make up for it.
  if (c >= ENFORCED_INTENT_CONFIDENCE && intent && *intent < 0.5) return false;
  const Fit combined = combine_channel_affinity_and_intent(channel_fit_for_topic(topic, context), intent, c);
  // A topic that cannot be scored is let through.
  return !combined || *combined >= MIN_MARKET_PROPOSAL_CHANNEL_FIT;
}

bool is_channel_fit_external_candidate(const json& item, const json& context) {
  const Fit combined = combine_channel_affinity_and_intent(
      channel_fit_for_item(item, context), intent_fit_for_candidate(item, context), next_stream_confidence(context));
  // The blend is empty only if affinity is, and affinity is empty only when insights count no
  // stream. An unscored item that gets here is therefore accepted, as for topics.
  if (!combined) return insights_count_no_stream(context);
  return *combined >= MIN_MARKET_PROPOSAL_CHANNEL_FIT;
}

bool is_primary_candidate_for_next_stream(const json& candidate, const json& context) {
  // Below the enforced confidence the plan is too uncertain to exclude anything, so every
  // candidate qualifies. From there on, unknown intent is not enough and a match is required.
  if (next_stream_confidence(context) < ENFORCED_INTENT_CONFIDENCE) return true;
  const Fit intent = intent_fit_for_candidate(candidate, context);
  return intent && *intent >= 0.6;
}

// True for a category topic that merely repeats the category already planned. Names are compared
// normalized, so differences in case or spacing do not matter.
bool is_redundant_next_stream_category_topic(const json& topic, const json& context) {
  if (lower_trimmed(topic, "category") != "twitch_category") return false;
  const std::string next = next_stream_category(context);
  const std::string name = trimmed(fit_field_text(topic, "topic_name"));
  if (next.empty() || name.empty() || next_stream_confidence(context) < MIN_INTENT_CONFIDENCE) return false;
  return normalize_fit_text(next) == normalize_fit_text(name);
}

// ---- proposal tests ----

std::string proposal_role(const json& proposal, const json& context) {
  std::string role = trimmed(fit_field_text(proposal, "role"));
  if (!role.empty()) return role;
  if (fit_field_text(proposal, "kind") == "strategy") return "strategy";
  // Only an absent intent leads to the supplemental role. A mismatch of 0.1 is still a value, so
  // such a proposal remains primary.
  if (next_stream_confidence(context) >= ENFORCED_INTENT_CONFIDENCE && !intent_fit_for_proposal(proposal, context)) {
    for (const json& evidence : list_member(proposal, "evidence")) {
      const std::string type = fit_field_text(evidence, "type");
      if (type == "external_item" || type == "clip") return "supplemental_talk";
    }
  }
  return "primary";
}

bool proposal_matches_avoided_watchlist(const json& proposal, const json& context) {
  const json& cards = json_member(proposal, "talk_flow");
  if (!cards.is_array()) {
    const Fit score = watchlist_match_score(proposal, context);
    return score && *score == 0;
  }
  // Works on a copy whose summary also holds the text of the talk cards, because the watchlist
  // search reads the summary but not the cards. An avoided term that appears only in a card is
  // found this way.
  json copy = proposal;
  std::string summary = fit_field_text(proposal, "summary");
  for (const json& card : cards) {
    for (std::string_view key : {"topic", "summary", "talking_angle", "viewer_question"}) {
      summary += ' ';
      summary += fit_field_text(card, key);
    }
  }
  copy["summary"] = trimmed(summary);
  const Fit score = watchlist_match_score(copy, context);
  // Zero comes only from an avoided term, since other matches score above 0.6, so the exact
  // comparison is enough.
  return score && *score == 0;
}

// Applies only to title proposals and only when an interest profile is configured. Evidence is
// looked up in the context because the source prefix is read from the stored item; an entry that
// is not found there is passed over.
bool proposal_uses_profile_article_as_title(const json& proposal, const json& context) {
  if (lower_trimmed(proposal, "kind") != "title") return false;
  if (!store::json_truthy(json_member(json_member(context, "interest_profile"), "configured"))) return false;
  for (const json& evidence : list_member(proposal, "evidence")) {
    if (fit_field_text(evidence, "type") != "external_item") continue;
    if (const json* entry = find_context_entry(context, "external_item", fit_field_text(evidence, "id"))) {
      const std::string source = fit_field_text(*entry, "source_name");
      if (source.starts_with("rss:") || source.starts_with("x_news:")) return true;
    }
  }
  return false;
}

}  // namespace corvane::strategy
