// The page the headless browser opens, and the token rule of the bridge server.
#include <openssl/crypto.h>

#include <string>

#include "corvane/platform/url.h"
#include "corvane/shorts/browser_bridge.h"

namespace corvane::shorts {

namespace {

constexpr const char* kCdnBase = "https://cdn.jsdelivr.net";

// Subresource Integrity digests ("sha384-..." of the exact bytes the CDN serves)
// of the library build and of the WebAssembly runtime it runs on (its loader
// module and its binary). A page whose digests are not filled in refuses to load
// anything.
constexpr const char* kOrtLoaderUrl = "";
constexpr const char* kOrtLoaderIntegrity = "";
constexpr const char* kOrtWasmUrl = "";
constexpr const char* kOrtWasmIntegrity = "";

// A JSON text that cannot end the script element it sits in.
std::string json_text(std::string_view text) {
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

const char* const TRANSFORMERS_JS_INTEGRITY = "";

std::string transformers_js_module_url() {
  return std::string(kCdnBase) + "/npm/@huggingface/transformers@" + TRANSFORMERS_JS_VERSION + "/+esm";
}

bool valid_token(std::string_view query, std::string_view run_token) {
  int count = 0;
  std::string value;
  for (const auto& [name, item] : platform::parse_query(query, true)) {
    if (name == "token") {
      ++count;
      value = item;
    }
  }
  if (count != 1 || run_token.empty() || value.size() != run_token.size()) return false;
  return CRYPTO_memcmp(value.data(), run_token.data(), value.size()) == 0;
}

std::string render_page(std::string_view run_token, std::string_view model, bool conservative) {
  const std::string module_url = transformers_js_module_url();
  const std::string generation = std::string(TRANSFORMERS_JS_VERSION) + ":" + std::string(model);
  bool pinned = *TRANSFORMERS_JS_INTEGRITY != '\0';
  for (const char* value : {kOrtLoaderUrl, kOrtLoaderIntegrity, kOrtWasmUrl, kOrtWasmIntegrity}) {
    pinned = pinned && *value != '\0';
  }

  nlohmann::json import_map = {{"imports", {{"transformers", module_url}}}};
  if (pinned) {
    import_map["integrity"] = {{module_url, TRANSFORMERS_JS_INTEGRITY}, {kOrtLoaderUrl, kOrtLoaderIntegrity}};
  }

  std::string page;
  page += "<!doctype html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<title>Short transcription</title>\n";
  page += "<script type=\"importmap\">" + import_map.dump() + "</script>\n";
  if (pinned) {
    page += "<link rel=\"modulepreload\" href=\"" + module_url + "\" integrity=\"" + TRANSFORMERS_JS_INTEGRITY +
            "\" crossorigin=\"anonymous\">\n";
  }
  page += "</head>\n<body>\n<p id=\"status\">文字起こしモデルを準備中</p>\n";
  page += "<script>\n";
  page += "window.CORVANE_RUN = {token: " + json_text(run_token) + ", model: " + json_text(model) +
          ", conservative: " + (conservative ? "true" : "false") + ", generation: " + json_text(generation) +
          ", loaderUrl: " + json_text(kOrtLoaderUrl) + ", wasmUrl: " + json_text(kOrtWasmUrl) +
          ", wasmIntegrity: " + json_text(kOrtWasmIntegrity) + "};\n";
  page += R"JS(function corvanePost(path, record) {
  return fetch(path + "?token=" + encodeURIComponent(window.CORVANE_RUN.token), {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify(record),
  });
}
function corvaneFail(error) {
  document.getElementById("status").textContent = "失敗";
  const text = error && (error.stack || error.message) ? (error.stack || error.message) : String(error);
  return corvanePost("/error", {error: text}).catch(() => {});
}
</script>
)JS";
  if (!pinned) {
    // Nothing downloaded may run unless it is pinned by a digest.
    page += "<script>\ncorvaneFail(new Error(\"The speech library build is not pinned by an integrity digest; "
            "nothing was loaded.\"));\n</script>\n";
    page += "</body>\n</html>\n";
    return page;
  }
  page += R"JS(<script type="module">
import { pipeline, env } from "transformers";
const run = window.CORVANE_RUN;
const status = document.getElementById("status");
try {
  env.allowLocalModels = false;
  env.useBrowserCache = true;
  const generationKey = "corvane-cache-generation";
  const storedGeneration = localStorage.getItem(generationKey);
  if (storedGeneration !== null && storedGeneration !== run.generation) {
    for (const name of await caches.keys()) await caches.delete(name);
  }
  localStorage.setItem(generationKey, run.generation);
  const wasmReply = await fetch(run.wasmUrl, {integrity: run.wasmIntegrity, mode: "cors"});
  if (!wasmReply.ok) throw new Error("WebAssembly runtime download failed: " + wasmReply.status);
  const wasmBlob = new Blob([await wasmReply.arrayBuffer()], {type: "application/wasm"});
  env.backends.onnx.wasm.wasmPaths = {mjs: run.loaderUrl, wasm: URL.createObjectURL(wasmBlob)};
  env.backends.onnx.wasm.numThreads = 1;
  env.backends.onnx.wasm.proxy = false;
  const recognizer = await pipeline("automatic-speech-recognition", run.model, {device: "wasm", dtype: "q8"});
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
} catch (error) {
  await corvaneFail(error);
}
</script>
</body>
</html>
)JS";
  return page;
}

}  // namespace corvane::shorts
