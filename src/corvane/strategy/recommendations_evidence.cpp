// A proposal's evidence: its references, their freshness and their look-up.
#include <set>
#include <utility>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/recommendations.h"
#include "corvane/strategy/recommendations_detail.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;
using namespace recommendations_detail;

namespace {

// Builds the one shape the other functions read: type and id as texts, the note as text or null.
// Later code takes both fields as strings without a check, so a caller has to pass texts.
json reference(std::string type, std::string id, const json& note) {
  json text_note = note.is_null() ? json(nullptr) : json(store::value_text(note));
  return {{"evidence_type", std::move(type)}, {"evidence_id", std::move(id)}, {"note", std::move(text_note)}};
}

// Appends the map items of a JSON `evidence` list, first of each (type, id) kept.
void add_json_references(json& out, std::set<std::pair<std::string, std::string>>& seen, const json& map) {
  // An absent key counts as null, which is no array, so a map without evidence adds nothing.
  const json& list = json_member(map, "evidence");
  if (!list.is_array()) return;
  for (const json& item : list) {
    if (!item.is_object()) continue;
    std::string type = trimmed_text(json_member(item, "type"));
    std::string id = trimmed_text(json_member(item, "id"));
    // Blank parts are tested before the insert, so they never reach the set. The insert copies
    // type and id, which leaves both usable for the moves below.
    if (type.empty() || id.empty() || !seen.emplace(type, id).second) continue;
    out.push_back(reference(std::move(type), std::move(id), json_member(item, "note")));
  }
}

// Joins stored rows, response items and experiment items under one set of seen pairs, in that
// order, so the earliest source decides the note. With a stored row (clip, c1, "a") and a response
// item of type clip, id c1 and note "b", one reference with note "a" comes out.
json references_of(store::Db* db, const ProposalMaps& maps) {
  json out = json::array();
  std::set<std::pair<std::string, std::string>> seen;
  const std::string id = trimmed_text(json_member(maps.proposal, "id"));
  // Without a connection or a proposal id, the two JSON lists are the sole sources; an in-memory
  // proposal is read this way.
  if (db && !id.empty()) {
    for (const store::Row& row : db->query(
             "SELECT evidence_type, evidence_id, note FROM proposal_evidence WHERE proposal_id = ?1"
             " ORDER BY evidence_type, evidence_id",
             {id})) {
      std::string type = trimmed_text(row[0].to_json());
      std::string evidence_id = trimmed_text(row[1].to_json());
      if (type.empty() || evidence_id.empty() || !seen.emplace(type, evidence_id).second) continue;
      out.push_back(reference(std::move(type), std::move(evidence_id), row[2].to_json()));
    }
  }
  add_json_references(out, seen, maps.response);
  add_json_references(out, seen, maps.experiment);
  return out;
}

// A text column's value when it is a non-empty text, else null (the `or` of stored texts).
json non_empty(const Value& value) {
  if (value.is_text() && !value.as_text().empty()) return value.as_text();
  return nullptr;
}

// The column order is the preference: the first one holding non-empty text wins, and null means
// that none did.
json first_non_empty(const store::Row& row, std::initializer_list<const char*> columns) {
  for (const char* column : columns) {
    json value = non_empty(row[column]);
    if (!value.is_null()) return value;
  }
  return nullptr;
}

// The second spelling is read when the first is absent or null, not when it is blank:
// {"evidence_type": "", "type": "clip"} gives the empty text.
std::string reference_text(const json& reference, std::string_view key, std::string_view other_key) {
  const json& value = json_member(reference, key);
  return trimmed_text(value.is_null() ? json_member(reference, other_key) : value);
}

}  // namespace

json proposal_evidence_references(store::Db* db, const json& proposal) {
  return references_of(db, ProposalMaps(proposal));
}

bool is_fresh_clip_evidence(store::Db& db, std::string_view clip_id, double max_age_days) {
  // A clip that is not stored is not fresh, so a reference to a missing row fails just like an old
  // one.
  const auto row = db.query_one("SELECT created_at FROM clips WHERE id = ?1", {clip_id});
  return row && store::is_recent_timestamp((*row)[0].to_json(), max_age_days);
}

bool is_fresh_trend_topic_evidence(store::Db& db, std::string_view topic_id, double max_age_days) {
  // Age counts from the last sighting, so a topic first seen long ago stays fresh while it keeps
  // being seen.
  const auto row = db.query_one("SELECT last_seen_at FROM trend_topics WHERE id = ?1", {topic_id});
  return row && store::is_recent_timestamp((*row)[0].to_json(), max_age_days);
}

bool is_fresh_external_item_evidence(store::Db& db, std::string_view item_id) {
  const auto row = db.query_one("SELECT published_at, fetched_at FROM external_items WHERE id = ?1", {item_id});
  if (!row) return false;
  // The fetch time stands in when the publication time gives no UTC time. A readable publication
  // time decides alone: an item published three days ago and fetched an hour ago is not fresh.
  std::optional<std::string> observed = store::to_utc_iso((*row)[0].text_or_null());
  if (!observed) observed = store::to_utc_iso((*row)[1].text_or_null());
  return observed && store::is_recent_timestamp(*observed, store::DAILY_EVIDENCE_MAX_AGE_DAYS);
}

std::vector<std::string> clip_evidence_ids(const json& proposal) {
  std::vector<std::string> ids;
  // The null connection keeps stored evidence rows out, so the ids come from the proposal's own
  // JSON lists.
  for (const json& ref : references_of(nullptr, ProposalMaps(proposal))) {
    if (ref["evidence_type"] == "clip") ids.push_back(ref["evidence_id"].get<std::string>());
  }
  return ids;
}

// One fresh clip is enough here, while daily_fresh in the queue wants each cited clip fresh. A
// proposal citing one clip from an hour ago and one from last month is not stale by this test
// under a one-day limit, yet fails the other.
bool is_stale_clip_proposal(store::Db& db, const json& proposal, double max_age_days) {
  bool cites_clip = false;
  for (const json& ref : proposal_evidence_references(&db, proposal)) {
    if (ref["evidence_type"] != "clip") continue;
    cites_clip = true;
    const auto row = db.query_one("SELECT created_at FROM clips WHERE id = ?1",
                                  {ref["evidence_id"].get_ref<const std::string&>()});
    if (row && store::is_recent_timestamp((*row)[0].to_json(), max_age_days)) return false;
  }
  // Reached without a fresh clip, so the answer is whether a clip was cited at all.
  return cites_clip;
}

// Starts from an invalid detail labelled with the cited id and marks it valid once the row is
// found; the early returns hand back that starting state. `valid` therefore says that the cited
// row exists and nothing about its age.
json describe_evidence(store::Db& db, const json& ref) {
  const std::string type = reference_text(ref, "evidence_type", "type");
  const std::string id = reference_text(ref, "evidence_id", "id");
  const json& stored_note = json_member(ref, "note");
  json detail = {{"type", type},        {"id", id},           {"note", stored_note}, {"label", id},
                 {"url", nullptr},      {"observed_at", nullptr}, {"valid", false}};
  if (type.empty() || id.empty()) return detail;

  // Fixed statements per type: the type only chooses among them, never reaches SQL.
  if (type == "external_item") {
    const auto row = db.query_one(
        "SELECT title, url, source_name, published_at, fetched_at FROM external_items WHERE id = ?1", {id});
    if (!row) return detail;
    detail["label"] = (*row)["title"].to_json();
    detail["url"] = (*row)["url"].to_json();
    detail["source"] = (*row)["source_name"].to_json();
    detail["observed_at"] = first_non_empty(*row, {"published_at", "fetched_at"});
  } else if (type == "trend_topic") {
    const auto row = db.query_one(
        "SELECT topic_name, category, last_seen_at, source_count, experiment_score, freshness_score, market_score"
        " FROM trend_topics WHERE id = ?1",
        {id});
    if (!row) return detail;
    detail["label"] = (*row)["topic_name"].to_json();
    detail["source"] = (*row)["category"].to_json();
    detail["observed_at"] = (*row)["last_seen_at"].to_json();
    for (const char* extra : {"source_count", "experiment_score", "freshness_score", "market_score"}) {
      detail[extra] = (*row)[extra].to_json();
    }
  } else if (type == "clip") {
    const auto row =
        db.query_one("SELECT title, url, creator_name, created_at, view_count FROM clips WHERE id = ?1", {id});
    if (!row) return detail;
    detail["label"] = (*row)["title"].to_json();
    detail["url"] = (*row)["url"].to_json();
    detail["source"] = (*row)["creator_name"].to_json();
    detail["observed_at"] = (*row)["created_at"].to_json();
    detail["view_count"] = (*row)["view_count"].to_json();
  } else if (type == "stream") {
    const auto row = db.query_one("SELECT title, category, started_at FROM streams WHERE id = ?1", {id});
    if (!row) return detail;
    detail["label"] = (*row)["title"].to_json();
    detail["source"] = (*row)["category"].to_json();
    detail["observed_at"] = (*row)["started_at"].to_json();
  } else if (type == "channel_snapshot") {
    const auto row =
        db.query_one("SELECT title, category, captured_at FROM channel_snapshots WHERE id = ?1", {id});
    if (!row) return detail;
    // A snapshot with neither title nor category text keeps the cited id as its label.
    json label = first_non_empty(*row, {"title", "category"});
    detail["label"] = label.is_null() ? json(id) : label;
    detail["source"] = (*row)["category"].to_json();
    detail["observed_at"] = (*row)["captured_at"].to_json();
  } else if (type == "notification") {
    // A notification may be cited by its id, its stream title or its text, so one bound value is
    // compared with three columns. The detail keeps the cited value as `id`, which may differ from
    // the row's own.
    const auto row = db.query_one(
        "SELECT id, notification_text, stream_title, stream_started_at, sent_at, captured_at FROM notifications"
        " WHERE id = ?1 OR stream_title = ?1 OR notification_text = ?1 LIMIT 1",
        {id});
    if (!row) return detail;
    detail["label"] = first_non_empty(*row, {"stream_title", "notification_text", "id"});
    detail["source"] = "creator_dashboard";
    detail["observed_at"] = first_non_empty(*row, {"stream_started_at", "sent_at", "captured_at"});
  } else {
    // An unknown type stays invalid, so with_evidence_details drops it.
    return detail;
  }
  detail["valid"] = true;
  return detail;
}

json proposal_evidence_details(store::Db& db, std::string_view proposal_id) {
  json details = json::array();
  for (const store::Row& row : db.query(
           "SELECT evidence_type, evidence_id, note FROM proposal_evidence WHERE proposal_id = ?1"
           " ORDER BY evidence_type, evidence_id",
           {proposal_id})) {
    // The row carries the `evidence_type` spelling and the JSON items further down the `type`
    // spelling; describe_evidence reads both.
    details.push_back(describe_evidence(db, row.to_json()));
  }
  // One stored row is enough to skip the JSON list, even an invalid one: a single row citing a
  // deleted clip gives one invalid detail and no fallback.
  if (!details.empty()) return details;
  const Value response = db.query_value("SELECT response_json FROM proposals WHERE id = ?1", {proposal_id});
  const json response_map = store::json_object(response.to_json());
  const json& list = json_member(response_map, "evidence");
  if (!list.is_array()) return details;
  for (const json& item : list) {
    if (item.is_object()) details.push_back(describe_evidence(db, item));
  }
  return details;
}

// Looks evidence up by the stored proposal id, not in the proposal passed in. When nothing cited
// can be found, an AI-made title is dropped, while a strategy is kept with an empty `evidence`
// list.
json with_evidence_details(store::Db& db, const json& proposals) {
  json kept = json::array();
  if (!proposals.is_array()) return kept;
  for (const json& proposal : proposals) {
    json valid = json::array();
    for (json& detail : proposal_evidence_details(db, store::value_text(json_member(proposal, "id")))) {
      if (detail["valid"] == true) valid.push_back(std::move(detail));
    }
    const std::string kind = platform::lower(store::value_text(json_member(proposal, "kind")));
    // A proposal that names no provider is not rule-made, so it must show evidence as an AI-made
    // one does.
    const bool rule_made = json_member(proposal, "ai_provider") == "rules";
    if (!rule_made && (kind == "title" || kind == "topic") && valid.empty()) continue;
    json copy = proposal;
    copy["evidence"] = std::move(valid);
    kept.push_back(std::move(copy));
  }
  return kept;
}

}  // namespace corvane::strategy
