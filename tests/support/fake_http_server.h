#pragma once
// A scripted HTTP server on an ephemeral 127.0.0.1 port, on the platform server,
// for testing the clients of outside services. Answers are scripted per method
// and raw path: queued answers are used once each, in order; after them the
// fixed answer of that method and path, else 404. Every request is logged.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_server.h"

namespace corvane::test {

struct FakeAnswer {
  int status = 200;
  platform::HttpHeaders headers;
  std::string body;
  std::optional<std::filesystem::path> body_file;  // streamed in place of `body`
  double delay_seconds = 0;  // before answering (real time; cut short by stop)

  static FakeAnswer json(const nlohmann::json& record, int status = 200);
  static FakeAnswer text(std::string body, int status = 200,
                         std::string content_type = "text/plain; charset=utf-8");
};

struct RecordedRequest {
  std::string method;
  std::string path;   // raw
  std::string query;  // raw
  platform::HttpHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // The answer for every request to method and path that finds no queued one.
  void set(const std::string& method, const std::string& path, FakeAnswer answer);
  // An answer used once, after those queued before it.
  void enqueue(const std::string& method, const std::string& path, FakeAnswer answer);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  std::size_t request_count() const;
  // Waits (real time, bounded) until `count` requests have been answered.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void clear_log();

  platform::HttpServer& server() { return *server_; }

 private:
  platform::HttpServerResponse answer(const platform::HttpServerRequest& request);

  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<Key, std::deque<FakeAnswer>> queued_;
  std::map<Key, FakeAnswer> fixed_;
  std::vector<RecordedRequest> log_;
  std::size_t answered_ = 0;
  std::unique_ptr<platform::HttpServer> server_;
};

}  // namespace corvane::test
