#include "corvane/store/repairs.h"

#include <algorithm>
#include <string>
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

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The white-space characters of the trimming rule, for SQL's trim(X, Y), so a
// query can narrow the rows before the exact test runs on them.
const std::string& white_space_characters() {
  static const std::string chars = [] {
    std::string out;
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (platform::is_space(cp)) append_utf8(out, cp);
    }
    return out;
  }();
  return chars;
}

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

std::int64_t block_transcript_quality_retries(Db& db) {
  // json_set edits in place: the pipeline's other keys keep their order.
  return db.execute(
      "UPDATE short_candidates SET evidence_json = json_set(evidence_json, "
      "'$.speech_transcription_error.retryable', json('false'), "
      "'$.speech_transcription_error.retry_block_reason', ?1) "
      "WHERE json_valid(evidence_json) "
      "AND json_type(evidence_json, '$.speech_transcription_error') = 'object' "
      "AND json_type(evidence_json, '$.speech_transcription_error.error') = 'text' "
      "AND json_extract(evidence_json, '$.speech_transcription_error.error') LIKE ?2 "
      "AND json_type(evidence_json, '$.speech_transcription_error.retryable') IS NULL",
      {MANUAL_REVIEW_REQUIRED, std::string(TRANSCRIPT_QUALITY_FAILURE_PREFIX) + "%"});
}

std::int64_t backfill_proposal_experiment_focus(Db& db) {
  // The query passes on a superset of the proposals to repair: every text that SQLite
  // cannot read (our reader also takes NaN), every record whose focus SQLite reads as
  // missing or blank, and every record with a second "focus" key, where SQLite and
  // our reader (last key wins) could disagree. The exact test below decides.
  static const std::string sql = [] {
    const auto second_focus = [](const char* column) {
      return fmt::format("(instr({0}, '\"focus\"') > 0 AND instr(substr({0}, instr({0}, '\"focus\"') + 7), "
                         "'\"focus\"') > 0)",
                         column);
    };
    // The small experiment record is tested first: reading the large response text
    // of every proposal would cost more than all other repairs together.
    return fmt::format(
        "SELECT rowid, response_json, experiment_json FROM proposals "
        "WHERE experiment_json IS NOT NULL AND trim(experiment_json, ?1) <> '' "
        "AND (NOT json_valid(experiment_json) "
        "OR (json_type(experiment_json) = 'object' "
        "AND ((coalesce(json_type(experiment_json, '$.focus'), 'null') IN ('null', 'text') "
        "AND trim(coalesce(json_extract(experiment_json, '$.focus'), ''), ?1) = '') OR {}))) "
        "AND response_json IS NOT NULL AND trim(response_json, ?1) <> '' "
        "AND (NOT json_valid(response_json) "
        "OR (json_type(response_json) = 'object' "
        "AND ((json_type(response_json, '$.focus') = 'text' "
        "AND trim(json_extract(response_json, '$.focus'), ?1) <> '') OR {})))",
        second_focus("experiment_json"), second_focus("response_json"));
  }();
  std::vector<std::pair<std::int64_t, std::string>> changes;
  db.each(sql, {white_space_characters()}, [&](const Row& row) {
    const json response = json_loads(row[1].text_or_null());
    json experiment = json_loads(row[2].text_or_null());
    if (!response.is_object() || !experiment.is_object()) return;
    const auto focus = response.find("focus");
    // Only text counts as a focus; anything else is not copied.
    if (focus == response.end() || !focus->is_string()) return;
    const std::string_view trimmed = platform::strip(focus->get_ref<const std::string&>());
    if (trimmed.empty()) return;
    const auto present = experiment.find("focus");
    if (present != experiment.end() && !present->is_null()) {
      // A focus of another kind is kept as it is.
      if (!present->is_string() || !platform::strip(present->get_ref<const std::string&>()).empty()) return;
    }
    experiment["focus"] = std::string(trimmed);
    changes.emplace_back(row[0].as_int(), json_dumps(experiment));
  });
  for (const auto& [rowid, text] : changes) {
    db.execute("UPDATE proposals SET experiment_json = ? WHERE rowid = ?", {text, rowid});
  }
  return static_cast<std::int64_t>(changes.size());
}

std::int64_t lower_comment_viewer_items(Db& db) {
  return db.execute(
      "UPDATE missing_data SET priority = 'medium' WHERE status = 'open' AND priority = 'high' "
      "AND attempted_source = 'ombrel_comment_viewer' "
      "AND data_name IN ('ombrel_recent_chat', 'ombrel_channel_identity')");
}

std::int64_t quarantine_duplicate_outcomes(Db& db) {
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

std::int64_t quarantine_outcomes_before_stream_end(Db& db) {
  return db.execute(
      "UPDATE learning_notes SET scope = ?1, weight = 0 "
      "WHERE scope = ?2 AND weight > 0 AND source_outcome_id IN ("
      "SELECT o.id FROM outcomes o LEFT JOIN streams s ON s.id = o.stream_id "
      "WHERE o.stream_id IS NULL OR s.id IS NULL OR s.ended_at IS NULL OR julianday(s.ended_at) IS NULL "
      "OR julianday(s.ended_at) > julianday(?3) OR julianday(o.recorded_at) IS NULL "
      "OR julianday(o.recorded_at) < julianday(s.ended_at))",
      {SCOPE_QUARANTINED_BEFORE_STREAM_END, SCOPE_OUTCOME, now_iso()});
}

std::int64_t remove_invalid_backfill_outcomes(Db& db) {
  if (own_channel_ids(db).empty()) return 0;
  const std::string invalid =
      "SELECT id FROM outcomes WHERE proposal_id IS NULL AND source_type = ?1 AND (stream_id IS NULL OR "
      "stream_id NOT IN (SELECT stream_id FROM stream_sessions WHERE stream_id IS NOT NULL))";
  const std::int64_t count = db.query_value("SELECT count(*) FROM (" + invalid + ")", {AUTO_BACKFILL_SOURCE_TYPE}).as_int();
  if (count == 0) return 0;
  db.execute("DELETE FROM learning_notes WHERE source_outcome_id IN (" + invalid + ")", {AUTO_BACKFILL_SOURCE_TYPE});
  db.execute("DELETE FROM outcomes WHERE id IN (" + invalid + ")", {AUTO_BACKFILL_SOURCE_TYPE});
  return count;
}

}  // namespace corvane::store
