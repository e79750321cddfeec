#include "corvane/shorts/card_matching.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "corvane/platform/error.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/candidate_ranking.h"
#include "corvane/shorts/candidates.h"
#include "corvane/shorts/candidate_signals.h"
#include "corvane/shorts/review_score.h"
#include "corvane/shorts/transcript_alignment.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;
using store::json_member;
using store::Value;

constexpr int MIN_CARD_HISTORY_SAMPLES = 3;
constexpr const char* ADOPTION_SOURCE_TYPE = "selected_short_speech_match";

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }
std::string text_of(const Value& value) { return value.is_text() ? value.as_text() : std::string(); }
std::string trimmed(const json& value) { return std::string(platform::strip(text_of(value))); }

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw corvane::Error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

struct Card {
  std::string proposal_id;
  std::string key;
  std::int64_t order = 0;
  std::string topic;
  json card;
};

struct CandidateFacts {
  std::string id;
  std::string status;
  std::string video_id;
  json stream_id;
  double start = 0;
  double end = 0;
  json evidence;
  std::string text;                          // usable transcript text, else empty
  bool usable = false;
  std::optional<std::string> proposal_date;  // of the candidate's stream
};

std::optional<CandidateFacts> candidate_facts(store::Db& db, std::string_view candidate_id) {
  auto row = db.query_one(
      "SELECT c.id, c.status, c.twitch_video_id, c.stream_id, c.start_offset_seconds, c.end_offset_seconds,"
      " c.evidence_json, ss.session_date, s.started_at, v.created_at AS video_created_at"
      " FROM short_candidates c LEFT JOIN stream_sessions ss ON ss.stream_id = c.stream_id"
      " LEFT JOIN streams s ON s.id = c.stream_id LEFT JOIN twitch_videos v ON v.video_id = c.twitch_video_id"
      " WHERE c.id = ?",
      {std::string(candidate_id)});
  if (!row) return std::nullopt;
  CandidateFacts facts;
  facts.id = text_of((*row)["id"]);
  facts.status = text_of((*row)["status"]);
  facts.video_id = text_of((*row)["twitch_video_id"]);
  facts.stream_id = (*row)["stream_id"].to_json();
  facts.start = (*row)["start_offset_seconds"].as_double();
  facts.end = (*row)["end_offset_seconds"].as_double();
  facts.evidence = store::json_loads((*row)["evidence_json"].text_or_null(), json::object());
  const json& transcript = json_member(facts.evidence, "speech_transcript");
  if (json_member(transcript, "status") == "observed" &&
      json_member(json_member(transcript, "quality"), "acceptable") == true) {
    facts.usable = true;
    facts.text = platform::collapse_whitespace(text_of(json_member(transcript, "text")));
  }
  std::string date(platform::strip(text_of((*row)["session_date"])));
  if (date.empty()) date = store::local_date_key(text_of((*row)["started_at"])).value_or("");
  if (date.empty()) date = store::local_date_key(text_of((*row)["video_created_at"])).value_or("");
  if (!date.empty()) facts.proposal_date = date;
  return facts;
}

// The cards of the day's talk flows, newest proposal first; a card shared by
// several proposals counts once, under the newest.
std::vector<Card> day_cards(store::Db& db, const std::string& proposal_date) {
  std::vector<Card> cards;
  std::set<std::string> seen;
  for (const auto& row : db.query(
           "SELECT id, experiment_json FROM proposals WHERE proposal_date = ? ORDER BY created_at DESC, id DESC",
           {proposal_date})) {
    const json plan = store::json_loads(row["experiment_json"].text_or_null());
    if (!plan.is_object() || json_member(plan, "role") != "daily_talk_flow") continue;
    const json& flow = json_member(plan, "talk_flow");
    if (!flow.is_array()) continue;
    for (std::size_t i = 0; i < flow.size(); ++i) {
      const json& card = flow[i];
      if (!card.is_object()) continue;
      std::string topic = trimmed(json_member(card, "topic"));
      if (topic.empty()) continue;
      std::string key = conversation_card_key(card);
      if (!seen.insert(key).second) continue;
      const auto order = store::safe_int(json_member(card, "order"));
      cards.push_back({text_of(row["id"]), std::move(key), order.value_or(static_cast<std::int64_t>(i) + 1),
                       std::move(topic), card});
    }
  }
  return cards;
}

std::size_t longest_term(const json& terms) {
  std::size_t longest = 0;
  for (const auto& term : terms) longest = std::max(longest, platform::code_point_length(text_of(term)));
  return longest;
}

json not_applicable_history() {
  return {{"status", "not_applicable"}, {"score", nullptr}, {"sample_size", 0}};
}

json adoption_record(const store::Row& row) {
  json item = row.to_json();
  json terms = store::json_loads(text_of(item["matched_terms_json"]), json::array());
  item.erase("matched_terms_json");
  item["matched_terms"] = terms.is_array() ? terms : json::array();
  item["vod_timestamp_url"] = vod_timestamp_url(item["vod_url"], item["start_offset_seconds"]);
  return item;
}

constexpr const char* ADOPTION_COLUMNS =
    "SELECT a.id, a.proposal_id, a.card_key, a.card_order, a.card_topic, a.short_candidate_id, a.stream_id,"
    " a.twitch_video_id, a.start_offset_seconds, a.end_offset_seconds, a.match_score, a.matched_terms_json,"
    " a.adopted_at, a.source_type, v.url AS vod_url"
    " FROM conversation_card_adoptions a LEFT JOIN twitch_videos v ON v.video_id = a.twitch_video_id";

}  // namespace

std::string conversation_card_key(const json& card) {
  std::string evidence_id = trimmed(json_member(card, "evidence_id"));
  if (!evidence_id.empty()) return evidence_id;
  std::string basis = trimmed(json_member(card, "source_url"));
  basis += '\n';
  basis += trimmed(json_member(card, "source_title"));
  basis += '\n';
  basis += trimmed(json_member(card, "topic"));
  std::string key = "card_";
  key += sha256_hex(basis).substr(0, 24);
  return key;
}

json conversation_card_transcript_match(std::string_view transcript_text, const json& card) {
  std::string reference;
  for (const char* field : {"topic", "source_title", "summary"}) {
    std::string part = trimmed(json_member(card, field));
    if (part.empty()) continue;
    if (!reference.empty()) reference += ' ';
    reference += part;
  }
  const json alignment = transcript_chat_alignment(transcript_text, reference);
  json terms = json::array();
  std::size_t total = 0;
  const json& shared = json_member(alignment, "shared_terms");
  if (shared.is_array()) {
    for (const auto& term : shared) {
      const std::size_t length = platform::code_point_length(text_of(term));
      if (length < 4) continue;
      terms.push_back(term);
      total += length;
    }
  }
  const bool matched =
      json_member(alignment, "status") == "supported" && (longest_term(terms) >= 8 || terms.size() >= 2);
  const json& score = json_member(alignment, "score");
  const double alignment_score = score.is_number() ? score.get<double>() : 0.0;
  const double strength = std::min(1.0, static_cast<double>(total) / 32.0);
  return {{"matched", matched},
          {"match_score", store::round_to(std::min(1.0, 0.6 * alignment_score + 0.4 * strength), 3)},
          {"matched_terms", terms}};
}

json update_candidate_conversation_card_match(store::Db& db, std::string_view candidate_id) {
  auto facts = candidate_facts(db, candidate_id);
  if (!facts) return {{"status", "missing_candidate"}, {"match_score", nullptr}};
  json match = {{"status", "not_supported"}, {"match_score", nullptr}};
  if (!facts->usable) {
    match = {{"status", "unobserved"}, {"match_score", nullptr}};
  } else if (!facts->text.empty() && facts->proposal_date) {
    double best = -1;
    for (const auto& card : day_cards(db, *facts->proposal_date)) {
      json result = conversation_card_transcript_match(facts->text, card.card);
      if (result["matched"] != true) continue;
      const double score = result["match_score"].get<double>();
      if (score <= best) continue;
      best = score;
      match = {{"status", "supported"},     {"proposal_id", card.proposal_id}, {"card_key", card.key},
               {"card_topic", card.topic},  {"matched", true},                 {"match_score", score},
               {"matched_terms", result["matched_terms"]}};
    }
  }
  json history = match["status"] == "supported"
                     ? conversation_card_short_outcome_history(db, match["card_key"].get<std::string>())
                     : not_applicable_history();
  set_candidate_evidence_keys(db, facts->id,
                              {{"conversation_card_match", match}, {"conversation_card_outcome_history", history}});
  return match;
}

std::vector<json> record_selected_short_conversation_card_adoptions(store::Db& db, std::string_view candidate_id) {
  auto facts = candidate_facts(db, candidate_id);
  if (!facts || (facts->status != "selected" && facts->status != "rendered" && facts->status != "published")) {
    return {};
  }
  if (!facts->usable || facts->text.empty() || !facts->proposal_date) {
    return conversation_card_adoptions_for_candidate(db, candidate_id);
  }
  const Card* best = nullptr;
  json best_result;
  const auto cards = day_cards(db, *facts->proposal_date);
  for (const auto& card : cards) {
    json result = conversation_card_transcript_match(facts->text, card.card);
    if (result["matched"] != true) continue;
    bool better = !best;
    if (best) {
      const double score = result["match_score"].get<double>(), best_score = best_result["match_score"].get<double>();
      const std::size_t longest = longest_term(result["matched_terms"]), best_longest = longest_term(best_result["matched_terms"]);
      if (score != best_score) {
        better = score > best_score;
      } else if (longest != best_longest) {
        better = longest > best_longest;
      } else {
        better = result["matched_terms"].size() > best_result["matched_terms"].size();
      }
    }
    if (better) {
      best = &card;
      best_result = std::move(result);
    }
  }
  if (best) {
    db.execute(
        "INSERT INTO conversation_card_adoptions (id, proposal_id, card_key, card_order, card_topic,"
        " short_candidate_id, stream_id, twitch_video_id, start_offset_seconds, end_offset_seconds, match_score,"
        " matched_terms_json, adopted_at, source_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT (proposal_id, card_key, short_candidate_id) DO UPDATE SET card_order = excluded.card_order,"
        " card_topic = excluded.card_topic, stream_id = excluded.stream_id,"
        " twitch_video_id = excluded.twitch_video_id, start_offset_seconds = excluded.start_offset_seconds,"
        " end_offset_seconds = excluded.end_offset_seconds, match_score = excluded.match_score,"
        " matched_terms_json = excluded.matched_terms_json, source_type = excluded.source_type",
        {store::new_id("cardadoption"), best->proposal_id, best->key, best->order, best->topic, facts->id,
         Value(facts->stream_id), facts->video_id, facts->start, facts->end,
         best_result["match_score"].get<double>(), store::json_dumps(best_result["matched_terms"]),
         store::now_iso(), ADOPTION_SOURCE_TYPE});
  }
  return conversation_card_adoptions_for_candidate(db, candidate_id);
}

json conversation_card_short_outcome_history(store::Db& db, std::string_view card_key) {
  std::set<std::string> adopters;
  for (const auto& row : db.query("SELECT DISTINCT short_candidate_id FROM conversation_card_adoptions WHERE card_key = ?",
                                  {std::string(card_key)})) {
    adopters.insert(text_of(row[0]));
  }
  std::map<std::string, std::vector<double>> rates;
  if (!adopters.empty()) {
    for (const auto& sample : published_short_samples(db)) {
      if (adopters.count(sample.candidate_id)) rates[sample.candidate_id].push_back(sample.rate);
    }
  }
  std::vector<double> per_candidate;
  for (auto& [id, values] : rates) per_candidate.push_back(median_of(values));
  json record = {{"sample_size", per_candidate.size()},
                 {"minimum_sample_size", MIN_CARD_HISTORY_SAMPLES},
                 {"metric", "views_per_hour_after_6h"}};
  if (per_candidate.size() < MIN_CARD_HISTORY_SAMPLES) {
    record["status"] = "insufficient_data";
    record["score"] = nullptr;
    return record;
  }
  const double card_median = median_of(per_candidate);
  const json channel = short_outcome_history(db, "", "");
  const double channel_median = json_member(channel, "status") == "available" && channel["channel_median"].is_number()
                                    ? channel["channel_median"].get<double>()
                                    : card_median;
  record["status"] = "available";
  record["score"] = store::round_to(
      clamp(0.5 + 0.2 * std::log2((card_median + 1.0) / (channel_median + 1.0)), 0.0, 1.0), 4);
  record["cohort_median"] = store::round_to(card_median, 3);
  record["channel_median"] = store::round_to(channel_median, 3);
  return record;
}

std::vector<json> conversation_card_adoptions_for_candidate(store::Db& db, std::string_view candidate_id) {
  std::vector<json> out;
  std::string sql = ADOPTION_COLUMNS;
  sql += " WHERE a.short_candidate_id = ? ORDER BY a.adopted_at DESC, a.id DESC";
  for (const auto& row : db.query(sql, {std::string(candidate_id)})) out.push_back(adoption_record(row));
  return out;
}

std::map<CardAdoptionKey, json> conversation_card_adoptions_for_proposals(store::Db& db,
                                                                         const std::vector<std::string>& proposal_ids) {
  std::map<CardAdoptionKey, json> out;
  std::vector<Value> params;
  std::set<std::string> seen;
  std::string placeholders;
  for (const auto& id : proposal_ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    if (!placeholders.empty()) placeholders += ", ";
    placeholders += "?";
    params.emplace_back(id);
  }
  if (params.empty()) return out;
  std::string sql = ADOPTION_COLUMNS;
  sql += " WHERE a.proposal_id IN (";
  sql += placeholders;
  sql += ") ORDER BY a.adopted_at DESC, a.id DESC";
  for (const auto& row : db.query(sql, store::Params(params))) {
    CardAdoptionKey key{text_of(row["proposal_id"]), text_of(row["card_key"])};
    if (!out.count(key)) out.emplace(std::move(key), adoption_record(row));
  }
  return out;
}

json reconcile_selected_short_conversation_card_adoptions(store::Db& db, int limit) {
  const int bounded = std::clamp(limit, 1, 500);
  std::vector<std::string> ids;
  for (const auto& row : db.query(
           "SELECT id FROM short_candidates WHERE status IN ('selected', 'rendered', 'published')"
           " AND CASE WHEN json_valid(evidence_json) THEN"
           " json_extract(evidence_json, '$.speech_transcript.status') = 'observed'"
           " AND json_type(evidence_json, '$.speech_transcript.quality.acceptable') = 'true' ELSE 0 END"
           " ORDER BY updated_at DESC, id DESC LIMIT ?",
           {static_cast<std::int64_t>(bounded)})) {
    ids.push_back(text_of(row["id"]));
  }
  const auto count = [&db] { return db.query_value("SELECT COUNT(*) FROM conversation_card_adoptions").as_int(); };
  const std::int64_t before = count();
  for (const auto& id : ids) record_selected_short_conversation_card_adoptions(db, id);
  db.commit();
  const std::int64_t after = count();
  return {{"checked", ids.size()}, {"new_adoptions", std::max<std::int64_t>(0, after - before)}};
}

}  // namespace corvane::shorts
