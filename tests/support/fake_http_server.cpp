/*
 * Plays back scripted HTTP answers and records what clients sent. The platform server hands each
 * request to answer(), which logs it, picks a queued or fixed answer, sits out its delay and
 * builds the response. One mutex guards the scripts, log and counters shared by handler calls and
 * the test, and one condition variable serves both waiting tests and delayed answers.
 */
#include "support/fake_http_server.h"

#include <filesystem>

namespace corvane::test {

FakeAnswer FakeAnswer::json(const nlohmann::json& record, int status) {
  FakeAnswer answer;
  answer.status = status;
  answer.headers.add("Content-Type", "application/json");
  answer.body = record.dump();
  return answer;
}

FakeAnswer FakeAnswer::text(std::string body, int status, std::string content_type) {
  FakeAnswer answer;
  answer.status = status;
  answer.headers.add("Content-Type", std::move(content_type));
  answer.body = std::move(body);
  return answer;
}

FakeHttpServer::FakeHttpServer() {
  platform::HttpServerOptions options;
  options.name = "fake-http";
  options.max_body_bytes = 256u << 20;
  // The handler can run as soon as start() is called. server_ is declared last, so the fields the
  // handler uses already exist by then.
  server_ = std::make_unique<platform::HttpServer>(
      options, [this](const platform::HttpServerRequest& request) { return answer(request); });
  server_->start();
}

FakeHttpServer::~FakeHttpServer() {
  {
    // Setting the flag and notifying before stop() wakes handlers held in a scripted delay, so
    // shutdown need not sit the delay out.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void FakeHttpServer::set(const std::string& method, const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  fixed_[{method, path}] = std::move(answer);
}

void FakeHttpServer::enqueue(const std::string& method, const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  queued_[{method, path}].push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(const std::string& method,
                                                         const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& r : log_) {
    if (r.method == method && r.path == path) matching.push_back(r);
  }
  return matching;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

// Counts answers since the last clear_log(), not new ones: with 3 already answered, a count of 3
// returns at once.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return answered_ >= count; });
}

void FakeHttpServer::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  answered_ = 0;
}

platform::HttpServerResponse FakeHttpServer::answer(const platform::HttpServerRequest& request) {
  FakeAnswer scripted;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    log_.push_back({request.method, request.path, request.query, request.headers, request.body});
    const Key key{request.method, request.path};
    // A drained queue stays in the map, so emptiness is tested too. With 503 queued and 200 fixed,
    // three requests get 503, 200, 200.
    if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
      scripted = std::move(q->second.front());
      q->second.pop_front();
      found = true;
    } else if (auto f = fixed_.find(key); f != fixed_.end()) {
      // Copied, not moved, since the fixed answer must serve later requests too.
      scripted = f->second;
      found = true;
    }
  }
  if (scripted.delay_seconds > 0) {
    std::unique_lock lock(mutex_);
    // The wait frees the mutex so other requests go on, and the predicate ignores wake-ups caused
    // by their answers.
    changed_.wait_for(lock, std::chrono::duration<double>(scripted.delay_seconds),
                      [this] { return stopping_; });
  }
  platform::HttpServerResponse response;
  if (!found) {
    response = platform::HttpServerResponse::text(
        404, "no scripted answer for " + request.method + " " + request.path, "text/plain");
  } else {
    response.status = scripted.status;
    response.headers = scripted.headers;
    if (scripted.body_file) {
      // The file must exist when the request is answered, because file_size throws otherwise.
      response.file = platform::HttpFileRange{*scripted.body_file, 0,
                                              std::filesystem::file_size(*scripted.body_file)};
    } else {
      response.body = std::move(scripted.body);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Counted before the response is handed back, so a woken test may run before the client has
    // received it.
    ++answered_;
  }
  changed_.notify_all();
  return response;
}

}  // namespace corvane::test
