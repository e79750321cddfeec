// Raw storage of EventSub messages, applying them, and re-applying stored events.
#include "corvane/twitch/eventsub_store.h"

#include <algorithm>

#include "corvane/platform/unicode.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/eventsub_fields.h"

namespace corvane::twitch {

using namespace eventsub_fields;
using nlohmann::json;
using store::Db;
using store::Value;

namespace {

// A lock held by another connection: the raw rows stay "pending" for a later try.
bool is_busy_failure(const std::exception& error) {
  // Only a StoreError can count as busy, so another exception whose text happens to hold the same
  // words is treated as a real failure of the event.
  if (dynamic_cast<const store::StoreError*>(&error) == nullptr) return false;
  const std::string text = platform::lower(error.what());
  return text.find("database is locked") != std::string::npos ||
         text.find("database table is locked") != std::string::npos;
}

// A missing key and a value that is not a string both read as an empty string, so callers need a
// single test for "not given".
std::string result_text(const json& result, std::string_view key) {
  const json* value = member(result, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The three columns a projection writes back. An absent error replaces whatever text an earlier
// try left, while an absent stream id leaves the row's link alone.
struct RowMark {
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> stream_id;
};

// What a projection result means for its event row.
RowMark mark_for(const json& result) {
  const std::string status = result_text(result, "status");
  RowMark mark;
  // "already_applied" is a result status only, so the row gets plain "applied".
  if (status == PROJECTION_APPLIED || status == RESULT_ALREADY_APPLIED) {
    mark.status = PROJECTION_APPLIED;
  } else if (status == PROJECTION_ERROR) {
    mark.status = PROJECTION_ERROR;
    mark.error = cut_error_text(result_text(result, "reason"));
  } else {
    // Every other status, "ambiguous" included, ends as "skipped", which makes the row eligible
    // for a later pass with `retry_skipped`. The error column then holds the reason, or a fixed
    // text when the result gives none.
    mark.status = PROJECTION_SKIPPED;
    std::string reason = result_text(result, "reason");
    mark.error = cut_error_text(reason.empty() ? "projection skipped" : reason);
  }
  std::string stream_id = result_text(result, "stream_id");
  // An empty id must stay absent: COALESCE would accept an empty string as a link and keep it from
  // then on.
  if (!stream_id.empty()) mark.stream_id = std::move(stream_id);
  return mark;
}

// COALESCE keeps the first link: a row tied to stream A and marked again with stream B stays with
// A.
void mark_event(Db& db, std::string_view subscription_type, std::string_view event_id, const RowMark& mark) {
  db.execute(
      "UPDATE eventsub_events SET projection_status = ?, projected_at = ?, projection_error = ?, "
      "stream_id = COALESCE(stream_id, ?) WHERE subscription_type = ? AND event_id = ?",
      {mark.status, store::now_iso(), Value(mark.error), Value(mark.stream_id), subscription_type, event_id});
}

// The same update by row id, for stored rows whose payload may not parse and so cannot yield a
// subscription type and event id.
void mark_event_row(Db& db, std::string_view row_id, const RowMark& mark) {
  db.execute(
      "UPDATE eventsub_events SET projection_status = ?, projected_at = ?, projection_error = ?, "
      "stream_id = COALESCE(stream_id, ?) WHERE id = ?",
      {mark.status, store::now_iso(), Value(mark.error), Value(mark.stream_id), row_id});
}

RowMark error_mark(std::string_view text) { return RowMark{std::string(PROJECTION_ERROR), cut_error_text(text), {}}; }

// Judges by type alone, so a skipped or failed result of a non-chat message asks for a rebuild as
// well.
bool rebuilds_sessions(const json& result) {
  return result_text(result, "type") != SUBSCRIPTION_CHAT_MESSAGE;
}

bool is_revocation(const json& message) {
  const json* metadata = member(message, "metadata");
  const json* type = metadata ? member(*metadata, "message_type") : nullptr;
  return type && type->is_string() && *type == "revocation";
}

// The conflict rule on event_id makes a repeated revocation a no-op that returns 0. The
// subscription's id and status are stored as null when the payload lacks them or holds something
// other than text.
int store_revocation(Db& db, const json& message, std::string_view source_name) {
  const json* payload = member(message, "payload");
  const json* subscription = payload ? member(*payload, "subscription") : nullptr;
  const auto text_of = [&](const char* key) -> Value {
    const json* value = subscription ? member(*subscription, key) : nullptr;
    return value && value->is_string() ? Value(value->get<std::string>()) : Value();
  };
  const auto changed = db.execute(
      "INSERT INTO eventsub_revocations (id, subscription_type, subscription_id, event_id, reason, payload_json, "
      "source_name, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (event_id) DO NOTHING",
      {store::new_id("rev"), eventsub_subscription_type(message), text_of("id"), eventsub_event_id(message),
       text_of("status"), store::json_dumps(message), source_name, store::now_iso()});
  return changed > 0 ? 1 : 0;
}

// Built from the message alone, so the result is the same whether the revocation was new, repeated
// or not stored at all.
json revocation_result(const json& message) {
  return json{{"type", eventsub_subscription_type(message)},
              {"status", RESULT_REVOCATION},
              {"event_id", eventsub_event_id(message)}};
}

}  // namespace

int store_eventsub_message(Db& db, const json& message, std::string_view source_name) {
  if (is_revocation(message)) return store_revocation(db, message, source_name);
  // One reading of the clock serves as received_at and as the fallback event time, so a message
  // without a time of its own gets two equal values.
  const std::string now = store::now_iso();
  // On a conflict the existing row is left whole, including its projection status and stream link.
  // That lets the caller look up what became of the first delivery.
  const auto changed = db.execute(
      "INSERT INTO eventsub_events (id, subscription_type, event_id, stream_id, event_time, payload_json, "
      "source_type, source_name, received_at, projection_status, projected_at, projection_error) "
      "VALUES (?, ?, ?, NULL, ?, ?, 'auto', ?, ?, 'pending', NULL, NULL) "
      "ON CONFLICT (subscription_type, event_id) DO NOTHING",
      {store::new_id("evt"), eventsub_subscription_type(message), eventsub_event_id(message),
       event_time_from_message(message).value_or(now), store::json_dumps(message), source_name, now});
  return changed > 0 ? 1 : 0;
}

// Duplicates add 0 to the sum. With `commit` false the rows stay in the caller's transaction.
std::int64_t store_eventsub_messages(Db& db, const std::vector<json>& messages, std::string_view source_name,
                                     bool commit) {
  std::int64_t inserted = 0;
  for (const auto& message : messages) inserted += store_eventsub_message(db, message, source_name);
  if (commit) db.commit();
  return inserted;
}

std::vector<ProjectionResult> apply_eventsub_messages(Db& db, const std::vector<json>& messages, bool store_first,
                                                      std::string_view source_name) {
  std::vector<ProjectionResult> results;
  results.reserve(messages.size());
  // Without raw rows there is nothing to mark, so this path uses no savepoint, and an exception
  // leaves before the commit with the earlier writes still pending.
  if (!store_first) {
    bool rebuild = false;
    for (const auto& message : messages) {
      if (is_revocation(message)) {
        results.push_back(revocation_result(message));
        continue;
      }
      results.push_back(project_eventsub_message(db, message, source_name, false));
      // Sessions are rebuilt once after the loop, however many messages ask for it.
      rebuild = rebuild || rebuilds_sessions(results.back());
    }
    if (rebuild) store::sync_stream_sessions(db);
    db.commit();
    return results;
  }

  // All raw rows go in before the savepoint opens, which is why rolling it back cannot remove
  // them. The flags are indexed like `messages` and tell new rows from repeated ones.
  std::vector<bool> inserted;
  inserted.reserve(messages.size());
  for (const auto& message : messages) inserted.push_back(store_eventsub_message(db, message, source_name) == 1);

  // Index of the message being projected, read by the catch block to find the row to blame.
  std::optional<std::size_t> current;
  try {
    db.savepoint([&] {
      bool rebuild = false;
      for (std::size_t i = 0; i < messages.size(); ++i) {
        current = i;
        const json& message = messages[i];
        if (is_revocation(message)) {
          results.push_back(revocation_result(message));
          continue;
        }
        const std::string type = eventsub_subscription_type(message);
        const std::string event_id = eventsub_event_id(message);
        // Set before the duplicate check, so a repeated "stream.online" that is not projected
        // again still leads to a rebuild.
        rebuild = rebuild || type != SUBSCRIPTION_CHAT_MESSAGE;
        // A repeat may also come from the same batch. For the same message twice, the flags are
        // true and false; the second round finds the row already marked "applied" by the first and
        // answers "already_applied".
        if (!inserted[i]) {
          auto row = db.query_one(
              "SELECT projection_status FROM eventsub_events WHERE subscription_type = ? AND event_id = ?",
              {type, event_id});
          std::optional<std::string> stored = row ? (*row)["projection_status"].text_or_null() : std::nullopt;
          // Rows in "error" or "pending" fall through and are projected again. A null status
          // differs from both, so such a row is reported as "already_stored" with
          // "legacy_unknown".
          if (row && stored != PROJECTION_ERROR && stored != PROJECTION_PENDING) {
            const std::string shown = stored.value_or(std::string(PROJECTION_LEGACY_UNKNOWN));
            results.push_back(json{{"type", type},
                                   {"status", shown == PROJECTION_APPLIED ? RESULT_ALREADY_APPLIED
                                                                          : RESULT_ALREADY_STORED},
                                   {"event_id", event_id},
                                   {"projection_status", shown}});
            continue;
          }
        }
        results.push_back(project_eventsub_message(db, message, source_name, true));
        mark_event(db, type, event_id, mark_for(results.back()));
      }
      // Cleared before the rebuild, so a failure there is not charged to the last message.
      current.reset();
      // Runs inside the savepoint, so a failed rebuild undoes the projections and marks too.
      if (rebuild) store::sync_stream_sessions(db);
    });
  } catch (const std::exception& error) {
    // The savepoint is already rolled back: this call's projections and marks are
    // undone, its raw rows remain.
    if (!is_busy_failure(error) && current) {
      const json& message = messages[*current];
      mark_event(db, eventsub_subscription_type(message), eventsub_event_id(message), error_mark(error.what()));
    }
    // Keeps the raw rows and the error mark before the exception leaves. The batch's other new
    // rows are still "pending" and open to a later pass.
    db.commit();
    throw;
  }
  db.commit();
  return results;
}

std::vector<ProjectionResult> apply_stored_eventsub_events(Db& db, const StoredEventsOptions& options) {
  std::vector<ProjectionResult> results;
  // A limit of zero or less returns before touching the database; SQLite would read a negative
  // LIMIT as no limit.
  if (options.limit <= 0) return results;
  std::string statuses = "'pending'";
  if (options.retry_errors) statuses += ", 'error'";
  if (options.retry_skipped) statuses += ", 'skipped'";
  std::string selection = "projection_status IN (" + statuses + ")";
  // NULL never matches an IN list, so rows without a status need a condition of their own.
  if (options.include_legacy) selection = "(" + selection + " OR projection_status IS NULL)";
  // Messages stored together share one received_at; rowid keeps their arrival order
  // (an offline projected before its online would leave the stream open).
  const auto rows = db.query(
      "SELECT id, payload_json, source_name FROM eventsub_events WHERE " + selection +
          " ORDER BY received_at, rowid LIMIT ?",
      {options.limit});

  bool rebuild = false;
  for (const auto& row : rows) {
    const std::string row_id = row["id"].as_text();
    // A payload that is not text takes the same path as text that does not parse.
    auto payload = row["payload_json"].is_text() ? store::try_json_loads(row["payload_json"].as_text())
                                                 : std::nullopt;
    if (!payload) {
      results.push_back(json{{"type", "unknown"}, {"status", PROJECTION_ERROR}, {"reason", "invalid stored JSON"}});
      mark_event_row(db, row_id, error_mark("invalid stored JSON"));
      continue;
    }
    std::string source_name = row["source_name"].text_or_null().value_or("");
    if (source_name.empty()) source_name = EVENTSUB_SOURCE_NAME;
    if (is_revocation(*payload)) {
      // Stored among the events by an earlier version: moved to the revocations,
      // neither projected nor counted.
      store_revocation(db, *payload, source_name);
      // The insert above ignores an event id already recorded, so the row can go in either case.
      db.execute("DELETE FROM eventsub_events WHERE id = ?", {row_id});
      continue;
    }
    const std::string type = eventsub_subscription_type(*payload);
    try {
      // Projection and mark share one savepoint: a row is never marked "applied" without its
      // projected data, nor the reverse.
      auto result = db.savepoint([&] {
        auto projected = project_eventsub_message(db, *payload, source_name, true);
        mark_event_row(db, row_id, mark_for(projected));
        return projected;
      });
      // Reached only when the savepoint succeeded, so a row that was rolled back asks for no
      // rebuild.
      rebuild = rebuild || rebuilds_sessions(result);
      results.push_back(std::move(result));
    } catch (const std::exception& error) {
      // A busy store is no fault of the event: the row stays as it was for a later
      // pass, and the caller hears of it.
      if (is_busy_failure(error)) throw;
      // Written after the rollback; inside the savepoint the mark would have been undone with the
      // projection.
      mark_event_row(db, row_id, error_mark(error.what()));
      results.push_back(json{{"type", type}, {"status", PROJECTION_ERROR}, {"reason", std::string(error.what())}});
    }
  }
  if (rebuild) store::sync_stream_sessions(db);
  db.commit();
  return results;
}

}  // namespace corvane::twitch
