#include "corvane/shorts/transcription.h"

#include <gtest/gtest.h>

#include "corvane/shorts/errors.h"
#include "corvane/shorts/speech_library.h"
#include "corvane/store/settings.h"
#include "media_fixture.h"
#include "support/temp_dir.h"

namespace corvane::shorts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

json good_transcript() {
  return {{"provider", "whisper_cpp"},
          {"language", "ja"},
          {"segments", json::array({{{"start", 0.0}, {"end", 3.0}, {"text", "こんにちは"}}})},
          {"text", "こんにちは"}};
}

// Each segment passes on its own; together they are one long loop.
json looping_transcript() {
  const std::string part = repeat("あ", 20);
  return {{"provider", "whisper_cpp"},
          {"segments", json::array({{{"start", 0.0}, {"end", 10.0}, {"text", part}},
                                    {{"start", 10.0}, {"end", 20.0}, {"text", part}},
                                    {{"start", 20.0}, {"end", 30.0}, {"text", part}},
                                    {{"start", 30.0}, {"end", 40.0}, {"text", "（拍手）"}}})},
          {"text", repeat("あ", 60)}};
}

std::string blocked_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const ShortsBlocked& error) {
    return error.what();
  }
  return "(not blocked)";
}

class TranscriptionTest : public test_media::MediaTest {
 protected:
  // whisper.cpp answering with `document` in its JSON file.
  void install_whisper_cpp(const json& document) {
    write_file(whisper_.file("reply.json"), document.dump());
    whisper_.run_before_reply(test_media::argument_after("-of") + "/bin/cat \"$d/reply.json\" > \"$out.json\"\n");
    write_file(store_.dir() / "ggml-small.bin", "model");
    cpp_env_.emplace("WHISPER_CPP_PATH", whisper_.program().string());
    model_env_.emplace("WHISPER_MODEL_PATH", (store_.dir() / "ggml-small.bin").string());
  }

  json transcribe(const std::string& id, bool retry = true) {
    write_file(store_.dir() / "clip.mp4", "media");
    return transcribe_media(db(), id, "clip.mp4", 20, retry);
  }

  test::FakeTool whisper_{"whisper-cli"};
  std::optional<test::ScopedEnv> cpp_env_;
  std::optional<test::ScopedEnv> model_env_;
};

TEST_F(TranscriptionTest, StatusOffersOnlyBackendsThatCanRunInOrder) {
  EXPECT_EQ(transcriber_status(db()), (json{{"available", false}, {"provider", nullptr}}));

  test::TempDir tools;
  write_file(tools / "chrome", "");
  store::set_setting(db(), "SHORTS_BROWSER_PATH", (tools / "chrome").string());
  {
    // A browser without the pinned library installed intact cannot transcribe.
    shorts::testing::set_speech_library_folder(tools.path());
    EXPECT_EQ(transcriber_status(db()), (json{{"available", false}, {"provider", nullptr}}));
    shorts::testing::set_speech_library_folder(std::nullopt);
  }
  json status = transcriber_status(db());
  EXPECT_EQ(status["provider"], "transformers_js_browser_wasm");
  EXPECT_EQ(status["browser"], (tools / "chrome").string());
  EXPECT_EQ(status["model"], DEFAULT_MODEL);
  EXPECT_EQ(status["model_download_may_be_required"], true);
  EXPECT_EQ(status["model_cache"], default_profile_folder().string());
  EXPECT_FALSE(status.contains("browser_not_found"));
  {
    // A configured browser that is not there is named, also when another one is used.
    test::ScopedEnv wrong("SHORTS_BROWSER_PATH", (tools / "no-such-browser").string());
    status = transcriber_status(db());
    EXPECT_EQ(status["browser"], (tools / "chrome").string());
    EXPECT_EQ(status["browser_not_found"],
              json::array({{{"source", "environment"}, {"path", (tools / "no-such-browser").string()}}}));
    store::set_setting(db(), "SHORTS_BROWSER_PATH", (tools / "gone").string());
    EXPECT_EQ(transcriber_status(db()),
              (json{{"available", false},
                    {"provider", nullptr},
                    {"browser_not_found", json::array({{{"source", "environment"}, {"path", (tools / "no-such-browser").string()}},
                                                       {{"source", "setting"}, {"path", (tools / "gone").string()}}})}}));
    store::set_setting(db(), "SHORTS_BROWSER_PATH", (tools / "chrome").string());
  }

  write_file(tools / "whisper", "");
  write_file(tools / "model.bin", "");
  store::set_setting(db(), "WHISPER_CPP_PATH", (tools / "whisper").string());
  EXPECT_EQ(transcriber_status(db())["provider"], "transformers_js_browser_wasm") << "whisper.cpp needs its model too";
  test::ScopedEnv model("WHISPER_MODEL_PATH", (tools / "model.bin").string());
  status = transcriber_status(db());
  EXPECT_EQ(status["provider"], "whisper_cpp");
  EXPECT_EQ(status["model"], (tools / "model.bin").string());

  // The external interpreter counts only when it can import the transcriber module,
  // which the probe asks once.
  test::FakeTool python("python3");
  python.reply("", 1, "ModuleNotFoundError: No module named 'faster_whisper'");
  store::set_setting(db(), EXTERNAL_TRANSCRIBER_PYTHON_KEY, (tools / "missing-python").string());
  EXPECT_EQ(transcriber_status(db())["provider"], "whisper_cpp");
  test::ScopedEnv interpreter(EXTERNAL_TRANSCRIBER_PYTHON_KEY, python.program().string());
  EXPECT_EQ(transcriber_status(db())["provider"], "whisper_cpp");
  EXPECT_EQ(python.args(), (std::vector<std::string>{"-c", "import short_transcriber"}));
  shorts::testing::clear_transcriber_probe_cache();
  python.reply("");
  status = transcriber_status(db());
  EXPECT_EQ(status, (json{{"available", true}, {"provider", "faster_whisper_subprocess"},
                          {"executable", python.program().string()}}));
  transcriber_status(db());
  EXPECT_EQ(python.runs(), 2) << "one probe per interpreter";
}

// A backend the operator configured but that cannot run is named with the reason,
// whichever backend is used instead; one that runs, or none configured, is not.
TEST_F(TranscriptionTest, ConfiguredBackendsThatCannotRunAreNamed) {
  test::TempDir tools;
  write_file(tools / "whisper", "");
  write_file(tools / "model.bin", "");
  test::FakeTool python("python3");
  python.reply("", 1, "ModuleNotFoundError: No module named 'faster_whisper'");
  const auto entry = [](const char* name, const char* source, const std::string& path, const char* reason) {
    return json{{"name", name}, {"source", source}, {"path", path}, {"reason", reason}};
  };
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> env, settings;
    json passed_over;  // null: no such key
    std::string provider;
  };
  const std::string whisper = (tools / "whisper").string();
  const std::string model = (tools / "model.bin").string();
  const std::string missing = (tools / "missing").string();
  const std::vector<Case> cases = {
      {"nothing configured", {}, {}, nullptr, ""},
      {"a mistyped whisper.cpp", {{"WHISPER_CPP_PATH", missing}, {"WHISPER_MODEL_PATH", model}}, {},
       json::array({entry("WHISPER_CPP_PATH", "environment", missing, "not_found")}), ""},
      {"a mistyped model, from the setting", {{"WHISPER_CPP_PATH", whisper}}, {{"WHISPER_MODEL_PATH", missing}},
       json::array({entry("WHISPER_MODEL_PATH", "setting", missing, "not_found")}), ""},
      {"an interpreter without the library, whisper.cpp used instead",
       {{"WHISPER_CPP_PATH", whisper}, {"WHISPER_MODEL_PATH", model}},
       {{EXTERNAL_TRANSCRIBER_PYTHON_KEY, python.program().string()}},
       json::array({entry(EXTERNAL_TRANSCRIBER_PYTHON_KEY, "setting", python.program().string(), "cannot_import")}),
       "whisper_cpp"},
      {"a missing interpreter", {{EXTERNAL_TRANSCRIBER_PYTHON_KEY, missing}}, {},
       json::array({entry(EXTERNAL_TRANSCRIBER_PYTHON_KEY, "environment", missing, "not_found")}), ""},
      {"whisper.cpp that runs", {{"WHISPER_CPP_PATH", whisper}, {"WHISPER_MODEL_PATH", model}}, {}, nullptr,
       "whisper_cpp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    for (const auto& [name, value] : c.settings) store::set_setting(db(), name, value);
    const json status = transcriber_status(db());
    EXPECT_EQ(status.contains("passed_over") ? status["passed_over"] : json(nullptr), c.passed_over);
    EXPECT_EQ(status["provider"].is_string() ? status["provider"].get<std::string>() : "", c.provider);
    for (const auto& [name, value] : c.settings) store::set_setting(db(), name, "");
  }
}

TEST_F(TranscriptionTest, NoBackendRaisesTheMissingToolItem) {
  add_project("p1");
  EXPECT_EQ(blocked_message([&] { transcribe("p1"); }),
            "Speech transcription is unavailable; captions were not fabricated.");
  EXPECT_EQ(open_missing("shorts_transcription_tool"), 1);
  EXPECT_FALSE(fs::exists(transcript_path("p1")));
}

TEST_F(TranscriptionTest, StoredTranscriptsAreUsedBeforeAnyBackend) {
  add_project("p1");
  fs::create_directories(transcripts_folder());
  // An accepted transcript: returned as it is, with its quality, without a backend.
  write_transcript_file(transcript_path("p1"), good_transcript());
  json result = transcribe("p1");
  EXPECT_EQ(result["text"], "こんにちは");
  EXPECT_EQ(result["quality"]["status"], "pass");
  EXPECT_EQ(json::parse(read_file(transcript_path("p1")))["quality"]["status"], "pass");
  EXPECT_FALSE(project_column("p1", "transcript_path")) << "reuse leaves the project row alone";

  // A rejected transcript that the sanitizer now saves: accepted and recorded.
  add_project("p2");
  json saved = good_transcript();
  saved["segments"].push_back({{"start", 3.0}, {"end", 3.0}, {"text", repeat("あ", 60)}});
  saved["text"] = repeat("あ", 60);
  write_transcript_file(rejected_transcript_path("p2"), saved);
  result = transcribe("p2");
  EXPECT_EQ(result["text"], "こんにちは");
  EXPECT_EQ(project_column("p2", "transcript_path"), "data/shorts/transcripts/p2.json");
  EXPECT_TRUE(fs::exists(transcript_path("p2")));
  EXPECT_EQ(open_missing("shorts_transcription_tool"), 0);

  // An accepted file that no longer passes moves aside; with no backend the call is blocked.
  add_project("p3");
  write_transcript_file(transcript_path("p3"), looping_transcript());
  EXPECT_EQ(blocked_message([&] { transcribe("p3"); }),
            "Speech transcription is unavailable; captions were not fabricated.");
  EXPECT_FALSE(fs::exists(transcript_path("p3")));
  EXPECT_TRUE(fs::exists(rejected_transcript_path("p3")));
}

TEST_F(TranscriptionTest, WhisperCppRunsOnExtractedAudio) {
  add_project("p1");
  auto& ffmpeg = install_ffmpeg();
  install_whisper_cpp({{"transcription",
                        json::array({{{"offsets", {{"from", 1500}, {"to", 4200}}}, {"text", " おはようございます "}},
                                     {{"start", 5.0}, {"end", 6.5}, {"text", "元気です"}},
                                     {{"offsets", {{"from", 7000}}}, {"text", "終わりなし"}},
                                     {{"start", 8.0}, {"end", 9.0}, {"text", "  "}}})}});
  const json result = transcribe("p1");
  EXPECT_EQ(result["provider"], "whisper_cpp");
  EXPECT_EQ(result["language"], "ja");
  EXPECT_EQ(result["segments"], json::array({{{"start", 1.5}, {"end", 4.2}, {"text", "おはようございます"}},
                                             {{"start", 5.0}, {"end", 6.5}, {"text", "元気です"}}}));
  EXPECT_EQ(result["text"], "おはようございます元気です");
  EXPECT_EQ(ffmpeg.args(), (std::vector<std::string>{"-y", "-i", "clip.mp4", "-vn", "-ar", "16000", "-ac", "1", "-c:a",
                                                    "pcm_s16le", "data/shorts/audio/p1.wav"}));
  EXPECT_EQ(whisper_.args(), (std::vector<std::string>{"-m", (store_.dir() / "ggml-small.bin").string(), "-f",
                                                      "data/shorts/audio/p1.wav", "-l", "ja", "-oj", "-of",
                                                      "data/shorts/transcripts/p1-whisper"}));
  EXPECT_TRUE(fs::exists("data/shorts/audio/p1.wav")) << "the audio stays for the caller";
  EXPECT_EQ(json::parse(read_file(transcript_path("p1")))["quality"]["status"], "pass");
  EXPECT_EQ(project_column("p1", "transcript_path"), "data/shorts/transcripts/p1.json");

  // The file keeps the record's own key order at every level.
  const std::string file = read_file(transcript_path("p1"));
  const auto keys_at = [&](const std::string& indent) {
    std::vector<std::string> keys;
    const std::string prefix = "\n" + indent + "\"";
    for (std::size_t at = file.find(prefix); at != std::string::npos; at = file.find(prefix, at + 1)) {
      const std::size_t start = at + prefix.size();
      if (file[start] == ' ') continue;
      const std::string key = file.substr(start, file.find('"', start) - start);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    return keys;
  };
  EXPECT_EQ(keys_at("  "), (std::vector<std::string>{"provider", "language", "segments", "text", "sanitization", "quality"}));
  EXPECT_EQ(keys_at("      "), (std::vector<std::string>{"start", "end", "text"}));
  EXPECT_EQ(keys_at("    "), (std::vector<std::string>{"input_segment_count", "kept_segment_count", "removed_segment_count",
                                                      "removed", "acceptable", "status", "reasons", "character_count",
                                                      "speech_seconds", "characters_per_speech_second",
                                                      "dominant_character_ratio", "compression_ratio"}));
}

TEST_F(TranscriptionTest, WhisperCppFailures) {
  add_project("p1");
  // No ffmpeg: blocked, with its missing-data item.
  install_whisper_cpp(good_transcript());
  EXPECT_EQ(blocked_message([&] { transcribe("p1"); }), "FFmpeg is unavailable for whisper.cpp audio extraction.");
  EXPECT_EQ(open_missing("shorts_ffmpeg"), 1);

  install_ffmpeg();
  // A hallucinated loop: rejected and kept aside, never accepted.
  install_whisper_cpp(looping_transcript());
  EXPECT_EQ(blocked_message([&] { transcribe("p1"); }),
            "Transcript quality gate failed: dominant_character_repetition, repetitive_transcript, "
            "repeated_token_loop");
  EXPECT_FALSE(fs::exists(transcript_path("p1")));
  const json rejected = json::parse(read_file(rejected_transcript_path("p1")));
  EXPECT_EQ(rejected["quality"]["status"], "rejected");
  EXPECT_EQ(rejected["sanitization"]["removed"][0]["reason"], "non_speech_marker");
  fs::remove(rejected_transcript_path("p1"));

  install_whisper_cpp({{"segments", json::array()}});
  EXPECT_EQ(blocked_message([&] { transcribe("p1"); }), "Speech transcription produced no caption segments.");

  whisper_.run_before_reply("");
  EXPECT_EQ(blocked_message([&] { transcribe("p1"); }), "whisper.cpp finished without a JSON transcript.");

  whisper_.reply("", 2, "model file is damaged");
  try {
    transcribe("p1");
    FAIL();
  } catch (const ShortsBlocked&) {
    FAIL() << "a failing tool is not a blocked step";
  } catch (const ShortsError& error) {
    EXPECT_STREQ(error.what(), "whisper.cpp transcription failed: model file is damaged");
  }
}

TEST_F(TranscriptionTest, ExternalTranscriberCommandAndFailures) {
  test::FakeTool python("python3");
  test::ScopedEnv interpreter(EXTERNAL_TRANSCRIBER_PYTHON_KEY, python.program().string());
  store::set_setting(db(), "SHORTS_WHISPER_MODEL", "medium");
  const auto answer = [&](const std::string& file_text, int exit_code = 0) {
    write_file(python.file("reply.json"), file_text);
    python.run_before_reply(test_media::argument_after("--output") + "/bin/cat \"$d/reply.json\" > \"$out\"\n");
    python.reply("", exit_code, exit_code == 0 ? "" : "CUDA not found");
  };
  answer(good_transcript().dump());
  EXPECT_EQ(transcribe("key1")["text"], "こんにちは");
  const fs::path output = fs::absolute("data/shorts/transcripts/key1-external.json").lexically_normal();
  EXPECT_EQ(python.args(),
            (std::vector<std::string>{"-m", "short_transcriber", "--media",
                                      fs::absolute("clip.mp4").lexically_normal().string(), "--output",
                                      output.string(), "--model", "medium", "--device", "cpu", "--compute-type",
                                      "int8", "--language", "ja", "--download-root",
                                      fs::absolute("data/tools/whisper-models").lexically_normal().string()}));
  EXPECT_TRUE(fs::is_directory("data/tools/whisper-models"));

  const std::vector<std::tuple<std::string, int, std::string>> failures = {
      {good_transcript().dump(), 1, "Speech transcription failed: faster-whisper transcription failed: CUDA not found"},
      {"[1, 2]", 0, "Speech transcription returned an invalid result object."},
      {"{broken", 0, "Speech transcription returned invalid JSON: "},
  };
  for (const auto& [text, code, message] : failures) {
    answer(text, code);
    const std::string got = blocked_message([&] { transcribe("key2"); });
    EXPECT_EQ(got.substr(0, message.size()), message) << got;
    if (code != 0) {
      EXPECT_FALSE(fs::exists("data/shorts/transcripts/key2-external.json")) << "a failed run leaves no output";
    }
  }
  python.run_before_reply("");
  python.reply("");
  EXPECT_EQ(blocked_message([&] { transcribe("key2"); }), "Speech transcription finished without a JSON transcript.");
}

// The shipped transcriber module, run by a real interpreter, over a stand-in
// faster_whisper package.
TEST_F(TranscriptionTest, ShippedTranscriberModuleWritesTheTranscriptRecord) {
  test::TempDir stand_in;
  write_file(stand_in / "faster_whisper" / "__init__.py", R"PY(
import json, os

class _Piece:
    def __init__(self, start, end, text):
        self.start, self.end, self.text = start, end, text

class _Info:
    language = "ja"

class WhisperModel:
    def __init__(self, model, device, compute_type, download_root=None):
        self.opened = {"model": model, "device": device, "compute_type": compute_type, "download_root": download_root}

    def transcribe(self, media, language, vad_filter):
        with open(os.environ["STAND_IN_CALLS"], "w") as out:
            json.dump(dict(self.opened, media=media, language=language, vad_filter=vad_filter), out)
        return iter([_Piece(0, 1.5, " こんにちは "), _Piece(1.5, 2.0, "  "), _Piece(2.0, 3.25, "元気です")]), _Info()
)PY");
  test::ScopedEnv calls("STAND_IN_CALLS", (stand_in / "calls.json").string());
  test::ScopedEnv interpreter(EXTERNAL_TRANSCRIBER_PYTHON_KEY, "/usr/bin/python3");
  {
    test::ScopedEnv no_library("PYTHONPATH", std::nullopt);
    EXPECT_EQ(transcriber_status(db())["available"], false) << "without faster-whisper the module cannot import";
  }
  test::ScopedEnv library("PYTHONPATH", stand_in.path().string());
  ASSERT_EQ(transcriber_status(db())["provider"], "faster_whisper_subprocess");

  add_project("p1");
  const json result = transcribe("p1");
  EXPECT_EQ(result["provider"], "faster_whisper");
  EXPECT_EQ(result["language"], "ja");
  EXPECT_EQ(result["segments"], json::parse(R"([{"start": 0.0, "end": 1.5, "text": "こんにちは"},
                                                  {"start": 2.0, "end": 3.25, "text": "元気です"}])"));
  EXPECT_EQ(result["text"], "こんにちは元気です");
  const std::string written = read_file("data/shorts/transcripts/p1-external.json");
  EXPECT_LT(written.find("\"provider\""), written.find("\"language\""));
  EXPECT_LT(written.find("\"segments\""), written.find("\"text\": \"こんにちは元気です\""));
  EXPECT_EQ(json::parse(read_file(stand_in / "calls.json")),
            (json{{"model", "small"},
                  {"device", "cpu"},
                  {"compute_type", "int8"},
                  {"download_root", fs::absolute("data/tools/whisper-models").lexically_normal().string()},
                  {"media", fs::absolute("clip.mp4").lexically_normal().string()},
                  {"language", "ja"},
                  {"vad_filter", true}}));

  // A library that fails is reported with its message.
  write_file(stand_in / "faster_whisper" / "__init__.py",
             "class WhisperModel:\n    def __init__(self, *a, **k):\n        raise RuntimeError('no CUDA device')\n");
  EXPECT_EQ(blocked_message([&] { transcribe("key2"); }),
            "Speech transcription failed: faster-whisper transcription failed: RuntimeError: no CUDA device");
}

TEST_F(TranscriptionTest, BrowserBackendRetriesALowQualityResultOnceInConservativeMode) {
  install_ffmpeg();
  test::TempDir browser_dir;
  test::ScopedEnv dir_env("CORVANE_FAKE_BROWSER_DIR", browser_dir.path().string());
  test::ScopedEnv mode("CORVANE_FAKE_BROWSER_MODE", "loop_unless_conservative");
  test::ScopedEnv browser("SHORTS_BROWSER_PATH", test_media::fake_browser().string());
  const auto runs = [&] {
    return fs::exists(browser_dir / "runs") ? static_cast<int>(read_file(browser_dir / "runs").size() / 4) : 0;
  };

  // Enrichment takes the rejection at once.
  EXPECT_EQ(blocked_message([&] { transcribe("key1", false); }).rfind(TRANSCRIPT_QUALITY_FAILED_PREFIX, 0), 0u);
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(fs::exists(rejected_transcript_path("key1")));

  // Production tries once more, conservatively, and that answer passes.
  add_project("p1");
  const json result = transcribe("p1");
  EXPECT_EQ(runs(), 3);
  EXPECT_EQ(result["text"], "今日はいい天気ですね");
  EXPECT_EQ(result["provider"], BROWSER_PROVIDER);
  EXPECT_TRUE(fs::is_directory("data/tools/transformers-browser-profile"));

  // A rejected transcript on disk puts the next run straight into conservative mode.
  const json again = transcribe("key1");
  EXPECT_EQ(runs(), 4);
  EXPECT_EQ(again["text"], "今日はいい天気ですね");
}

TEST_F(TranscriptionTest, BrowserBridgeFailureIsBlocked) {
  install_ffmpeg();
  test::TempDir browser_dir;
  test::ScopedEnv dir_env("CORVANE_FAKE_BROWSER_DIR", browser_dir.path().string());
  test::ScopedEnv mode("CORVANE_FAKE_BROWSER_MODE", "error_text");
  test::ScopedEnv browser("SHORTS_BROWSER_PATH", test_media::fake_browser().string());
  EXPECT_EQ(blocked_message([&] { transcribe("p9"); }), "Browser-WASM speech transcription failed: model exploded");
}

TEST_F(TranscriptionTest, IdsThatWouldLeaveTheTranscriptFolderAreRefused) {
  for (const std::string id : {"", "..", "../escape", "a/b"}) {
    EXPECT_THROW(transcribe_media(db(), id, "clip.mp4"), ValueError) << id;
  }
}

}  // namespace
}  // namespace corvane::shorts
