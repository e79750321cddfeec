/*
 * Runs db_doctor() on stores prepared in known states and compares the JSON it returns, an array
 * of objects with a name, a status and a detail. DoctorEnv has to exist before the store is made,
 * because it fixes the time and the environment for everything that follows. The row helpers
 * insert records with acceptable defaults, and a test then spoils the part it is about. A table of
 * cases sets up one finding at a time, commits it and lets the doctor read it through a new
 * connection. Separate tests cover the token refresh messages and a store with no file.
 */
#include "corvane/store/doctor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/store/init_db.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;

// The doctor runs under a fixed clock, with no Twitch token in the environment and
// the protection key in a folder of the test's own.
struct DoctorEnv {
  platform::TestClock clock{0};
  test::TempDir config;
  // Must stay below config, whose path it uses. Destruction runs in reverse, so the variable is
  // dealt with before the folder goes.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  test::ScopedEnv no_token{"TWITCH_ACCESS_TOKEN", std::nullopt};
  // Noon is the "now" for every expectation below: the default stream ended two hours earlier, the
  // default outcome was recorded one hour earlier, and token ages are counted back from here.
  DoctorEnv() { clock.set_wall_utc("2024-05-01T12:00:00"); }
};

// Returns a pointer into checks, so the array must outlive it and must not be changed meanwhile. A
// null result means the doctor left that check out, which the tests for skipped checks rely on;
// elsewhere it has to be ruled out before the pointer is used.
const nlohmann::json* find_check(const nlohmann::json& checks, const std::string& name) {
  for (const auto& check : checks) {
    if (check["name"] == name) return &check;
  }
  return nullptr;
}

TEST(DoctorTest, ANewStorePassesEveryCheck) {
  DoctorEnv env;
  test::FreshStore store;
  const nlohmann::json checks = db_doctor(store.db());
  // The order is part of what is tested, since the loop below compares position by position. A
  // check added to the doctor needs its entry at the matching place here, and the total of 31 in
  // the next test has to change with it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sqlite_integrity", "ok"},
      {"foreign_keys", "ok"},
      {"eventsub_chat_raw_references", "ok"},
      {"eventsub_projection_migration", "ok"},
      {"eventsub_projection_state",
       "applied=0; skipped=0; pending=0; errors=0; legacy_unknown=0; skipped_without_reason=0; "
       "unlinked_stream_boundaries=0"},
      {"notification_migration", "ok"},
      {"stream_coverage_migration", "ok"},
      {"stream_opening_context_migration", "ok"},
      {"live_capture_migration", "ok"},
      {"fetch_run_correlation_migration", "ok"},
      {"channel_snapshot_correlation_migration", "ok"},
      {"stream_collection_migration", "ok"},
      {"stream_collection_claim_migration", "ok"},
      {"shorts_migration", "ok"},
      {"shorts_state_safety", "ok"},
      {"shorts_output_files", "ok"},
      {"stream_metric_import_keys", "ok"},
      {"notification_import_keys", "ok"},
      {"outcome_idempotency", "ok"},
      {"outcome_proposal_links", "ok"},
      {"outcome_stream_bindings", "ok"},
      {"outcomes_before_stream_end", "ok"},
      {"outcome_learning_safety", "ok"},
      {"outcome_sample_gate", "ok"},
      {"partial_sample_promotion", "ok"},
      {"partial_chat_promotion", "ok"},
      {"twitch_game_metadata", "official clip category names resolved for 0/0 observed IDs"},
      {"automatic_backup_retention", "0 automatic backup(s); retention limit is 5"},
      {"secret_storage", "no supported sensitive settings saved"},
      {"twitch_token_refresh", "twitch token not configured"},
      {"kept_figures", "17 kept figure(s) match the rows they count"},
  };
  // Stops the test on a different length, so the loop cannot index past the end of checks. The
  // dump shows the full report when that happens.
  ASSERT_EQ(checks.size(), expected.size()) << checks.dump(1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Compares whole objects, so an extra key in an entry fails as well.
    EXPECT_EQ(checks[i], (nlohmann::json{{"name", expected[i].first},
                                         {"status", "ok"},
                                         {"detail", expected[i].second}}));
  }
  EXPECT_FALSE(doctor_has_errors(checks));
  // The doctor must not leave a transaction open on the caller's connection.
  EXPECT_FALSE(store.db().in_transaction());
}

// ---- row helpers for the fixtures ----

void stream(Db& db, const std::string& id, Value ended_at = "2024-05-01T10:00:00+00:00") {
  // The default stream runs from 08:00 to 10:00 UTC on the day of the fixed clock. A null ended_at
  // makes a stream that is still open. The id also serves as the platform's stream id, so distinct
  // ids keep both columns distinct, and 'x' is filler and not a readable time.
  db.execute(
      "INSERT INTO streams (id, platform, platform_stream_id, started_at, ended_at, source_type, source_name,"
      " created_at, updated_at) VALUES (?, 'twitch', ?, '2024-05-01T08:00:00+00:00', ?, 'auto', 'test', 'x', 'x')",
      {id, id, ended_at});
}

// A null target makes a proposal tied to no stream. The status is stored as given; in the cases
// below "accepted" stands for a proposal that may feed learning, while "rejected" is reported.
void proposal(Db& db, const std::string& id, const std::string& status, Value target) {
  db.execute(
      "INSERT INTO proposals (id, proposal_date, target_stream_id, kind, title, status, ai_provider, source_type,"
      " source_name, created_at) VALUES (?, '2024-05-01', ?, 'title', 'T', ?, 'rules', 'auto', 'test', 'x')",
      {id, target, status});
}

void outcome(Db& db, const std::string& id, Value proposal_id, Value stream_id, const std::string& effect = "positive",
             Value score = 1.5, const std::string& recorded_at = "2024-05-01T11:00:00+00:00",
             Value calc = "{\"baseline\": {\"sample_count\": 3}}") {
  // The defaults describe an outcome fit for learning: a definite effect, a score, a recording
  // time of 11:00, one hour after the default stream ended, and a baseline of 3 sessions, the
  // smallest number the sample gate accepts. A case then changes one of these to bring about its
  // finding.
  db.execute(
      "INSERT INTO outcomes (id, proposal_id, stream_id, effect, effectiveness_score, recorded_at, source_type,"
      " calc_json) VALUES (?, ?, ?, ?, ?, ?, 'auto', ?)",
      {id, proposal_id, stream_id, effect, score, recorded_at, calc});
}

void note(Db& db, const std::string& id, const std::string& outcome_id, const std::string& scope = "outcome",
          double weight = 1.0) {
  // With scope "outcome" and weight 1.0 the note counts as active. The cases switch a note off in
  // two ways, by a scope that starts with "quarantined_" or by weight 0, and the learning checks
  // must then pass over it.
  db.execute(
      "INSERT INTO learning_notes (id, note_date, scope, note, source_outcome_id, weight, created_at)"
      " VALUES (?, '2024-05-01', ?, 'n', ?, ?, 'x')",
      {id, scope, outcome_id, weight});
}

// An outcome that every learning check accepts, with its proposal, stream and note.
void good_outcome(Db& db, const std::string& suffix) {
  // The shared suffix ties the four rows together, and different suffixes allow several sets in
  // one store. Referenced rows go in before the rows that name them, as enforced foreign keys
  // require.
  stream(db, "stream_" + suffix);
  proposal(db, "proposal_" + suffix, "accepted", "stream_" + suffix);
  outcome(db, "outcome_" + suffix, "proposal_" + suffix, "stream_" + suffix);
  note(db, "note_" + suffix, "outcome_" + suffix);
}

// The assignments text becomes the SET list as it stands, so callers write SQL with their own
// quotes, as in "stream_id = 's1', chat_count = 4". Columns not named keep what the INSERT left in
// them.
void session(Db& db, const std::string& id, const std::string& assignments) {
  db.execute("INSERT INTO stream_sessions (id, source_type, source_name, updated_at) VALUES (?, 'auto', 'test', 'x')",
             {id});
  db.execute("UPDATE stream_sessions SET " + assignments + " WHERE id = ?", {id});
}

// The default offsets, 1 to 2, form a valid range. The end has to lie after the start: the case
// with 5 and 5 is counted as invalid.
void candidate(Db& db, const std::string& id, const std::string& status, double start = 1, double end = 2) {
  db.execute(
      "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds,"
      " title, data_quality, status, created_at, updated_at) VALUES (?, ?, 'clip', ?, ?, 'T', 'ok', ?, 'x', 'x')",
      {id, "video_" + id, start, end, status});
}

void project(Db& db, const std::string& id, const std::string& status, Value output_path = nullptr) {
  // Each project gets a candidate of its own with a valid status and range, so a fault counted for
  // the project does not also add one to the candidate figures.
  candidate(db, "cand_" + id, "selected", 10, 20);
  db.execute(
      "INSERT INTO short_projects (id, candidate_id, output_path, status, selected_at, updated_at)"
      " VALUES (?, ?, ?, ?, 'x', 'x')",
      {id, "cand_" + id, output_path, status});
}

void job(Db& db, const std::string& id, const std::string& project_id, const std::string& status,
         Value remote_id = nullptr) {
  // The id is used as the platform too. That is why the jobs below are called youtube, tiktok and
  // so on, and it lets one project hold several jobs with different platforms.
  db.execute(
      "INSERT INTO short_publish_jobs (id, project_id, platform, status, remote_id, created_at, updated_at)"
      " VALUES (?, ?, ?, ?, ?, 'x', 'x')",
      {id, project_id, id, status, remote_id});
}

// A null status makes an event with no recorded projection result, which the doctor counts as
// legacy_unknown. The id is also stored as event_id, the payload is always an empty object, and
// the stream link and the error text are null unless given.
void event(Db& db, const std::string& id, const std::string& type, Value status, Value stream_id = nullptr,
           Value error = nullptr) {
  db.execute(
      "INSERT INTO eventsub_events (id, subscription_type, event_id, stream_id, payload_json, source_type,"
      " source_name, received_at, projection_status, projection_error)"
      " VALUES (?, ?, ?, ?, '{}', 'auto', 'twitch_eventsub', 'x', ?, ?)",
      {id, type, id, stream_id, status, error});
}

// The raw text is stored unparsed, so a case can pass JSON that is cut off in the middle.
void chat(Db& db, const std::string& id, const std::string& raw) {
  db.execute(
      "INSERT INTO chat_messages (id, platform, body, sent_at, source_type, source_name, raw_json)"
      " VALUES (?, 'twitch', 'hi', 'x', 'auto', 'twitch_eventsub', ?)",
      {id, raw});
}

void clip(Db& db, const std::string& id, Value game_id) {
  db.execute(
      "INSERT INTO clips (id, platform, platform_clip_id, title, game_id, fetched_at, source_type, source_name)"
      " VALUES (?, 'twitch', ?, 'T', ?, 'x', 'auto', 'test')",
      {id, id, game_id});
}

// Gives the category an official name, here 'G', so that clips with this game_id count as
// resolved.
void game(Db& db, const std::string& id) {
  db.execute(
      "INSERT INTO twitch_games (game_id, name, fetched_at, source_type, source_name) VALUES (?, 'G', 'x', 'auto', "
      "'test')",
      {id});
}

// Writes one file for each day of January 2024 from the 1st on, into the folder beside the store
// where the doctor looks. With 7 files and a limit of 5, two can go: 2 x 786432 bytes are 1572864,
// or 1.5 MiB. Six files of 100 bytes leave one to remove, which rounds to 0.0 MiB.
void backups(const test::FreshStore& store, int count, std::uintmax_t size) {
  for (int i = 1; i <= count; ++i) {
    const fs::path file = store.path().parent_path() / "backups" / fmt::format("corvane-backup-202401{:02}-000000.sqlite", i);
    test::write_file(file, "");
    // Gives the file its size without the test having to produce the content.
    fs::resize_file(file, size);
  }
}

// One prepared store and the result expected from one named check. Several cases may name the same
// check. A detail that ends in ": " is compared as a prefix, and skipped lists checks that must be
// absent from the report because the finding leaves them nothing sound to read.
struct FailingCase {
  const char* check;
  std::function<void(test::FreshStore&)> setup;
  const char* status;
  std::string detail;
  std::vector<std::string> skipped = {};
};

// One fixture per check, each showing the check's exact result when it finds something.
TEST(DoctorTest, EachCheckReportsWhatItFinds) {
  const std::vector<FailingCase> cases = {
      {"sqlite_integrity",
       [](test::FreshStore& s) {
         // The index is built on column a, then the stored schema is edited to say column b. For
         // the row (1, 2) the index holds 1 while the integrity check now looks for 2, so the row
         // is reported as missing from it.
         s.db().exec_script(
             "CREATE TABLE t (a, b); CREATE INDEX ti ON t (a); INSERT INTO t VALUES (1, 2);"
             "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX ti ON t (b)' WHERE name = 'ti';"
             "PRAGMA writable_schema = OFF;");
       },
       "error", "row 1 missing from index ti"},
      {"foreign_keys",
       [](test::FreshStore& s) {
         // Enforcement is switched off to let a metric in whose stream does not exist.
         s.db().exec_script("PRAGMA foreign_keys = OFF");
         s.db().execute(
             "INSERT INTO stream_metrics (id, stream_id, captured_at, source_type, source_name)"
             " VALUES ('m1', 'no_such_stream', 'x', 'auto', 'test')");
         s.db().commit();
         s.db().exec_script("PRAGMA foreign_keys = ON");
       },
       "error", "1 violation(s)"},
      {"eventsub_chat_raw_references",
       [](test::FreshStore& s) {
         // c_ok points to e1, which exists, and c_gone to e9, which does not. c_no_id claims a
         // stored event without naming it, and c_type names e1 under another subscription type.
         // c_full carries its payload itself, and c_broken cannot be parsed. The expected 3 fits
         // c_gone, c_no_id and c_type.
         event(s.db(), "e1", "channel.chat.message", "applied");
         chat(s.db(), "c_ok", R"({"chat_message_id":"c_ok","eventsub_event_id":"e1","raw_event_stored":true})");
         chat(s.db(), "c_gone", R"({"chat_message_id":"c_gone","eventsub_event_id":"e9","raw_event_stored":true})");
         chat(s.db(), "c_no_id", R"({"raw_event_stored":true})");
         chat(s.db(), "c_type",
              R"({"eventsub_event_id":"e1","raw_event_stored":true,"subscription_type":"channel.follow"})");
         chat(s.db(), "c_full", R"({"metadata":{"message_id":"e9"},"payload":{}})");
         chat(s.db(), "c_broken", R"({"raw_event_stored":true,"eventsub_event_id":)");
       },
       "error", "3 missing raw EventSub event(s)"},
      {"eventsub_projection_migration",
       [](test::FreshStore& s) {
         // The rebuilt table lacks two columns, which the detail names in alphabetical order. The
         // projection state check is then left out of the report altogether.
         s.db().exec_script(
             "DROP TABLE eventsub_events; CREATE TABLE eventsub_events (id TEXT PRIMARY KEY, subscription_type TEXT,"
             " event_id TEXT, stream_id TEXT, payload_json TEXT, projection_status TEXT)");
       },
       "error", "missing columns: projected_at, projection_error", {"eventsub_projection_state"}},
      {"eventsub_projection_state",
       [](test::FreshStore& s) { event(s.db(), "e1", "channel.update", nullptr); },
       "warn",
       "applied=0; skipped=0; pending=0; errors=0; legacy_unknown=1; skipped_without_reason=0; "
       "unlinked_stream_boundaries=0"},
      {"eventsub_projection_state",
       [](test::FreshStore& s) {
         // e1, e2 and e3 make applied=3. e4 and e5 are skipped, and e4 lacks a reason because its
         // text is just blanks. e1 is the one unlinked boundary: e2 has a stream, and e3 is not a
         // stream start or end. Even with an event in error, the check as a whole stays at "warn".
         stream(s.db(), "s1");
         event(s.db(), "e1", "stream.online", "applied");
         event(s.db(), "e2", "stream.offline", "applied", "s1");
         event(s.db(), "e3", "channel.update", "applied");
         event(s.db(), "e4", "channel.update", "skipped", nullptr, "  ");
         event(s.db(), "e5", "channel.update", "skipped", nullptr, "missing broadcaster_user_id");
         event(s.db(), "e6", "channel.update", "error", nullptr, "boom");
         event(s.db(), "e7", "channel.update", "pending");
       },
       "warn",
       "applied=3; skipped=2; pending=1; errors=1; legacy_unknown=0; skipped_without_reason=1; "
       "unlinked_stream_boundaries=1"},
      {"eventsub_projection_state",
       [](test::FreshStore& s) {
         // Unknown statuses replace the usual counts and raise the result to "error". They are
         // listed in sorted order, not in the order of insertion.
         event(s.db(), "e1", "channel.update", "zeta");
         event(s.db(), "e2", "channel.update", "alpha");
         event(s.db(), "e3", "channel.update", "applied");
       },
       "error", "invalid statuses: alpha, zeta"},
      {"live_capture_migration",
       [](test::FreshStore& s) {
         // A table without the expected columns is reported by column. The next case shows that a
         // table dropped outright is described the same way, while the shorts check further down
         // names whole tables.
         s.db().exec_script(
             "DROP TABLE live_capture_runs; CREATE TABLE live_capture_runs (id TEXT PRIMARY KEY, started_at TEXT)");
       },
       "error", "missing columns: heartbeat_at, owner_pid"},
      {"stream_collection_claim_migration",
       [](test::FreshStore& s) { s.db().exec_script("DROP TABLE stream_collection_claims"); }, "error",
       "missing columns: boundary, claimed_at, lease_expires_at, owner_id, stream_id"},
      {"shorts_migration",
       [](test::FreshStore& s) { s.db().exec_script("DROP TABLE short_publish_metrics; DROP TABLE oauth_states"); },
       "error", "missing tables: oauth_states, short_publish_metrics", {"shorts_state_safety", "shorts_output_files"}},
      {"shorts_state_safety",
       [](test::FreshStore& s) {
         // Each figure is raised once: c_equal has an empty range, c_bad, p_bad and job y have
         // unknown statuses, job x is published without a remote id, and p_rendered has an empty
         // path. The statuses partially_published, scheduled and remote_state_unknown are there to
         // show that they are accepted.
         candidate(s.db(), "c_equal", "proposed", 5, 5);
         candidate(s.db(), "c_bad", "archived");
         project(s.db(), "p_partial", "partially_published", "x.mp4");
         project(s.db(), "p_bad", "uploading");
         project(s.db(), "p_rendered", "rendered", "");
         job(s.db(), "youtube", "p_partial", "scheduled");
         job(s.db(), "tiktok", "p_partial", "remote_state_unknown");
         job(s.db(), "x", "p_partial", "published");
         job(s.db(), "y", "p_bad", "done");
       },
       "error",
       "invalid_offsets=1, candidate_statuses=1, project_statuses=1, job_statuses=1, published_without_remote_id=1, "
       "rendered_without_path=1"},
      {"shorts_output_files",
       [](test::FreshStore& s) {
         // p1 has its file. p2 and p3 name files that do not exist and make up the 2. p4 points to
         // a missing file as well, but a failed project is not expected to have one.
         const fs::path present = s.dir() / "present.mp4";
         test::write_file(present, "video");
         project(s.db(), "p1", "rendered", present.string());
         project(s.db(), "p2", "published", (s.dir() / "gone.mp4").string());
         project(s.db(), "p3", "publishing", "relative/gone.mp4");
         project(s.db(), "p4", "failed", (s.dir() / "gone.mp4").string());
       },
       "warn", "2 rendered output file(s) need regeneration"},
      {"stream_metric_import_keys",
       [](test::FreshStore& s) {
         // The index goes first so that two rows with the same source and external_id can be
         // stored. The pair counts as 1 duplicate key.
         s.db().exec_script("DROP INDEX idx_stream_metrics_source_external");
         for (const char* id : {"m1", "m2"}) {
           s.db().execute(
               "INSERT INTO stream_metrics (id, external_id, captured_at, source_type, source_name)"
               " VALUES (?, 'x1', 'x', 'import', 'creator_dashboard_csv')",
               {id});
         }
       },
       "error", "1 duplicate source/external keys"},
      {"notification_import_keys",
       [](test::FreshStore& s) {
         for (const char* id : {"n1", "n2", "n3", "n4"}) {
           s.db().execute(
               "INSERT INTO notifications (id, external_id, source_type, source_name, captured_at)"
               " VALUES (?, ?, 'import', 'csv', 'x')",
               {id, std::string(id) < "n3" ? "a" : "b"});
         }
       },
       "error", "2 duplicate source/external keys"},
      {"outcome_idempotency",
       [](test::FreshStore& s) { s.db().exec_script("DROP INDEX idx_outcomes_proposal_stream"); },
       "error", "duplicate_groups=0, unique_index=missing"},
      {"outcome_idempotency",
       [](test::FreshStore& s) {
         // Without the index a second outcome for the same proposal and stream can go in. The case
         // before this one shows that the missing index is an error even when no duplicates exist.
         s.db().exec_script("DROP INDEX idx_outcomes_proposal_stream");
         good_outcome(s.db(), "a");
         outcome(s.db(), "outcome_a2", "proposal_a", "stream_a");
       },
       "error", "duplicate_groups=1, unique_index=missing"},
      {"outcome_proposal_links",
       [](test::FreshStore& s) {
         // Three outcomes hang on proposals that were not accepted, but one is counted. o_rejected
         // has no note that would take it out, whereas the notes of o_quarantined and o_zero are
         // already inactive, one by its scope and the other by its weight.
         good_outcome(s.db(), "a");
         stream(s.db(), "s1");
         proposal(s.db(), "p_rejected", "rejected", "s1");
         outcome(s.db(), "o_rejected", "p_rejected", "s1");
         proposal(s.db(), "p_pending", "pending", "s1");
         outcome(s.db(), "o_quarantined", "p_pending", "s1");
         note(s.db(), "n_quarantined", "o_quarantined", "quarantined_duplicate_outcome", 1);
         proposal(s.db(), "p_ignored", "ignored", "s1");
         outcome(s.db(), "o_zero", "p_ignored", "s1");
         note(s.db(), "n_zero", "o_zero", "outcome", 0);
       },
       "error", "1 outcome(s) link to non-learning proposals"},
      {"outcome_stream_bindings",
       [](test::FreshStore& s) {
         // o_untargeted belongs to a proposal without a target, and o_elsewhere is recorded on s1
         // while its proposal targets stream_a. The expected 2 fits this pair, with o_no_stream
         // passed over as it has no stream to compare.
         good_outcome(s.db(), "a");
         stream(s.db(), "s1");
         proposal(s.db(), "p_untargeted", "accepted", nullptr);
         outcome(s.db(), "o_untargeted", "p_untargeted", "s1");
         proposal(s.db(), "p_elsewhere", "accepted", "stream_a");
         outcome(s.db(), "o_elsewhere", "p_elsewhere", "s1");
         outcome(s.db(), "o_no_stream", "p_elsewhere", nullptr);
       },
       "warn", "2 legacy outcome(s) are excluded from learning"},
      {"outcomes_before_stream_end",
       [](test::FreshStore& s) {
         // With the clock at noon, the 4 fits o_open, whose stream has not ended, o_future,
         // o_jst_early and o_unreadable, whose time cannot be parsed. The outcome without a stream
         // is present to show that it does not add to the count.
         good_outcome(s.db(), "a");
         stream(s.db(), "s_open", nullptr);
         outcome(s.db(), "o_open", nullptr, "s_open");
         stream(s.db(), "s_future", "2024-05-02T00:00:00+00:00");
         // Recorded an hour after its stream's end, so the order of the two is right, but both
         // times lie after the clock's now.
         outcome(s.db(), "o_future", nullptr, "s_future", "positive", 1.0, "2024-05-02T01:00:00+00:00");
         // Ended 11:30 UTC; recorded 20:00 in Japan is 11:00 UTC, before the end.
         stream(s.db(), "s_jst", "2024-05-01T11:30:00Z");
         outcome(s.db(), "o_jst_early", nullptr, "s_jst", "positive", 1.0, "2024-05-01T20:00:00+09:00");
         // Half an hour after the end and exactly at the clock's now, so the time is acceptable.
         // Its offset differs from that of the outcome above, which means the times have to be
         // compared as instants and not as text.
         outcome(s.db(), "o_jst_late", nullptr, "s_jst", "positive", 1.0, "2024-05-01T12:00:00Z");
         outcome(s.db(), "o_unreadable", nullptr, "s_jst", "positive", 1.0, "later");
         outcome(s.db(), "o_no_stream_row", nullptr, nullptr);
       },
       "warn", "4 outcome(s) lack a verified post-stream recording time and are excluded from learning"},
      {"outcome_learning_safety",
       [](test::FreshStore& s) {
         // Three active notes rest on unfit outcomes: n1 on insufficient data, n2 on a missing
         // score, and n3 on a recording at 09:00, before stream_a ended at 10:00. The count is of
         // notes, yet the two further notes on o_no_score do not add to it because they are
         // inactive.
         good_outcome(s.db(), "a");
         stream(s.db(), "s1");
         proposal(s.db(), "p1", "accepted", "s1");
         outcome(s.db(), "o_insufficient", "p1", "s1", "insufficient_data");
         note(s.db(), "n1", "o_insufficient");
         outcome(s.db(), "o_no_score", nullptr, "s1", "positive", nullptr);
         note(s.db(), "n2", "o_no_score");
         note(s.db(), "n2_quarantined", "o_no_score", "quarantined_outcome_before_stream_end", 1);
         note(s.db(), "n2_zero", "o_no_score", "outcome", 0);
         proposal(s.db(), "p_early", "accepted", "stream_a");
         outcome(s.db(), "o_early", "p_early", "stream_a", "positive", 1.0, "2024-05-01T09:00:00+00:00");
         note(s.db(), "n3", "o_early");
       },
       "error", "3 ineligible learning note(s) remain active"},
      {"outcome_sample_gate",
       [](test::FreshStore& s) {
         good_outcome(s.db(), "a");
         // The null stream lets several outcomes share proposal_a, since a unique index in SQLite
         // treats nulls as different from one another. The expected 2 fits n_two, judged by its
         // evaluation count of 2 and not by the baseline's 5, and n_none, which has no calc_json.
         // The unknown effect and the quarantined scope are then passed over.
         outcome(s.db(), "o_two", "proposal_a", nullptr, "neutral", 1.0, "2024-05-01T11:00:00+00:00",
                 R"({"evaluation": {"sample_count": 2}, "baseline": {"sample_count": 5}})");
         note(s.db(), "n_two", "o_two");
         outcome(s.db(), "o_none", "proposal_a", nullptr, "negative", 1.0, "2024-05-01T11:00:00+00:00", nullptr);
         note(s.db(), "n_none", "o_none");
         outcome(s.db(), "o_unknown", "proposal_a", nullptr, "unknown", 1.0, "2024-05-01T11:00:00+00:00", nullptr);
         note(s.db(), "n_unknown", "o_unknown");
         note(s.db(), "n_other_scope", "o_none", "quarantined_execution", 1);
       },
       "error", "2 learning note(s) use fewer than 3 baseline sessions"},
      {"partial_sample_promotion",
       [](test::FreshStore& s) {
         // ss1 shows an average although its coverage is partial, and it is the one counted. ss2
         // has even less coverage, but an imported metric for the same stream backs its figure;
         // the two values, 10 and 9.5, need not agree. ss3 is fully covered.
         stream(s.db(), "s1");
         stream(s.db(), "s2");
         session(s.db(), "ss1", "stream_id = 's1', avg_viewers = 10, viewer_coverage_status = 'partial'");
         session(s.db(), "ss2", "stream_id = 's2', avg_viewers = 10, viewer_coverage_status = 'none'");
         session(s.db(), "ss3", "avg_viewers = 10, viewer_coverage_status = 'full'");
         s.db().execute(
             "INSERT INTO stream_metrics (id, stream_id, captured_at, avg_viewers, source_type, source_name)"
             " VALUES ('m1', 's2', 'x', 9.5, 'import', 'creator_dashboard_csv')");
       },
       "error", "1 partial sample session(s) expose avg_viewers"},
      {"partial_chat_promotion",
       [](test::FreshStore& s) {
         // The 3 fits ss_rate, ss_count and ss_first. ss_backed has a manual metric for its
         // stream. Comparing ss_first with ss_full shows that "summary" coverage is enough for
         // whole-stream figures but not for the first 15 minutes, which need "full".
         stream(s.db(), "s1");
         session(s.db(), "ss_rate", "chat_coverage_status = 'partial', messages_per_minute = 1.5");
         session(s.db(), "ss_count", "chat_count = 4");
         session(s.db(), "ss_backed", "stream_id = 's1', chat_count = 4, chat_coverage_status = 'none'");
         s.db().execute(
             "INSERT INTO stream_metrics (id, stream_id, captured_at, chat_count, source_type, source_name)"
             " VALUES ('m1', 's1', 'x', 4, 'manual', 'manual_override')");
         session(s.db(), "ss_first", "chat_coverage_status = 'full', first_15min_coverage_status = 'summary',"
                                     " first_15min_chat_count = 3");
         session(s.db(), "ss_full", "chat_coverage_status = 'summary', first_15min_coverage_status = 'full',"
                                    " chat_count = 4, messages_per_minute = 1, first_15min_chat_count = 3");
       },
       "error", "3 partial chat session(s) expose comparable metrics"},
      {"twitch_game_metadata",
       [](test::FreshStore& s) {
         // The ids are trimmed before they are compared, so " 123 " and "123" are one category,
         // while blank and null ids are not observed at all. That leaves 123 and 456, and 456 has
         // a name, so 1 is lacking.
         clip(s.db(), "c1", " 123 ");
         clip(s.db(), "c2", "123");
         clip(s.db(), "c3", "456");
         clip(s.db(), "c4", "  ");
         clip(s.db(), "c5", nullptr);
         game(s.db(), "456");
       },
       "warn", "1 observed clip category ID(s) lack official names; run `corvane fetch twitch --clips`"},
      {"twitch_game_metadata",
       [](test::FreshStore& s) {
         clip(s.db(), "c1", "456");
         game(s.db(), "456");
       },
       "ok", "official clip category names resolved for 1/1 observed IDs"},
      {"twitch_game_metadata",
       [](test::FreshStore& s) {
         // The new table has a raw_json column but lacks five others, so the check reports the
         // columns and does not go on to count names.
         s.db().exec_script("DROP TABLE twitch_games; CREATE TABLE twitch_games (game_id TEXT, name TEXT, raw_json TEXT)");
       },
       "error", "twitch_games is missing columns: box_art_url, fetched_at, igdb_id, source_name, source_type"},
      {"automatic_backup_retention", [](test::FreshStore& s) { backups(s, 7, 786432); }, "warn",
       "2 old automatic backups can reclaim 1.5 MiB; preview with `corvane db prune-backups --keep 5`"},
      {"automatic_backup_retention", [](test::FreshStore& s) { backups(s, 6, 100); }, "warn",
       "1 old automatic backup can reclaim 0.0 MiB; preview with `corvane db prune-backups --keep 5`"},
      {"automatic_backup_retention", [](test::FreshStore& s) { backups(s, 5, 100); }, "ok",
       "5 automatic backup(s); retention limit is 5"},
      {"automatic_backup_retention",
       [](test::FreshStore& s) { test::write_file(s.path().parent_path() / "backups", "a file"); }, "warn",
       "backup directory inspection failed: "},
      {"secret_storage", [](test::FreshStore& s) { set_setting(s.db(), "X_BEARER_TOKEN", "plain-token"); }, "warn",
       "1 plaintext sensitive setting(s); run corvane db protect-secrets"},
      {"secret_storage",
       [](test::FreshStore& s) {
         // Both values are stored in protected form with the key kept under DoctorEnv's own config
         // folder, so the test does not depend on the user's key.
         save_setting_secret(s.db(), "YOUTUBE_CLIENT_SECRET", "s3cret");
         save_setting_secret(s.db(), "TWITCH_CLIENT_SECRET", "s3cret");
       },
       "ok", "2 sensitive setting(s) protected with the per-user key file"},
      {"secret_storage",
       [](test::FreshStore& s) {
         save_setting_secret(s.db(), "YOUTUBE_CLIENT_SECRET", "s3cret");
         set_setting(s.db(), "X_BEARER_TOKEN", "plain-token");
         // The value has the prefix of a protected setting but cannot be read back. That error
         // takes precedence over the warning which the plain X_BEARER_TOKEN would cause alone, and
         // the detail names the setting but not its value.
         set_setting(s.db(), "TWITCH_CLIENT_SECRET", "dpapi:AAAA");
       },
       "error", "1 unreadable protected sensitive setting(s) (TWITCH_CLIENT_SECRET): "},
  };

  for (const FailingCase& c : cases) {
    SCOPED_TRACE(std::string(c.check) + " / " + c.detail);
    // A new environment and store for each case, in this order, so that findings do not carry over
    // and the clock is set before the store is made.
    DoctorEnv env;
    test::FreshStore store;
    c.setup(store);
    // Inserts made through execute() stay in an open transaction, and the connection opened next
    // would not see them without this.
    store.db().commit();
    // A new connection reads the schema from the file again. The integrity case needs that, since
    // its index definition was changed underneath the first connection.
    Db db = store.connect();
    const nlohmann::json checks = db_doctor(db);
    const nlohmann::json* check = find_check(checks, c.check);
    ASSERT_NE(check, nullptr) << checks.dump(1);
    EXPECT_EQ((*check)["status"], c.status);
    if (c.detail.ends_with(": ")) {
      // rfind() from position 0 tests for a prefix. What follows is error text that the test does
      // not pin down, but the next line insists that there is some.
      EXPECT_EQ((*check)["detail"].get<std::string>().rfind(c.detail, 0), 0u) << (*check)["detail"];
      EXPECT_GT((*check)["detail"].get<std::string>().size(), c.detail.size());
    } else {
      EXPECT_EQ((*check)["detail"], c.detail);
    }
    // The test goes one way: an "error" must raise the overall flag, while "warn" and "ok" cases
    // claim nothing about it, since a fixture may set off other checks too.
    if (std::string(c.status) == "error") {
      EXPECT_TRUE(doctor_has_errors(checks));
    }
    for (const auto& skipped : c.skipped) EXPECT_EQ(find_check(checks, skipped), nullptr) << skipped;
    // A full report has 31 entries, and a skipped check is left out instead of being listed with a
    // status. The shorts_migration case skips two and must therefore give 29.
    EXPECT_EQ(checks.size(), 31 - c.skipped.size());
  }
}

TEST(DoctorTest, TokenRefreshReadsTheSavedTokenMetadata) {
  // The settings are saved as plain text, and a null env_token leaves the variable unset. The
  // cases also fix which message wins: a malformed expiry is reported even when the refresh token
  // is missing too, an empty expiry is malformed, and an expiry of 0 counts as missing. An access
  // token saved as empty text counts as not configured.
  struct Case {
    std::vector<std::pair<const char*, const char*>> settings;
    const char* env_token;
    const char* status;
    const char* detail;
  };
  // Ages are counted to 12:00:00 UTC. Validated at 11:58:20 with 50 seconds to live, a token
  // expired at 11:59:10. The time 20:58:21.6 at +09:00 is 98.4 seconds ago, so 1.6 of 100 seconds
  // remain and 1 is shown. A usable expires_in inside TWITCH_TOKEN_VALIDATION comes before
  // TWITCH_EXPIRES_IN: 5000 less one hour gives 1400, although the plain setting is "abc". Its
  // value of 0 is passed over in favour of the 100.
  const std::vector<Case> cases = {
      {{{"TWITCH_ACCESS_TOKEN", "tok"}}, nullptr, "warn", "access token saved without refresh token"},
      {{}, "env-token", "warn", "access token saved without refresh token"},
      {{{"TWITCH_ACCESS_TOKEN", ""}}, nullptr, "ok", "twitch token not configured"},
      {{{"TWITCH_ACCESS_TOKEN", "tok"}, {"TWITCH_REFRESH_TOKEN", "ref"}}, nullptr, "warn",
       "refresh token saved but expiry metadata is missing"},
      {{{"TWITCH_ACCESS_TOKEN", "tok"}, {"TWITCH_REFRESH_TOKEN", "ref"}, {"TWITCH_EXPIRES_IN", "3600"}}, nullptr,
       "warn", "refresh token saved but expiry metadata is missing"},
      {{{"TWITCH_ACCESS_TOKEN", "tok"},
        {"TWITCH_REFRESH_TOKEN", "ref"},
        {"TWITCH_EXPIRES_IN", "0"},
        {"TWITCH_TOKEN_VALIDATED_AT", "2024-05-01T11:00:00+00:00"}},
       nullptr, "warn", "refresh token saved but expiry metadata is missing"},
      {{{"TWITCH_ACCESS_TOKEN", "tok"},
        {"TWITCH_EXPIRES_IN", "abc"},
        {"TWITCH_TOKEN_VALIDATED_AT", "2024-05-01T11:00:00+00:00"}},
       nullptr, "warn", "token expiry metadata is malformed"},
      {{{"TWITCH_ACCESS_TOKEN", "tok"}, {"TWITCH_REFRESH_TOKEN", "ref"}, {"TWITCH_EXPIRES_IN", ""}}, nullptr, "warn",
       "token expiry metadata is malformed"},
      {{{"TWITCH_ACCESS_TOKEN", "tok"},
        {"TWITCH_REFRESH_TOKEN", "ref"},
        {"TWITCH_EXPIRES_IN", "50"},
        {"TWITCH_TOKEN_VALIDATED_AT", "2024-05-01T11:58:20+00:00"}},
       nullptr, "warn", "saved token appears expired; refresh will be attempted on fetch"},
      {{{"TWITCH_ACCESS_TOKEN", "dpapi:sealed"},
        {"TWITCH_REFRESH_TOKEN", "ref"},
        {"TWITCH_EXPIRES_IN", "100"},
        {"TWITCH_TOKEN_VALIDATION", R"({"expires_in": 0})"},
        {"TWITCH_TOKEN_VALIDATED_AT", "2024-05-01T20:58:21.600+09:00"}},
       nullptr, "ok", "token metadata present; expires_in_seconds=1"},
      {{{"TWITCH_ACCESS_TOKEN", "tok"},
        {"TWITCH_REFRESH_TOKEN", "ref"},
        {"TWITCH_EXPIRES_IN", "abc"},
        {"TWITCH_TOKEN_VALIDATION", R"({"expires_in": 5000, "login": "me"})"},
        {"TWITCH_TOKEN_VALIDATED_AT", "2024-05-01T11:00:00+00:00"}},
       nullptr, "ok", "token metadata present; expires_in_seconds=1400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    DoctorEnv env;
    // DoctorEnv has already unset the variable, so this sets it just for cases that ask. Declared
    // later, it is undone first, which lets the two changes to the same variable unwind in the
    // right order.
    std::optional<test::ScopedEnv> env_token;
    if (c.env_token) env_token.emplace("TWITCH_ACCESS_TOKEN", c.env_token);
    test::FreshStore store;
    for (const auto& [key, value] : c.settings) set_setting(store.db(), key, value);
    // Uses the connection that saved the settings, so they are visible without a commit.
    const nlohmann::json checks = db_doctor(store.db());
    EXPECT_EQ(*find_check(checks, "twitch_token_refresh"),
              (nlohmann::json{{"name", "twitch_token_refresh"}, {"status", c.status}, {"detail", c.detail}}));
  }
}

TEST(DoctorTest, AnOpenTokenRefreshItemComesFirst) {
  DoctorEnv env;
  test::FreshStore store;
  // Adds an open item for the token refresh; the source makes its id, so source "b" becomes
  // missing_b. One time serves as both first and last seen, and a null workaround means there is
  // no next step to offer.
  const auto item = [&](const char* source, const char* reason, Value workaround, const char* seen) {
    store.db().execute(
        "INSERT INTO missing_data (id, data_name, why_needed, attempted_source, failure_reason, possible_workaround,"
        " first_seen_at, last_seen_at) VALUES (?, 'twitch_token_refresh', 'why', ?, ?, ?, ?, ?)",
        {std::string("missing_") + source, source, reason, workaround, seen, seen});
  };
  item("a", "older failure", "ignored", "2024-05-01T09:00:00+00:00");
  // Seen an hour after item a, so this one is reported. No token is saved in this store, which
  // would otherwise read "twitch token not configured"; an open item is therefore looked at before
  // the settings.
  item("b", "refresh rejected", "Run corvane auth twitch-device.", "2024-05-01T10:00:00+00:00");
  store.db().commit();
  const nlohmann::json first = db_doctor(store.db());
  EXPECT_EQ((*find_check(first, "twitch_token_refresh"))["detail"],
            "open missing_data: refresh rejected; next: Run corvane auth twitch-device.");

  // Without a workaround the "; next: " part has to disappear together with its text, and the
  // status stays at "warn".
  store.db().execute("UPDATE missing_data SET possible_workaround = NULL WHERE id = 'missing_b'");
  store.db().commit();
  const nlohmann::json second = db_doctor(store.db());
  EXPECT_EQ(*find_check(second, "twitch_token_refresh"),
            (nlohmann::json{{"name", "twitch_token_refresh"},
                            {"status", "warn"},
                            {"detail", "open missing_data: refresh rejected"}}));
}

TEST(DoctorTest, AnInMemoryStoreHasNoBackupFolder) {
  DoctorEnv env;
  sqlite3* handle = nullptr;
  // Opened through SQLite directly, because this store has no file for a path to name. The schema
  // then has to be created by init_db() before the doctor can run its other checks.
  ASSERT_EQ(sqlite3_open(":memory:", &handle), SQLITE_OK);
  Db db(handle);
  init_db(db);
  const nlohmann::json checks = db_doctor(db);
  const nlohmann::json* check = find_check(checks, "automatic_backup_retention");
  ASSERT_NE(check, nullptr);
  // With no file there is no folder beside it to look in, so the check says so and is still
  // listed, unlike the checks that are left out of a report.
  EXPECT_EQ((*check)["detail"], "not applicable to an in-memory database");
}

}  // namespace
}  // namespace corvane::store
