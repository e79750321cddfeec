/*
 * Turns chosen interest domains, own terms and avoid terms into news search feeds and watchlist
 * terms. Input passes through the same cleaning when saved and when loaded, so later steps see
 * only known domain keys and normalized terms. A feed is named after a hash of its search query,
 * which lets a save compare the old and new names to find the data_sources rows to switch off or
 * on. The save handles feeds first, then watchlist terms, and writes the profile setting last.
 */
#include "corvane/signals/interest_profile.h"

#include <openssl/evp.h>

#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::signals {
namespace {

using platform::Regex;

constexpr std::string_view kWatchIdPrefix = "watch";
constexpr std::string_view kInterestKind = "profile_interest";
constexpr std::string_view kAvoidKind = "profile_avoid";

// Two digits for each byte keep leading zeros (0x0a gives "0a"), so the text is 40 characters long
// and can be cut at a fixed length.
std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw corvane::Error("SHA-1 digest failed");
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Takes out what has a meaning in a search query, because terms are later placed in quotes or
// behind a "-". For example, "(cats) AND [dogs]" becomes "cats dogs"; the second collapse closes
// the gaps the replacements leave. Whole words only are removed, so "Android" stays.
std::string normalize_piece(std::string_view raw) {
  static const Regex brackets(R"(["'`(){}\[\]|<>])");
  static const Regex search_words(R"(\b(?:AND|OR|NOT)\b)", platform::RegexFlags::ignore_case);
  std::string piece = platform::collapse_whitespace(raw);
  piece = brackets.replace_all(piece, " ");
  piece = search_words.replace_all(piece, " ");
  piece = platform::collapse_whitespace(piece);
  return std::string(platform::strip_chars(piece, " +-:"));
}

// The known domain keys of the value (a list), each once, in their order.
std::vector<std::string> known_domains(const nlohmann::json& value) {
  std::vector<std::string> keys;
  if (!value.is_array()) return keys;
  for (const nlohmann::json& entry : value) {
    if (!entry.is_string()) continue;
    const std::string& key = entry.get_ref<const std::string&>();
    if (find_interest_domain(key) != nullptr && std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(key);
    }
  }
  return keys;
}

std::vector<std::string> strings_of(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const nlohmann::json& entry : list) {
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  return out;
}

// An existing (term, kind) row keeps its id and created_at, and the new id is discarded; only the
// weight changes and the row is switched on again. The conflict clause needs a unique index on
// those two columns.
void upsert_watch_term(store::Db& db, const std::string& term, std::string_view kind, double weight,
                       const std::string& now) {
  db.execute(
      "INSERT INTO watchlist_terms (id, term, kind, weight, enabled, created_at) VALUES (?, ?, ?, ?, 1, ?)"
      " ON CONFLICT(term, kind) DO UPDATE SET weight = excluded.weight, enabled = 1",
      {store::new_id(kWatchIdPrefix), term, kind, weight, now});
}

}  // namespace

const std::vector<InterestDomain>& INTEREST_DOMAIN_PROFILES() {
  // Built once on first use and never changed, so pointers from find_interest_domain stay valid.
  // The parentheses keep the OR alternatives together when avoid terms are appended to the query.
  static const std::vector<InterestDomain> domains = {
      {"games", "ゲーム", "(ゲーム OR Steam OR Nintendo OR PlayStation OR Xbox)",
       {"ゲーム", "Steam", "Nintendo", "任天堂", "PlayStation", "Xbox"}},
      {"technology", "AI・テクノロジー", "(AI OR 人工知能 OR ガジェット OR テクノロジー)",
       {"AI", "人工知能", "ガジェット", "テクノロジー"}},
      {"internet_culture", "ネット文化・SNS", "(SNS OR ネット文化 OR インターネット OR ミーム)",
       {"SNS", "ネット文化", "インターネット", "ミーム"}},
      {"entertainment", "映画・アニメ・音楽", "(映画 OR アニメ OR 音楽 OR ドラマ)", {"映画", "アニメ", "音楽", "ドラマ"}},
      {"food", "料理・食べ物", "(料理 OR グルメ OR 食べ物 OR 飲食店)", {"料理", "グルメ", "食べ物", "飲食店"}},
      {"sports", "スポーツ", "(スポーツ OR 野球 OR サッカー OR eスポーツ)", {"スポーツ", "野球", "サッカー", "eスポーツ"}},
      {"current_affairs", "国内・海外の時事", "(国内ニュース OR 海外ニュース OR 社会 OR 経済)",
       {"国内ニュース", "海外ニュース", "社会", "経済"}},
      {"lifestyle", "暮らし・健康・旅行", "(暮らし OR 健康 OR 旅行 OR ライフスタイル)", {"暮らし", "健康", "旅行"}},
  };
  return domains;
}

const InterestDomain* find_interest_domain(std::string_view key) {
  for (const InterestDomain& domain : INTEREST_DOMAIN_PROFILES()) {
    if (domain.key == key) return &domain;
  }
  return nullptr;
}

// Accepts one string or a list of strings; any other value gives no terms.
std::vector<std::string> normalize_interest_terms(const nlohmann::json& values) {
  std::vector<std::string> texts;
  if (values.is_string()) {
    texts.push_back(values.get<std::string>());
  } else if (values.is_array()) {
    texts = strings_of(values);
  }
  // Blanks are not separators, so a phrase of several words stays one term.
  static const Regex separators("[,、;\n\r]+");
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (const std::string& text : texts) {
    for (const std::string& raw : separators.split(text)) {
      std::string piece = normalize_piece(raw);
      // Counted in code points, not bytes: "野球" passes with 2, while a single character is
      // dropped.
      if (platform::code_point_length(piece) < 2) continue;
      // Cutting can leave a blank at the end. It comes before the duplicate check, so long terms
      // that differ only after the cut count as one.
      piece = std::string(platform::rstrip(platform::truncate_code_points(piece, MAX_INTEREST_TERM_LENGTH)));
      // Case is ignored for duplicates: after "Steam", "steam" is skipped and the first spelling
      // is kept.
      if (!seen.insert(platform::casefold(piece)).second) continue;
      terms.push_back(std::move(piece));
      if (terms.size() >= MAX_INTEREST_PROFILE_TERMS) return terms;
    }
  }
  return terms;
}

nlohmann::json load_interest_profile(store::Db& db) {
  // A missing or non-object setting becomes an empty object, which reads as not configured, with
  // empty lists and a null updated_at.
  nlohmann::json stored = store::json_loads(store::get_setting(db, INTEREST_PROFILE_SETTING), nlohmann::json::object());
  if (!stored.is_object()) stored = nlohmann::json::object();
  auto member = [&](const char* key) { return stored.contains(key) ? stored[key] : nlohmann::json(nullptr); };
  return {
      {"configured", store::json_truthy(member("configured"))},
      {"domains", known_domains(member("domains"))},
      {"custom_terms", normalize_interest_terms(member("custom_terms"))},
      {"avoid_terms", normalize_interest_terms(member("avoid_terms"))},
      {"updated_at", member("updated_at")},
  };
}

FeedMap personalized_rss_feeds_for_profile(const nlohmann::json& profile) {
  FeedMap feeds;
  // The object test must come first, since value() throws on other JSON types.
  if (!profile.is_object() || !store::json_truthy(profile.value("configured", nlohmann::json(false)))) return feeds;
  auto list = [&](const char* key) {
    return profile.contains(key) ? strings_of(profile[key]) : std::vector<std::string>{};
  };
  std::string avoid_suffix;
  // Builds one suffix for all queries: the avoid terms 野球 and 経済 give "-野球 -経済".
  for (const std::string& term : list("avoid_terms")) {
    if (!avoid_suffix.empty()) avoid_suffix += ' ';
    avoid_suffix += "-" + term;
  }
  std::vector<std::string> queries;
  for (const std::string& term : list("custom_terms")) queries.push_back("\"" + term + "\"");
  for (const std::string& key : list("domains")) {
    if (const InterestDomain* domain = find_interest_domain(key)) queries.emplace_back(domain->query);
  }
  // Own terms were added before the domains, so the limit cuts domain queries first.
  if (queries.size() > MAX_INTEREST_PROFILE_TERMS) queries.resize(MAX_INTEREST_PROFILE_TERMS);
  for (const std::string& query : queries) {
    // Without avoid terms the joined text ends in a blank; stripping it keeps it out of the hash
    // and the address.
    const std::string effective(platform::strip(query + " " + avoid_suffix));
    // The hash covers the avoid terms too, so changing one of them renames every personal feed,
    // and the next save retires the old names.
    std::string name = std::string(INTEREST_FEED_PREFIX) + sha1_hex(effective).substr(0, 12);
    const bool known = std::any_of(feeds.begin(), feeds.end(), [&](const auto& feed) { return feed.first == name; });
    if (!known) feeds.emplace_back(std::move(name), google_news_rss(effective));
  }
  return feeds;
}

FeedMap personalized_rss_feeds(store::Db& db) { return personalized_rss_feeds_for_profile(load_interest_profile(db)); }

FeedMap enabled_default_rss_feeds(store::Db& db) {
  const std::set<std::string> disabled = disabled_external_sources(db);
  FeedMap feeds;
  auto add = [&](const FeedMap& more) {
    for (const auto& feed : more) {
      // The disabled set holds source names with the prefix, while feeds are named without it.
      if (disabled.count(std::string(RSS_SOURCE_PREFIX) + feed.first) == 0) feeds.push_back(feed);
    }
  };
  add(DEFAULT_RSS_FEEDS());
  add(personalized_rss_feeds(db));
  return feeds;
}

nlohmann::json save_interest_profile(store::Db& db, const nlohmann::json& domains, const nlohmann::json& custom_terms,
                                     const nlohmann::json& avoid_terms) {
  const std::vector<std::string> domain_keys = known_domains(domains);
  const std::vector<std::string> custom = normalize_interest_terms(custom_terms);
  const std::vector<std::string> avoid = normalize_interest_terms(avoid_terms);
  // Must be read before the setting is overwritten, because the old feed names exist only as a
  // result of the old profile.
  const FeedMap old_feeds = personalized_rss_feeds(db);
  const std::string now = store::now_iso();
  const nlohmann::json profile = {
      {"configured", true}, {"domains", domain_keys}, {"custom_terms", custom},
      {"avoid_terms", avoid}, {"updated_at", now},
  };
  const FeedMap new_feeds = personalized_rss_feeds_for_profile(profile);
  auto has_feed = [](const FeedMap& feeds, const std::string& name) {
    return std::any_of(feeds.begin(), feeds.end(), [&](const auto& feed) { return feed.first == name; });
  };
  for (const auto& [name, address] : old_feeds) {
    // A feed whose query did not change is in both lists and is not switched off.
    if (has_feed(new_feeds, name)) continue;
    const std::string source = std::string(RSS_SOURCE_PREFIX) + name;
    db.execute("UPDATE data_sources SET enabled = 0 WHERE name = ?", {source});
    // Resolving commits; the profile itself is only written at the end, so a
    // failure in between leaves the old profile with its feeds switched off.
    store::resolve_missing(db, "rss_feed:" + name, source, INTEREST_REMOVED_NOTE);
  }
  const std::set<std::string> disabled = disabled_external_sources(db);
  for (const auto& [name, address] : new_feeds) {
    const std::string source = std::string(RSS_SOURCE_PREFIX) + name;
    // A source found in the disabled set is left as it is, even when the new profile contains its
    // feed.
    if (disabled.count(source) == 0) db.execute("UPDATE data_sources SET enabled = 1 WHERE name = ?", {source});
  }
  // All profile terms go off first, and the upserts below switch the chosen ones on again. Terms
  // no longer chosen keep their rows, disabled; other kinds are untouched.
  db.execute("UPDATE watchlist_terms SET enabled = 0 WHERE kind IN (?, ?)", {kInterestKind, kAvoidKind});
  for (const std::string& key : domain_keys) {
    // The pointer needs no null check: known_domains kept only keys that find_interest_domain
    // knows.
    for (std::string_view term : find_interest_domain(key)->fit_terms) {
      upsert_watch_term(db, std::string(term), kInterestKind, 0.8, now);
    }
  }
  // Runs after the domain terms so that an own term wins: "Steam" from the games domain is written
  // with 0.8 and then raised to 1.0 when also entered by hand.
  for (const std::string& term : custom) upsert_watch_term(db, term, kInterestKind, 1.0, now);
  // Avoid terms have their own kind, so a term that is also an interest gets a second row and does
  // not overwrite the first.
  for (const std::string& term : avoid) upsert_watch_term(db, term, kAvoidKind, 1.0, now);
  store::set_setting(db, INTEREST_PROFILE_SETTING, store::json_dumps(profile));
  return profile;
}

}  // namespace corvane::signals
