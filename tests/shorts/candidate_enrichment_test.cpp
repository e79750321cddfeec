/*
 * Runs short candidates through transcript enrichment and checks what it leaves in the database
 * and on disk. The fixture seeds Twitch settings and one archive; its helpers then add candidates,
 * queue HTTP replies and install tools, which has to happen before enrich_candidate_transcripts is
 * called. Results and failures come back through the evidence JSON of each row, so a second call
 * in the same test shows what is skipped, retried or final. The test clock decides when a retry is
 * due, while claims and media are real files whose presence is asserted directly.
 */
#include "corvane/shorts/candidate_enrichment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "candidate_rows.h"
#include "corvane/platform/clock.h"
#include "corvane/shorts/transcription.h"
#include "corvane/store/json.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "media_fixture.h"
#include "support/scripted_transport.h"
#include "support/temp_dir.h"

namespace corvane::shorts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each signal is scored on its own: volume lines give only the audio score, scene lines only the
// visual score and count, and one usable signal is enough for "observed". Over 30 seconds, six
// scene lines score 1.0 and three score 0.5. In the last case xpts_time must not be taken for
// pts_time, so nothing is found and the status is "unavailable".
TEST(MediaSignals, ScoresFromFfmpegOutput) {
  struct Case {
    std::string output;
    double duration;
    // Held as json rather than numbers so that a case can expect null, which means the signal was
    // not measured, as opposed to a score of zero.
    json audio, visual, scenes;
    std::string status;
  };
  const std::string volume = "[Parsed_volumedetect_0] mean_volume: -18.0 dB\n[Parsed_volumedetect_0] max_volume: -6.0 dB\n";
  const std::string scene = "[Parsed_showinfo_1] n:0 pts:1 pts_time:1.5 pos:0\n";
  const Case cases[] = {
      {volume, 30, 0.71, nullptr, nullptr, "observed"},
      {"max_volume: -6.0 dB\n", 30, 0.8, nullptr, nullptr, "observed"},
      {scene + scene + scene + scene + scene + scene, 30, nullptr, 1.0, 6, "observed"},
      {scene + scene + scene, 30, nullptr, 0.5, 3, "observed"},
      {"nothing useful\nxpts_time:3\n", 30, nullptr, nullptr, nullptr, "unavailable"},
  };
  for (const auto& c : cases) {
    const json signals = parse_ffmpeg_media_signals(c.output, c.duration);
    EXPECT_EQ(signals["status"], c.status) << c.output;
    EXPECT_EQ(signals["audio_emotion_score"], c.audio) << c.output;
    EXPECT_EQ(signals["visual_activity_score"], c.visual) << c.output;
    EXPECT_EQ(signals["scene_change_count"], c.scenes) << c.output;
  }
}

// The two optional environment overrides stay empty unless install_whisper fills them, so other
// tests see no whisper settings from here. They are declared after the fake tool and are therefore
// undone before it is destroyed.
class EnrichmentTest : public test_media::MediaTest {
 protected:
  test_media::NoTwitchAccess no_twitch;
  // The clock counts microseconds. The LL suffix is needed because the product does not fit in a
  // 32-bit int.
  platform::TestClock clock{1767225600LL * 1000000};  // 2026-01-01T00:00:00Z
  test::ScriptedTransport http;
  test::FakeTool whisper{"whisper-cli"};
  std::optional<test::ScopedEnv> cpp_env;
  std::optional<test::ScopedEnv> model_env;

  EnrichmentTest() {
    store::set_setting(db(), "TWITCH_CLIENT_ID", "cid");
    store::save_setting_secret(db(), "TWITCH_ACCESS_TOKEN", "at-1");
    store::set_setting(db(), "TWITCH_SCOPES", R"(["channel:manage:clips"])");
    store::set_setting(db(), "TWITCH_USER_ID", "42");
    test::insert_archive(db(), "s1", "v1", "2025-12-30T20:00:00+00:00", 3600);
  }

  // Time range and score are tied together: a score of 0.9 gives a row from 90 to 120 seconds, so
  // candidates with different scores also start at different times. The clip row goes in first
  // because the candidate refers to it by id. The commit makes both rows visible to a second
  // connection, which the concurrent writer test relies on.
  void candidate(const std::string& id, double score, const json& evidence = json::object()) {
    test::ClipRow clip;
    clip.id = "cl_" + id;
    clip.video_id = "v1";
    test::insert_clip(db(), clip);
    test::CandidateRow row;
    row.id = id;
    row.video_id = "v1";
    row.stream_id = "s1";
    row.source_clip_id = clip.id;
    row.start = score * 100;
    row.end = score * 100 + 30;
    row.score = score;
    row.evidence = evidence;
    test::insert_candidate(db(), row);
    db().commit();
  }

  json evidence(const std::string& id) {
    return store::json_loads(
        db().query_value("SELECT evidence_json FROM short_candidates WHERE id = ?", {id}).as_text());
  }

  // Queues the two replies one download uses, in the order they are requested: first the lookup
  // that yields the address, then the media bytes. Call it once for each clip that is expected to
  // be fetched.
  void downloadable(const std::string& clip_id) {
    http.enqueue_json(200, {{"data", json::array({{{"clip_id", clip_id}, {"portrait_download_url", "https://c/p.mp4"}}})}});
    http.enqueue(platform::HttpResponse{200, "OK", {}, "clip-media"});
  }

  // Makes the fake whisper-cli write its result as the real one does: the prepared reply is copied
  // to the path given after -of, with .json added. The segments must therefore have the shape of
  // whisper.cpp output, with offsets in milliseconds.
  void install_whisper(const json& segments) {
    test::write_file(whisper.file("reply.json"), json{{"transcription", segments}}.dump());
    whisper.run_before_reply(test_media::argument_after("-of") + "/bin/cat \"$d/reply.json\" > \"$out.json\"\n");
    test::write_file(store_.dir() / "ggml-small.bin", "model");
    cpp_env.emplace("WHISPER_CPP_PATH", whisper.program().string());
    model_env.emplace("WHISPER_MODEL_PATH", (store_.dir() / "ggml-small.bin").string());
  }
};

TEST_F(EnrichmentTest, AnObservedTranscriptGoesIntoTheEvidenceAndTheMediaIsRemoved) {
  candidate("c1", 0.9);
  auto& ffmpeg = install_ffmpeg();
  ffmpeg.reply("", 0, "Duration: 00:00:30.00, start\nmean_volume: -18.0 dB\nmax_volume: -6.0 dB\n");
  // The key comes from the candidate id and the Twitch clip id together. It has to equal the one
  // enrichment works out, or the transcript written below would not be found and whisper, which
  // this test does not install, would be needed.
  const std::string key = enrichment_cache_key("c1", "tw-cl_c1");
  fs::create_directories(transcripts_folder());
  write_transcript_file(transcript_path(key),
                        {{"provider", "whisper_cpp"},
                         {"segments", json::array({{{"start", 0.0}, {"end", 3.0}, {"text", " こんにちは  みなさん "}}})},
                         {"text", "こんにちは みなさん"}});
  downloadable("tw-cl_c1");

  json result = enrich_candidate_transcripts(db(), http);
  EXPECT_EQ(result["enriched"], 1) << result.dump();
  EXPECT_EQ(result["checked"], 1);
  EXPECT_EQ(result["cleaned_files"], 1);
  // Ten bytes is the length of the "clip-media" body queued by downloadable, so the count shows
  // that the downloaded clip itself was removed.
  EXPECT_EQ(result["cleaned_bytes"], 10);
  EXPECT_TRUE(result["errors"].empty());
  const json stored = evidence("c1");
  const json& transcript = stored["speech_transcript"];
  EXPECT_EQ(transcript["status"], "observed");
  EXPECT_EQ(transcript["text"], "こんにちは みなさん");
  EXPECT_EQ(transcript["source"], "whisper_cpp");
  EXPECT_EQ(transcript["clip_id"], "tw-cl_c1");
  EXPECT_EQ(transcript["enrichment_artifacts_cleanup_version"], 3);
  EXPECT_TRUE(transcript["context_alignment"].is_object());
  EXPECT_EQ(stored["media_signals"]["audio_emotion_score"], 0.71);
  EXPECT_TRUE(stored.contains("explainable_score"));
  EXPECT_FALSE(fs::exists("data/shorts/enrichment/" + key + ".mp4"));
  // The claim taken for the candidate is given back after success; one left behind would block
  // later work on the same candidate.
  EXPECT_TRUE(fs::is_empty("data/shorts/enrichment/claims"));

  // Done once: the next call passes it over.
  result = enrich_candidate_transcripts(db(), http);
  EXPECT_EQ(result["already_observed"], 1);
  EXPECT_EQ(result["checked"], 0);
}

// An evidence write sets its own key only: a writer beside it (a scan, a
// dashboard action) that counts in another key loses no step.
TEST_F(EnrichmentTest, EvidenceWritesKeepWhatAnotherWriterSetMeanwhile) {
  candidate("c1", 0.5, {{"earlier", "kept"}});
  constexpr int kSteps = 200;
  std::thread other([&] {
    // The second writer has its own connection, so the two threads meet only in the database, as
    // separate processes would.
    store::Db own = store_.connect();
    for (int i = 0; i < kSteps; ++i) {
      // The read and the increment happen inside one statement, so this writer cannot lose its own
      // steps. A final count below 200 could only mean that the other side wrote back an old copy
      // of the whole evidence.
      own.execute("UPDATE short_candidates SET evidence_json = json_set(evidence_json, '$.count',"
                  " COALESCE(json_extract(evidence_json, '$.count'), 0) + 1) WHERE id = 'c1'");
      own.commit();
    }
  });
  for (int i = 0; i < kSteps; ++i) {
    update_candidate_media_signals(db(), "c1", {{"status", "observed"}, {"step", i}});
    update_candidate_transcription_error(db(), "c1", {{"error", "e"}, {"step", i}});
    db().commit();
  }
  other.join();
  json stored = evidence("c1");
  EXPECT_EQ(stored["count"], kSteps);
  EXPECT_EQ(stored["earlier"], "kept");
  EXPECT_EQ(stored["media_signals"]["step"], kSteps - 1);
  EXPECT_EQ(stored["speech_transcription_error"]["step"], kSteps - 1);

  // A number JSON cannot hold is stored as null, so the text stays JSON for SQLite.
  update_candidate_transcription_error(db(), "c1", {{"error", "e"}, {"ratio", std::nan("")}});
  db().commit();
  EXPECT_TRUE(evidence("c1")["speech_transcription_error"]["ratio"].is_null());
  EXPECT_EQ(db().query_value("SELECT json_valid(evidence_json) FROM short_candidates WHERE id = 'c1'").as_int(), 1);

  // Stored text that is not a map is replaced by one; a map SQLite cannot read
  // (a bare NaN) keeps its keys.
  db().execute("UPDATE short_candidates SET evidence_json = '[1' WHERE id = 'c1'");
  update_candidate_media_signals(db(), "c1", {{"status", "observed"}});
  db().commit();
  EXPECT_EQ(evidence("c1"), (json{{"media_signals", {{"status", "observed"}}}}));
  db().execute("UPDATE short_candidates SET evidence_json = '{\"score\": NaN, \"kept\": 1}' WHERE id = 'c1'");
  update_candidate_media_signals(db(), "c1", {{"status", "observed"}});
  db().commit();
  EXPECT_EQ(evidence("c1"), (json{{"kept", 1}, {"media_signals", {{"status", "observed"}}}, {"score", nullptr}}));
}

TEST_F(EnrichmentTest, FailuresAreStoredAndRetriedAfterSixHours) {
  candidate("a", 0.7);
  candidate("b", 0.6);
  candidate("c", 0.5);
  for (int i = 0; i < 3; ++i) http.enqueue_failure(platform::NetworkErrorKind::connection_reset, "reset");
  // The last argument is 1, yet three candidates are checked: a failed candidate does not end the
  // run, and the next one is tried.
  json result = enrich_candidate_transcripts(db(), http, 1);
  EXPECT_EQ(result["enriched"], 0);
  EXPECT_EQ(result["checked"], 3);
  ASSERT_EQ(result["errors"].size(), 3u);
  EXPECT_EQ(result["errors"][0]["error"], "Twitch API request failed: reset");
  const json error = evidence("a")["speech_transcription_error"];
  EXPECT_EQ(error["attempts"], 1);
  EXPECT_EQ(error["retryable"], true);
  EXPECT_EQ(error["clip_id"], "tw-cl_a");
  EXPECT_EQ(error["attempted_at"], "2026-01-01T00:00:00+00:00");

  // The wait is tested on both sides of its edge: 21,540 seconds after the failure is too early,
  // and the further 60 seconds below make exactly 21,600, which is already due.
  clock.advance_seconds(6 * 3600 - 60);
  result = enrich_candidate_transcripts(db(), http, 1);
  EXPECT_EQ(result["retry_not_due"], 3);
  EXPECT_EQ(result["checked"], 0);

  clock.advance_seconds(60);
  // Replies are handed out in order, so this one reaches candidate a only because it is processed
  // first. Its attempt count then goes from 1 to 2, while the stored error text is replaced by the
  // new one.
  http.enqueue_json(200, {{"data", json::array({{{"clip_id", "tw-cl_a"}}})}});  // no download address yet
  for (int i = 0; i < 2; ++i) http.enqueue_failure(platform::NetworkErrorKind::connection_reset, "reset");
  result = enrich_candidate_transcripts(db(), http, 1);
  EXPECT_EQ(result["checked"], 3);
  EXPECT_EQ(evidence("a")["speech_transcription_error"]["attempts"], 2);
  EXPECT_EQ(evidence("a")["speech_transcription_error"]["error"], "The existing Twitch clip is not downloadable yet.");
}

// A cached clip that ffprobe cannot read is removed with the failure, so the
// next attempt downloads it again instead of failing on it for ever.
TEST_F(EnrichmentTest, AnUnreadableCachedClipIsRemovedForTheNextAttempt) {
  // The expected message below quotes the tool's own wording, so this test needs a real ffmpeg
  // installation instead of the fake one.
  test::ScopedEnv real_ffmpeg{"FFMPEG_PATH", "/usr/bin/ffmpeg"};
  candidate("c1", 0.9);
  const std::string media = "data/shorts/enrichment/" + enrichment_cache_key("c1", "tw-cl_c1") + ".mp4";
  test::write_file(media, "not a video at all");
  json result = enrich_candidate_transcripts(db(), http);
  ASSERT_EQ(result["errors"].size(), 1u) << result.dump();
  const json error = evidence("c1")["speech_transcription_error"];
  EXPECT_EQ(error["error"], "The downloaded clip media " + media + " could not be read (moov atom not found; Invalid "
                            "data found when processing input); it was removed and will be downloaded again on the "
                            "next attempt.");
  EXPECT_EQ(error["retryable"], true);
  EXPECT_FALSE(fs::exists(media));
  EXPECT_TRUE(http.requests().empty());  // the cached file was tried, not fetched
}

TEST_F(EnrichmentTest, AQualityGateRejectionIsFinalAndCleansUp) {
  candidate("c1", 0.9);
  install_ffmpeg();
  // The character takes several bytes in UTF-8, so the string is built by appending; the fill
  // constructor of std::string repeats a single char only. Three segments of 20 repeats are what
  // the quality gate must reject.
  std::string loop;
  for (int i = 0; i < 20; ++i) loop += "あ";
  install_whisper(json::array({{{"offsets", {{"from", 0}, {"to", 10000}}}, {"text", loop}},
                               {{"offsets", {{"from", 10000}, {"to", 20000}}}, {"text", loop}},
                               {{"offsets", {{"from", 20000}, {"to", 30000}}}, {"text", loop}},
                               {{"offsets", {{"from", 30000}, {"to", 40000}}}, {"text", "（拍手）"}}}));
  downloadable("tw-cl_c1");
  json result = enrich_candidate_transcripts(db(), http);
  ASSERT_EQ(result["errors"].size(), 1u) << result.dump();
  const json error = evidence("c1")["speech_transcription_error"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the reasons after the colon may vary.
  EXPECT_EQ(error["error"].get<std::string>().rfind("Transcript quality gate failed:", 0), 0u) << error;
  EXPECT_EQ(error["retryable"], false);
  EXPECT_EQ(error["retry_block_reason"], "manual_review_required");
  EXPECT_EQ(error["enrichment_artifacts_cleanup_version"], 3);
  const std::string key = enrichment_cache_key("c1", "tw-cl_c1");
  EXPECT_FALSE(fs::exists("data/shorts/enrichment/" + key + ".mp4"));
  EXPECT_FALSE(fs::exists("data/shorts/audio/" + key + ".wav"));

  // Thirty days is far beyond the six-hour wait, which shows that a final failure is kept out by
  // its kind and not by its age.
  clock.advance_seconds(30 * 24 * 3600);
  result = enrich_candidate_transcripts(db(), http);
  EXPECT_EQ(result["terminal_transcription_failures"], 1);
  EXPECT_EQ(result["checked"], 0);
}

TEST_F(EnrichmentTest, ClaimsAndArtifactNames) {
  auto first = acquire_candidate_enrichment_claim("c1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(acquire_candidate_enrichment_claim("c1"));  // held by this live process
  release_candidate_enrichment_claim(first);
  EXPECT_FALSE(fs::exists(first->folder));

  // An owner that no longer runs is taken over at once.
  auto dead = acquire_candidate_enrichment_claim("c2");
  ASSERT_TRUE(dead);
  // The owner file is named after the claim's token. The process id is the largest 32-bit value,
  // above the highest id Linux hands out, so no running process can match it.
  test::write_file(dead->folder / (dead->token + ".json"), R"({"pid": 2147483647, "token": "x"})");
  auto taken = acquire_candidate_enrichment_claim("c2");
  ASSERT_TRUE(taken);
  release_candidate_enrichment_claim(dead);  // its owner file is gone: the new claim stays
  EXPECT_TRUE(fs::exists(taken->folder));
  release_candidate_enrichment_claim(taken);

  // A folder without an owner file only ages out.
  auto orphan = acquire_candidate_enrichment_claim("c3");
  ASSERT_TRUE(orphan);
  fs::remove(orphan->folder / (orphan->token + ".json"));
  EXPECT_FALSE(acquire_candidate_enrichment_claim("c3"));
  // The age is read from the folder's own file time, which the test clock does not move, so the
  // folder is dated back by 7,300 seconds, a little over two hours.
  fs::last_write_time(orphan->folder, fs::last_write_time(orphan->folder) - std::chrono::seconds(7300));
  EXPECT_TRUE(acquire_candidate_enrichment_claim("c3"));

  // The candidate id becomes part of a file name, so one holding a path step is refused with an
  // error before it can point outside the folder.
  EXPECT_EQ(remove_candidate_enrichment_artifacts("key", "../c1")["errors"],
            json({"Invalid candidate enrichment cache key or candidate ID."}));
  // Audio is found here by candidate id and the clip by cache key, so both arguments are needed.
  // The sizes add up as 5 + 3 = 8 bytes.
  test::write_file("data/shorts/audio/candidate-c9.wav", "12345");
  test::write_file("data/shorts/enrichment/k9.mp4", "123");
  EXPECT_EQ(remove_candidate_enrichment_artifacts("k9", "c9"),
            json({{"files_removed", 2}, {"bytes_removed", 8}, {"errors", json::array()}}));
}

}  // namespace
}  // namespace corvane::shorts
