// Text and pattern costs on realistic stream titles and headlines; requests per
// second of the loopback HTTP server.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/platform/http_server.h"
#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"

namespace {

using namespace corvane::platform;

// Times the platform text functions on a fixed set of titles, and the HTTP server over real
// loopback sockets. Apart from the regex compile, each text benchmark hands one function to
// over_titles, which applies it to the 200 strings built here once. The socket benchmark runs on
// several threads against one shared server and counts the answers that are not a 200.
const std::vector<std::string>& titles() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    const char* samples[] = {
        "【新作】ＡＢＣ１２３のゲーム実況　ｶﾞﾝﾊﾞﾙ！ Day2 - YouTube",
        "Just Chatting: 雑談配信 ～ 今日のニュースについて話そう",
        "『星の旅人』最新アップデート配信開始、PS5/Switch版も発表",
        "Weekly 4Gamer: 今週のセール情報まとめ（最大80％OFF）",
        "ELDEN RING DLC 初見プレイ #3 Shadow of the Erdtree",
        "ΣΑΣ Straße İstanbul mixed-case Latin headline for folding",
    };
    for (int i = 0; i < 200; ++i) out.emplace_back(samples[i % 6]);
    return out;
  }();
  return texts;
}

// One iteration is 200 calls of fn, so the time per iteration covers the whole set and the items
// rate gives the cost per call.
template <typename Fn>
void over_titles(benchmark::State& state, Fn fn) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& t : titles()) {
      benchmark::DoNotOptimize(fn(t));
      bytes += t.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * titles().size()));
}

void BM_Nfkc(benchmark::State& s) { over_titles(s, [](const std::string& t) { return nfkc(t); }); }
// The lambda ignores the title and normalizes the same ASCII text, which NFKC leaves unchanged.
void BM_NfkcAscii(benchmark::State& s) {
  const std::string text = "a plain ascii stream title of some length, day 2";
  over_titles(s, [&](const std::string&) { return nfkc(text); });
}
void BM_Lower(benchmark::State& s) { over_titles(s, [](const std::string& t) { return lower(t); }); }
void BM_Casefold(benchmark::State& s) { over_titles(s, [](const std::string& t) { return casefold(t); }); }
void BM_CollapseWhitespace(benchmark::State& s) {
  over_titles(s, [](const std::string& t) { return collapse_whitespace(t); });
}
void BM_CodePointLength(benchmark::State& s) {
  over_titles(s, [](const std::string& t) { return code_point_length(t); });
}
void BM_RegexTokens(benchmark::State& s) {
  // Static, so it is compiled before the loop and the lambda needs no capture. "PS5/Switch" gives
  // two tokens, while the 3 in "#3" is too short to give one.
  static const Regex token(R"([A-Za-z][A-Za-z0-9_]{2,}|[0-9]{3,}|[\u3040-\u30ff\u3400-\u9fff]{2,})");
  over_titles(s, [](const std::string& t) { return token.find_all(t).size(); });
}
void BM_RegexContainsIgnoreCase(benchmark::State& s) {
  // None of the six samples holds any of these alternatives, so each call measures a miss.
  static const Regex event(R"(ウォッチパーティー|watch\s*party|playoffs?\s+day|生放送)", RegexFlags::ignore_case);
  over_titles(s, [](const std::string& t) { return event.contains(t); });
}
void BM_RegexReplaceWhitespace(benchmark::State& s) {
  static const Regex ws(R"(\s+)");
  over_titles(s, [](const std::string& t) { return ws.replace_all(t, " "); });
}
void BM_RegexCompile(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(Regex(R"(^(?:を|が|は|で|にて|日に|日|に|の)?(?:配信|発表|公開)(?:予定|開始|へ|中|した)?$)"));
}

// One connection per request, as browsers and the launcher's probe use the server.
corvane::platform::HttpServer& loopback_server() {
  // C++ initializes a static local once even when several benchmark threads arrive together: the
  // others wait, then use the same running server.
  static const auto server = [] {
    auto s = std::make_unique<HttpServer>(HttpServerOptions{.name = "bench"}, [](const HttpServerRequest&) {
      return HttpServerResponse::text(200, "{\"ok\": true}", "application/json; charset=utf-8");
    });
    s->start();
    return s;
  }();
  return *server;
}

void BM_LoopbackServerRequest(benchmark::State& state) {
  const std::uint16_t port = loopback_server().port();
  const std::string request = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::int64_t failures = 0;
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A short send counts as a failure too. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE that would end the benchmark.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
    std::string answer;
    char buffer[4096];
    // Reads until the server closes, which is how an HTTP/1.0 answer without keep-alive ends; a
    // connection held open would block here.
    while (ok) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok || answer.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}

// Runs with 1, 2, 4 and 8 threads, on wall time because CPU time would leave out the waiting in
// connect and recv.
BENCHMARK(BM_LoopbackServerRequest)->ThreadRange(1, 8)->UseRealTime();

BENCHMARK(BM_Nfkc);
BENCHMARK(BM_NfkcAscii);
BENCHMARK(BM_Lower);
BENCHMARK(BM_Casefold);
BENCHMARK(BM_CollapseWhitespace);
BENCHMARK(BM_CodePointLength);
BENCHMARK(BM_RegexTokens);
BENCHMARK(BM_RegexContainsIgnoreCase);
BENCHMARK(BM_RegexReplaceWhitespace);
BENCHMARK(BM_RegexCompile);

}  // namespace

BENCHMARK_MAIN();
