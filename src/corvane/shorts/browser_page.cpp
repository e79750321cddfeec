// The page the headless browser opens, and the token rule of the bridge server.
#include <openssl/crypto.h>

#include <atomic>
#include <string>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/url.h"
#include "corvane/shorts/browser_bridge.h"
#include "corvane/shorts/speech_library.h"

namespace corvane::shorts {

namespace {

// Starts at the header's default and is read once for a page, in render_page, so a new value
// reaches only pages rendered after it is set. It is atomic so that it can be set while another
// thread renders.
std::atomic<double> model_stall_seconds{MODEL_DOWNLOAD_STALL_SECONDS};

// A JSON text that cannot end the script element it sits in.
std::string json_text(std::string_view text) {
  // dump() supplies the quotes and escapes, so the result is a complete string literal for JSON
  // and for JavaScript. It throws when the text is not valid UTF-8.
  const std::string encoded = nlohmann::json(std::string(text)).dump();
  std::string out;
  for (const char c : encoded) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

namespace testing {
void set_model_stall_seconds(double seconds) { model_stall_seconds = seconds; }
}  // namespace testing

std::string library_file_address(std::string_view name, std::string_view run_token) {
  // Name and token go in as they are, without percent-encoding, so both must consist of characters
  // that need none in an address. Name "a.js" with token "t1" gives "/lib/a.js?token=t1".
  return "/lib/" + std::string(name) + "?token=" + std::string(run_token);
}

// Accepts a query only when it names the token exactly once. "token=a&token=b" counts two and
// fails even if one of them is right, so it never matters which of several values would win.
bool valid_token(std::string_view query, std::string_view run_token) {
  int count = 0;
  std::string value;
  for (const auto& [name, item] : platform::parse_query(query, true)) {
    if (name == "token") {
      ++count;
      value = item;
    }
  }
  // An empty run token refuses every request, as otherwise an empty value would equal it. The
  // lengths must agree before the comparison, because CRYPTO_memcmp reads the same number of bytes
  // from both sides; its running time does not depend on where they differ.
  if (count != 1 || run_token.empty() || value.size() != run_token.size()) return false;
  return CRYPTO_memcmp(value.data(), run_token.data(), value.size()) == 0;
}

// Values that vary by run are worked out here and handed to the page in one object,
// window.CORVANE_RUN. The long script below reads them from there and so stays a fixed text. The
// three library names must be known to pinned_library_file, since its result is dereferenced
// directly.
std::string render_page(std::string_view run_token, std::string_view model, bool conservative) {
  // With the default model this is "3.8.1:onnx-community/whisper-small". The page keeps it in
  // localStorage and empties the browser's caches when the stored value differs, so a change of
  // library or model does not run on files cached for the previous pair.
  const std::string generation = std::string(TRANSFORMERS_JS_VERSION) + ":" + std::string(model);
  const std::string module_url = library_file_address(LIBRARY_MODULE_FILE, run_token);
  const std::string loader_url = library_file_address(LIBRARY_LOADER_FILE, run_token);
  const std::string wasm_url = library_file_address(LIBRARY_WASM_FILE, run_token);
  // The browser refuses a module or a fetch whose bytes do not match these digests.
  const nlohmann::json import_map = {
      {"imports", {{"transformers", module_url}}},
      {"integrity",
       {{module_url, pinned_library_file(LIBRARY_MODULE_FILE)->integrity},
        {loader_url, pinned_library_file(LIBRARY_LOADER_FILE)->integrity}}},
  };
  // The page uses these names only in its messages, to say which library file was refused.
  const nlohmann::json files = {
      {"module", LIBRARY_MODULE_FILE}, {"loader", LIBRARY_LOADER_FILE}, {"wasm", LIBRARY_WASM_FILE}};

  std::string page;
  page += "<!doctype html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<title>Short transcription</title>\n";
  // The import map has to stand before the module script, because the browser resolves the bare
  // name "transformers" through it.
  page += "<script type=\"importmap\">" + import_map.dump() + "</script>\n";
  page += "</head>\n<body>\n<p id=\"status\">文字起こしモデルを準備中</p>\n";
  page += "<script>\n";
  // This is a classic script, which runs while the page is parsed. Module scripts wait until
  // parsing ends, so the object and the helper functions exist by the time main() starts.
  page += "window.CORVANE_RUN = {token: " + json_text(run_token) + ", model: " + json_text(model) +
          ", conservative: " + (conservative ? "true" : "false") + ", generation: " + json_text(generation) +
          ", loaderUrl: " + json_text(loader_url) + ", wasmUrl: " + json_text(wasm_url) +
          ", wasmIntegrity: " + json_text(pinned_library_file(LIBRARY_WASM_FILE)->integrity) +
          ", files: " + files.dump() + ", hub: " + json_text(platform::endpoint(platform::endpoints::MODEL_HUB)) +
          ", stallSeconds: " + nlohmann::json(model_stall_seconds.load()).dump() + "};\n";
  // The text continues the script element opened above. main() loads the library, then the model,
  // then transcribes and posts to /result; an exception on the way goes to /error through
  // corvaneFail, which ignores a failed post because there is nowhere left to report it. The stall
  // timer looks every 250 ms, but only while a file is pending or no progress event has arrived,
  // so slow work after the downloads does not count as a stall.
  page += R"JS(function corvanePost(path, record) {
  return fetch(path + "?token=" + encodeURIComponent(window.CORVANE_RUN.token), {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify(record),
  });
}
function corvaneFail(error) {
  document.getElementById("status").textContent = "失敗";
  return corvanePost("/error", {error: corvaneText(error)}).catch(() => {});
}
function corvaneText(error) {
  return error && error.message ? error.message : String(error);
}
</script>
<script type="module">
const run = window.CORVANE_RUN;
const status = document.getElementById("status");

function refused(file, error) {
  return new Error("The speech library file " + file + " was refused: it does not match its pinned integrity " +
                   "digest or could not be loaded (" + corvaneText(error) + ").");
}

// Every pinned file is checked before any model work starts.
async function loadLibrary() {
  let library;
  try { library = await import("transformers"); } catch (error) { throw refused(run.files.module, error); }
  try { await import(run.loaderUrl); } catch (error) { throw refused(run.files.loader, error); }
  try {
    const reply = await fetch(run.wasmUrl, {integrity: run.wasmIntegrity});
    if (!reply.ok) throw new Error("HTTP " + reply.status);
    const wasm = new Blob([await reply.arrayBuffer()], {type: "application/wasm"});
    return {library, wasmUrl: URL.createObjectURL(wasm)};
  } catch (error) {
    throw refused(run.files.wasm, error);
  }
}

// The model comes from the hub at first use. A download that makes no progress for
// stallSeconds, or fails, ends the run at once with the model's name.
function loadModel(pipeline) {
  return new Promise((resolve, reject) => {
    const pending = new Set();
    let heard = false;
    let last = Date.now();
    const failed = (detail) => new Error("The speech model " + run.model + " could not be downloaded from the model hub (" +
                                         run.hub + "): " + detail);
    const timer = setInterval(() => {
      if ((pending.size > 0 || !heard) && Date.now() - last > run.stallSeconds * 1000) {
        clearInterval(timer);
        reject(failed("no answer for " + run.stallSeconds + " seconds."));
      }
    }, 250);
    const progress_callback = (event) => {
      heard = true;
      last = Date.now();
      if (event && event.file && event.status === "initiate") pending.add(event.file);
      if (event && event.file && event.status === "done") pending.delete(event.file);
    };
    pipeline("automatic-speech-recognition", run.model, {device: "wasm", dtype: "q8", progress_callback}).then(
      (recognizer) => { clearInterval(timer); resolve(recognizer); },
      (error) => {
        clearInterval(timer);
        reject(pending.size > 0 || !heard ? failed(corvaneText(error))
                                          : new Error("The speech model " + run.model + " could not be loaded: " +
                                                      corvaneText(error)));
      });
  });
}

async function main() {
  const {library, wasmUrl} = await loadLibrary();
  const {pipeline, env} = library;
  env.allowLocalModels = false;
  env.useBrowserCache = true;
  env.remoteHost = run.hub + "/";
  const generationKey = "corvane-cache-generation";
  const storedGeneration = localStorage.getItem(generationKey);
  if (storedGeneration !== null && storedGeneration !== run.generation) {
    for (const name of await caches.keys()) await caches.delete(name);
  }
  localStorage.setItem(generationKey, run.generation);
  env.backends.onnx.wasm.wasmPaths = {mjs: new URL(run.loaderUrl, location.href).href, wasm: wasmUrl};
  env.backends.onnx.wasm.numThreads = 1;
  env.backends.onnx.wasm.proxy = false;
  const recognizer = await loadModel(pipeline);
  status.textContent = "音声を文字起こし中";
  const options = {
    language: "japanese",
    task: "transcribe",
    chunk_length_s: run.conservative ? 20 : 30,
    stride_length_s: run.conservative ? 3 : 5,
    return_timestamps: true,
  };
  if (run.conservative) {
    options.max_new_tokens = 128;
    options.condition_on_prev_tokens = false;
    options.no_speech_threshold = 0.6;
    options.compression_ratio_threshold = 2.4;
    options.logprob_threshold = -1.0;
  }
  const output = await recognizer("/audio.wav?token=" + encodeURIComponent(run.token), options);
  const segments = [];
  for (const chunk of output.chunks || []) {
    const stamp = chunk.timestamp || [];
    const start = Number(stamp[0]);
    const end = Number(stamp[1]);
    const text = String(chunk.text || "").trim();
    if (Number.isFinite(start) && Number.isFinite(end) && end > start && text) segments.push({start, end, text});
  }
  const text = String(output.text || "").trim() || segments.map((s) => s.text).join("").trim();
  const reply = await corvanePost("/result", {
    provider: "transformers_js_browser_wasm", model: run.model, language: "ja", segments, text,
  });
  if (!reply.ok) throw new Error("Result upload failed: " + reply.status);
  status.textContent = "完了";
}

main().catch((error) => corvaneFail(error));
</script>
</body>
</html>
)JS";
  // The posted segments hold only chunks with text and an end after their start. A null end
  // becomes Number(null) = 0 and drops the chunk, though its words can still arrive in the whole
  // text, which is built from the segments only when the model returned none.
  return page;
}

}  // namespace corvane::shorts
