#include "corvane/store/repairs.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/unicode.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/schema.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::store {

namespace {

using nlohmann::json;

// A stored value as the text it compares as; absent counts as empty.
std::string text_of(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return {};
    case Value::Kind::Integer:
      return std::to_string(value.as_int());
    case Value::Kind::Real:
      return fmt::format("{}", value.as_double());
    case Value::Kind::Text:
      return value.as_text();
    case Value::Kind::Blob: {
      const Blob& bytes = value.as_blob();
      return std::string(bytes.begin(), bytes.end());
    }
  }
  return {};
}

// What a structural walk over a JSON text learns of its top-level "focus" member
// without parsing it: enough to rule a record out, never to rule it in.
enum class Focus {
  Unknown,  // not a plain object, an escaped key or value, or an unexpected byte
  Absent,
  Null,
  Blank,
  Text,   // a non-blank string without escapes
  Other,  // a number, boolean, object or array
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string that starts at `i` (its opening quote); npos when unterminated.
std::size_t skip_string(std::string_view text, std::size_t i, bool& escaped) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      escaped = true;
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Past the value that starts at `i`; npos when the text ends first.
std::size_t skip_value(std::string_view text, std::size_t i) {
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      bool escaped = false;
      i = skip_string(text, i, escaped);
      if (i == std::string_view::npos) return i;
      if (depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of the enclosing object
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || is_json_space(c))) {
      return i;
    }
    ++i;
  }
  return depth == 0 ? i : std::string_view::npos;
}

Focus probe_focus(std::string_view text) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && is_json_space(text[i])) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return Focus::Unknown;
  ++i;
  Focus found = Focus::Absent;  // a repeated key: the last one counts, as in our reader
  skip_space();
  if (i < text.size() && text[i] == '}') return found;
  while (true) {
    skip_space();
    if (i >= text.size() || text[i] != '"') return Focus::Unknown;
    bool key_escaped = false;
    const std::size_t key_end = skip_string(text, i, key_escaped);
    if (key_end == std::string_view::npos || key_escaped) return Focus::Unknown;
    const bool is_focus = text.substr(i + 1, key_end - i - 2) == "focus";
    i = key_end;
    skip_space();
    if (i >= text.size() || text[i] != ':') return Focus::Unknown;
    ++i;
    skip_space();
    if (i >= text.size()) return Focus::Unknown;
    const std::size_t start = i;
    const std::size_t end = skip_value(text, i);
    if (end == std::string_view::npos || end == start) return Focus::Unknown;
    if (is_focus) {
      const std::string_view value = text.substr(start, end - start);
      if (value.front() == '"') {
        bool escaped = false;
        skip_string(value, 0, escaped);
        if (escaped) return Focus::Unknown;
        found = platform::strip(value.substr(1, value.size() - 2)).empty() ? Focus::Blank : Focus::Text;
      } else {
        found = value == "null" ? Focus::Null : Focus::Other;
      }
    }
    i = end;
    skip_space();
    if (i >= text.size()) return Focus::Unknown;
    if (text[i] == '}') return found;
    if (text[i] != ',') return Focus::Unknown;
    ++i;
  }
}

// An experiment record with a focus of its own is never changed.
bool focus_may_be_missing(Focus focus) { return focus != Focus::Text && focus != Focus::Other; }
// Only a response with a non-blank text focus gives one.
bool focus_may_be_set(Focus focus) { return focus == Focus::Text || focus == Focus::Unknown; }

}  // namespace

std::int64_t outcome_calc_sample_count(std::optional<std::string_view> calc_json) {
  const json calc = json_loads(calc_json);
  if (!calc.is_object()) return 0;
  const json* value = nullptr;
  const auto evaluation = calc.find("evaluation");
  if (evaluation != calc.end() && evaluation->is_object()) {
    const auto count = evaluation->find("sample_count");
    if (count != evaluation->end() && !count->is_null()) value = &*count;
  }
  if (value == nullptr) {
    const auto baseline = calc.find("baseline");
    if (baseline != calc.end() && baseline->is_object()) {
      const auto count = baseline->find("sample_count");
      if (count != baseline->end()) value = &*count;
    }
  }
  if (value == nullptr) return 0;
  return std::max<long long>(0, safe_int(*value, 0).value_or(0));
}

std::int64_t normalize_external_item_published_at(Db& db) {
  // Every row this repair changes has no observation time, so on a current store
  // the expression index narrows the scan to those rows.
  const std::string sql = std::string("SELECT rowid, CAST(published_at AS TEXT) FROM external_items WHERE ") +
                          EXTERNAL_ITEM_OBSERVED_AT_SQL +
                          " IS NULL AND trim(coalesce(published_at, '')) <> ''"
                          R"( AND trim(coalesce(published_at, '')) NOT GLOB '????-??-??T??:??:??*')";
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> changes;
  db.each(sql, {}, [&](const Row& row) {
    changes.emplace_back(row[0].as_int(), to_utc_iso(row[1].text_or_null()));
  });
  for (const auto& [rowid, published_at] : changes) {
    db.execute("UPDATE external_items SET published_at = ? WHERE rowid = ?", {Value(published_at), rowid});
  }
  return static_cast<std::int64_t>(changes.size());
}

std::int64_t resolve_legacy_transcript_quality_item(Db& db) {
  return db.execute(
      "UPDATE missing_data SET status = 'resolved', failure_reason = ?, last_seen_at = ? "
      "WHERE data_name = ? AND attempted_source = ? AND status = 'open'",
      {SHORTS_TRANSCRIPT_QUALITY_RESOLUTION, now_iso(), SHORTS_TRANSCRIPT_QUALITY_ITEM, LOCAL_MEDIA_TOOL_SOURCE});
}

namespace {

// The candidates repair C changes, as a condition on short_candidates.
constexpr const char* kUnblockedQualityFailure =
    "json_valid(evidence_json) "
    "AND json_type(evidence_json, '$.speech_transcription_error') = 'object' "
    "AND json_type(evidence_json, '$.speech_transcription_error.error') = 'text' "
    "AND json_extract(evidence_json, '$.speech_transcription_error.error') LIKE ?2 "
    "AND json_type(evidence_json, '$.speech_transcription_error.retryable') IS NULL";

// The same test in the form the partial index of failed gates without a retry
// flag is made on (upkeep_indexes), which lets the repair read only those rows.
constexpr const char* kQualityFailureIndexed =
    " AND json_type(CASE WHEN json_valid(evidence_json) THEN evidence_json END,"
    " '$.speech_transcription_error.error') = 'text'"
    " AND json_type(CASE WHEN json_valid(evidence_json) THEN evidence_json END,"
    " '$.speech_transcription_error.retryable') IS NULL";

std::string quality_failure_pattern() { return std::string(TRANSCRIPT_QUALITY_FAILURE_PREFIX) + "%"; }

// json_set edits in place: other keys keep their order.
constexpr const char* kBlockRetrySet =
    "UPDATE short_candidates SET evidence_json = json_set(evidence_json, "
    "'$.speech_transcription_error.retryable', json('false'), "
    "'$.speech_transcription_error.retry_block_reason', ?1) WHERE ";

}  // namespace

std::int64_t block_transcript_quality_retries(Db& db) {
  // One pass of SQLite's JSON functions reads the evidence faster than copying it
  // out to test it here.
  return db.execute(std::string(kBlockRetrySet) + kUnblockedQualityFailure + kQualityFailureIndexed,
                    {MANUAL_REVIEW_REQUIRED, quality_failure_pattern()});
}

std::vector<std::int64_t> transcript_quality_retry_rows(Db& db) {
  std::vector<std::int64_t> rowids;
  db.each(std::string("SELECT rowid FROM short_candidates WHERE ") + kUnblockedQualityFailure + kQualityFailureIndexed,
          {MANUAL_REVIEW_REQUIRED, quality_failure_pattern()},
          [&](const Row& row) { rowids.push_back(row[0].as_int()); });
  return rowids;
}

std::int64_t block_transcript_quality_retries(Db& db, const std::vector<std::int64_t>& rowids) {
  if (rowids.empty()) return 0;
  nlohmann::json list = rowids;
  return db.execute(std::string(kBlockRetrySet) + "rowid IN (SELECT value FROM json_each(?3)) AND " +
                        kUnblockedQualityFailure,
                    {MANUAL_REVIEW_REQUIRED, quality_failure_pattern(), json_dumps(list)});
}

std::vector<std::pair<std::int64_t, std::string>> proposal_experiment_focus_changes(
    Db& db, std::optional<std::pair<std::int64_t, std::int64_t>> rowids, const std::vector<std::string>* ids) {
  // Reading every proposal's records with a JSON parser would cost more than all
  // other repairs together, so a structural probe rules out the proposals whose
  // experiment already has a focus, or whose response has none; the rest get the
  // exact test. The large response text is read only for the few that remain.
  std::vector<std::int64_t> candidates;
  std::string sql = "SELECT rowid, experiment_json FROM proposals WHERE experiment_json IS NOT NULL AND response_json IS NOT NULL";
  std::vector<Value> params;
  if (rowids) {
    sql += " AND rowid BETWEEN ? AND ?";
    params = {Value(rowids->first), Value(rowids->second)};
  }
  if (ids) {
    sql += " AND id IN (SELECT value FROM json_each(?))";
    params.emplace_back(json_dumps(json(*ids)));
  }
  db.each(sql, Params(params), [&](const Row& row) {
    if (!row[1].is_text() || !focus_may_be_missing(probe_focus(row[1].as_text()))) return;
    candidates.push_back(row[0].as_int());
  });
  std::vector<std::pair<std::int64_t, std::string>> changes;
  for (const std::int64_t rowid : candidates) {
    const auto row = db.query_one("SELECT response_json, experiment_json FROM proposals WHERE rowid = ?", {rowid});
    if (!row || !(*row)[0].is_text() || !focus_may_be_set(probe_focus((*row)[0].as_text()))) continue;
    const json response = json_loads((*row)[0].text_or_null());
    json experiment = json_loads((*row)[1].text_or_null());
    if (!response.is_object() || !experiment.is_object()) continue;
    const auto focus = response.find("focus");
    // Only text counts as a focus; anything else is not copied.
    if (focus == response.end() || !focus->is_string()) continue;
    const std::string_view trimmed = platform::strip(focus->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    const auto present = experiment.find("focus");
    if (present != experiment.end() && !present->is_null()) {
      // A focus of another kind is kept as it is.
      if (!present->is_string() || !platform::strip(present->get_ref<const std::string&>()).empty()) continue;
    }
    experiment["focus"] = std::string(trimmed);
    changes.emplace_back(rowid, json_dumps(experiment));
  }
  return changes;
}

std::int64_t backfill_proposal_experiment_focus(Db& db,
                                                const std::vector<std::pair<std::int64_t, std::string>>& changes) {
  for (const auto& [rowid, text] : changes) {
    db.execute("UPDATE proposals SET experiment_json = ? WHERE rowid = ?", {text, rowid});
  }
  return static_cast<std::int64_t>(changes.size());
}

std::int64_t backfill_proposal_experiment_focus(Db& db) {
  return backfill_proposal_experiment_focus(db, proposal_experiment_focus_changes(db));
}

std::int64_t lower_comment_viewer_items(Db& db) {
  return db.execute(
      "UPDATE missing_data SET priority = 'medium' WHERE status = 'open' AND priority = 'high' "
      "AND attempted_source = 'ombrel_comment_viewer' "
      "AND data_name IN ('ombrel_recent_chat', 'ombrel_channel_identity')");
}

std::int64_t quarantine_duplicate_outcomes(Db& db) {
  // Once the unique index exists no two outcomes can share a proposal and stream.
  if (db.query_value("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_outcomes_proposal_stream'"
                     " AND sql LIKE 'CREATE UNIQUE INDEX%'")
          .as_int() > 0) {
    return 0;
  }
  const auto pairs = db.query(
      "SELECT proposal_id, stream_id FROM outcomes WHERE proposal_id IS NOT NULL AND stream_id IS NOT NULL "
      "GROUP BY proposal_id, stream_id HAVING count(*) > 1");
  if (pairs.empty()) return 0;

  const std::string now = now_iso();
  struct Outcome {
    std::string id;
    Value proposal_id;
    bool conclusive = false;
    std::string recorded_at;
    std::optional<std::string> calc_json;
  };
  std::int64_t quarantined = 0;
  for (const Row& pair : pairs) {
    std::vector<Outcome> rows;
    db.each(
        "SELECT id, proposal_id, effect, effectiveness_score, recorded_at, calc_json FROM outcomes "
        "WHERE proposal_id = ? AND stream_id = ? ORDER BY rowid",
        {pair[0], pair[1]}, [&](const Row& row) {
          const auto effect = row["effect"].is_text() ? std::optional(row["effect"].as_text()) : std::nullopt;
          const bool conclusive_effect = effect == "neutral" || effect == "negative" || effect == "positive";
          const auto calc = row["calc_json"].is_text() ? std::optional(row["calc_json"].as_text()) : std::nullopt;
          rows.push_back({text_of(row["id"]), row["proposal_id"],
                          conclusive_effect && !row["effectiveness_score"].is_null() &&
                              outcome_calc_sample_count(calc) >= 3,
                          text_of(row["recorded_at"]), calc});
        });
    std::stable_sort(rows.begin(), rows.end(), [](const Outcome& a, const Outcome& b) {
      if (a.conclusive != b.conclusive) return a.conclusive;
      if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
      return a.id < b.id;
    });
    const std::string& canonical = rows.front().id;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const Outcome& row = rows[i];
      json detail = json::object();
      if (const auto parsed = row.calc_json ? try_json_loads(*row.calc_json) : std::nullopt) {
        if (parsed->is_object()) {
          detail = *parsed;
        } else {
          detail["legacy_calc_json"] = *row.calc_json;
        }
      }
      detail["duplicate_quarantine"] = {{"canonical_outcome_id", canonical},
                                        {"original_proposal_id", row.proposal_id.to_json()},
                                        {"quarantined_at", now}};
      db.execute("UPDATE outcomes SET proposal_id = NULL, calc_json = ? WHERE id = ?", {json_dumps(detail), row.id});
      const std::int64_t notes = db.execute(
          "UPDATE learning_notes SET scope = ?, weight = 0 WHERE source_outcome_id = ?",
          {SCOPE_QUARANTINED_DUPLICATE, row.id});
      if (notes == 0) {
        db.execute(
            "INSERT INTO learning_notes (id, note_date, scope, note, source_proposal_id, source_outcome_id, weight, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?)",
            {new_id(LEARNING_NOTE_ID_PREFIX), now.substr(0, 10), SCOPE_QUARANTINED_DUPLICATE,
             fmt::format("Duplicate outcome quarantined; canonical outcome is {}.", canonical), row.proposal_id,
             row.id, now});
      }
      ++quarantined;
    }
  }
  return quarantined;
}

std::int64_t quarantine_outcomes_before_stream_end(Db& db, const std::vector<std::string>* note_ids) {
  if (note_ids && note_ids->empty()) return 0;
  const std::string only = note_ids ? "id IN (SELECT value FROM json_each(?4)) AND " : "";
  return db.execute(
      "UPDATE learning_notes SET scope = ?1, weight = 0 "
      "WHERE " + only + "scope = ?2 AND weight > 0 AND source_outcome_id IN ("
      "SELECT o.id FROM outcomes o LEFT JOIN streams s ON s.id = o.stream_id "
      "WHERE o.stream_id IS NULL OR s.id IS NULL OR s.ended_at IS NULL OR julianday(s.ended_at) IS NULL "
      "OR julianday(s.ended_at) > julianday(?3) OR julianday(o.recorded_at) IS NULL "
      "OR julianday(o.recorded_at) < julianday(s.ended_at))",
      note_ids ? std::vector<Value>{SCOPE_QUARANTINED_BEFORE_STREAM_END, SCOPE_OUTCOME, now_iso(),
                                    json_dumps(json(*note_ids))}
               : std::vector<Value>{SCOPE_QUARANTINED_BEFORE_STREAM_END, SCOPE_OUTCOME, now_iso()});
}

std::int64_t remove_invalid_backfill_outcomes(Db& db) {
  if (own_channel_ids(db).empty()) return 0;
  const std::string invalid =
      "SELECT id FROM outcomes WHERE proposal_id IS NULL AND source_type = 'auto_backfill' AND (stream_id IS NULL OR "
      "stream_id NOT IN (SELECT stream_id FROM stream_sessions WHERE stream_id IS NOT NULL))";
  // The literal source type lets the partial index of backfill outcomes serve it.
  static_assert(AUTO_BACKFILL_SOURCE_TYPE == "auto_backfill");
  const std::int64_t count = db.query_value("SELECT count(*) FROM (" + invalid + ")").as_int();
  if (count == 0) return 0;
  db.execute("DELETE FROM learning_notes WHERE source_outcome_id IN (" + invalid + ")");
  db.execute("DELETE FROM outcomes WHERE id IN (" + invalid + ")");
  return count;
}

}  // namespace corvane::store
