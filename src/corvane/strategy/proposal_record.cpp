/*
 * Turns loosely typed JSON proposal records into database values and writes them to `proposals`
 * and `proposal_evidence`. proposal_row builds a map from column to value, and insert_proposal_row
 * binds that map in the order of the one column list that also produces the SQL, so a new column
 * has to be added to both the list and the map. Evidence goes through a filter that trims and
 * removes duplicates before it replaces the stored rows. The id look-up stands apart: neither
 * writer calls it, so evidence with unknown ids is stored unless the caller checks first.
 */
#include "corvane/strategy/proposal_record.h"

#include <set>
#include <utility>
#include <vector>

#include "corvane/platform/unicode.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"

namespace corvane::strategy {

using nlohmann::json;

namespace {

using store::json_member;

// A text column: texts as they are, null stays null, anything else in its JSON form.
json text_column(const json& value) {
  if (value.is_null() || value.is_string()) return value;
  return store::value_text(value);
}

// Nothing is parsed: a text such as "0.8" or a boolean becomes null, not a number.
json number_column(const json& value) {
  if (value.is_number()) return value;
  return nullptr;
}

// Anything but a map is stored as an empty object, so readers of the column can count on an
// object.
std::string map_text(const json& value) {
  return store::json_dumps(value.is_object() ? value : json::object());
}

// Null gives an empty text, so callers can reject missing and blank values with one test. A
// numeric id such as 42 is kept as text.
std::string trimmed_text(const json& value) {
  if (value.is_null()) return {};
  return std::string(platform::strip(store::value_text(value)));
}

// Columns in insert order.
constexpr std::array<std::string_view, 28> kRowColumns = {
    "id",
    "proposal_date",
    "target_stream_id",
    "experiment_bound_at",
    "experiment_binding_source",
    "kind",
    "title",
    "body",
    "expected_effect",
    "success_metric",
    "risk",
    "confidence",
    "market_score",
    "channel_fit_score",
    "freshness_score",
    "experiment_score",
    "final_score",
    "data_quality",
    "source_availability_json",
    "score_components_json",
    "experiment_json",
    "status",
    "ai_provider",
    "source_type",
    "source_name",
    "prompt_context_json",
    "response_json",
    "created_at",
};

// Built once, on first use. The marks are positional, so values must be bound in the order of
// kRowColumns. Only constant column names enter the SQL text.
const std::string& insert_sql() {
  static const std::string sql = [] {
    std::string columns;
    std::string marks;
    for (std::size_t i = 0; i < kRowColumns.size(); ++i) {
      if (i) {
        columns += ", ";
        marks += ", ";
      }
      columns += kRowColumns[i];
      marks += "?";
    }
    return "INSERT INTO proposals (" + columns + ") VALUES (" + marks + ")";
  }();
  return sql;
}

}  // namespace

json evidence_item(std::string_view type, std::string_view id, std::optional<std::string_view> note) {
  json item = json::object();
  item["type"] = std::string(type);
  item["id"] = std::string(id);
  item["note"] = note ? json(std::string(*note)) : json(nullptr);
  return item;
}

json run_of_show_step(std::string_view time, std::string_view action) {
  return json{{"time", std::string(time)}, {"action", std::string(action)}};
}

json provider_fallback_record(std::string_view attempted_provider, std::string_view reason, std::string_view status,
                              bool attempt_skipped) {
  json record = {{"attempted_provider", std::string(attempted_provider)},
                 {"reason", std::string(reason)},
                 {"status", std::string(status)}};
  if (attempt_skipped) record["attempt_skipped"] = true;
  return record;
}

bool evidence_id_exists(store::Db& db, std::string_view type, std::string_view id) {
  // Also keeps an empty id from matching a notification whose title or text is empty.
  if (id.empty()) return false;
  // Fixed statements per type: the type only chooses among them, never reaches SQL.
  const char* sql = nullptr;
  // EVIDENCE_TYPES is not consulted here, so a type added there needs its own branch to be found.
  if (type == "external_item") {
    sql = "SELECT 1 FROM external_items WHERE id = ?1 LIMIT 1";
  } else if (type == "trend_topic") {
    sql = "SELECT 1 FROM trend_topics WHERE id = ?1 LIMIT 1";
  } else if (type == "clip") {
    sql = "SELECT 1 FROM clips WHERE id = ?1 LIMIT 1";
  } else if (type == "stream") {
    sql = "SELECT 1 FROM streams WHERE id = ?1 LIMIT 1";
  } else if (type == "channel_snapshot") {
    sql = "SELECT 1 FROM channel_snapshots WHERE id = ?1 LIMIT 1";
  } else if (type == "notification") {
    sql = "SELECT 1 FROM notifications WHERE id = ?1 OR stream_title = ?1 OR notification_text = ?1 LIMIT 1";
  } else {
    return false;
  }
  return db.query_one(sql, {store::Value(id)}).has_value();
}

// Keys outside the list are dropped here, but proposal_row still keeps them in response_json,
// which holds the whole record.
json experiment_map(const json& record) {
  json map = json::object();
  for (std::string_view key : EXPERIMENT_MAP_KEYS) map[std::string(key)] = json_member(record, key);
  return map;
}

json proposal_evidence_rows(const json& evidence) {
  json rows = json::array();
  if (!evidence.is_array()) return rows;
  std::set<std::pair<std::string, std::string>> seen;
  for (const json& item : evidence) {
    if (!item.is_object()) continue;
    // Trimmed before the duplicate test, so "a1" and " a1 " count as the same id.
    std::string type = trimmed_text(json_member(item, "type"));
    std::string id = trimmed_text(json_member(item, "id"));
    if (type.empty() || id.empty()) continue;
    // The first note wins: (clip, a1, "x") followed by (clip, a1, "y") gives one row with "x". The
    // set takes copies, so both strings can still be moved into the row below.
    if (!seen.emplace(type, id).second) continue;
    const json& note = json_member(item, "note");
    rows.push_back({{"type", std::move(type)}, {"id", std::move(id)}, {"note", text_column(note)}});
  }
  return rows;
}

json proposal_row(const json& record, const ProposalRowContext& context) {
  const json& components = json_member(record, "score_components");
  json row = json::object();
  row["id"] = context.id ? *context.id : store::new_id(PROPOSAL_ID_PREFIX);
  row["proposal_date"] = context.proposal_date;
  row["target_stream_id"] = nullptr;
  row["experiment_bound_at"] = nullptr;
  row["experiment_binding_source"] = nullptr;
  // Kind and title always become texts, whereas the columns in the loop below may stay null.
  row["kind"] = store::value_text(json_member(record, "kind"));
  row["title"] = store::value_text(json_member(record, "title"));
  for (std::string_view key : {"body", "expected_effect", "success_metric", "risk", "data_quality"}) {
    row[std::string(key)] = text_column(json_member(record, key));
  }
  row["confidence"] = number_column(json_member(record, "confidence"));
  // Read from the score_components map, not from the top level of the record. The full map is
  // stored as well, so these columns repeat part of it.
  for (std::string_view key : PROPOSAL_SCORE_COLUMNS) {
    row[std::string(key)] = number_column(json_member(components, key));
  }
  row["source_availability_json"] = map_text(json_member(record, "source_availability"));
  row["score_components_json"] = map_text(components);
  row["experiment_json"] = store::json_dumps(experiment_map(record));
  row["status"] = std::string(PROPOSAL_STATUS_PENDING);
  row["ai_provider"] = context.generation_source;
  row["source_type"] = std::string(PROPOSAL_SOURCE_TYPE_AUTO);
  row["source_name"] = context.generation_source;
  row["prompt_context_json"] = context.prompt_context_json;
  row["response_json"] = store::json_dumps(record);
  row["created_at"] = context.created_at;
  return row;
}

void insert_proposal_row(store::Db& db, const json& row) {
  std::vector<store::Value> params;
  params.reserve(kRowColumns.size());
  for (std::string_view column : kRowColumns) {
    // Looked up by name, so a column the row lacks is bound as null and keys that are not columns
    // are ignored. Maps and lists are written as JSON text, since a column takes a single value.
    const json& value = json_member(row, column);
    params.emplace_back(value.is_structured() ? store::Value(store::json_dumps(value)) : store::Value(value));
  }
  db.execute(insert_sql(), store::Params(params));
}

void replace_proposal_evidence(store::Db& db, std::string_view proposal_id, const json& evidence) {
  // Deleting first removes items no longer in the list; an empty or non-list `evidence` therefore
  // leaves the proposal with none.
  db.execute("DELETE FROM proposal_evidence WHERE proposal_id = ?1", {store::Value(proposal_id)});
  for (const json& row : proposal_evidence_rows(evidence)) {
    db.execute(
        "INSERT OR IGNORE INTO proposal_evidence (proposal_id, evidence_type, evidence_id, note)"
        " VALUES (?1, ?2, ?3, ?4)",
        {store::Value(proposal_id), store::Value(row["type"].get<std::string>()),
         store::Value(row["id"].get<std::string>()), store::Value(row["note"])});
  }
}

}  // namespace corvane::strategy
