/*
 * Queued steps leave in first-in order, one for each send, which returns the response or throws
 * the failure. One mutex guards both the queue and the record of requests, so a client may send
 * from another thread than the test's.
 */
#include "support/scripted_transport.h"

#include <stdexcept>

namespace corvane::test {

void ScriptedTransport::enqueue(platform::HttpResponse response) {
  std::lock_guard lock(mutex_);
  steps_.emplace_back(std::move(response));
}

void ScriptedTransport::enqueue_json(int status, const nlohmann::json& body) {
  platform::HttpResponse response;
  response.status = status;
  response.headers.add("Content-Type", "application/json");
  response.body = body.dump();
  // Takes the lock through enqueue; holding mutex_ here as well would deadlock, since it is not
  // recursive.
  enqueue(std::move(response));
}

void ScriptedTransport::enqueue_failure(platform::NetworkErrorKind kind, std::string reason) {
  std::lock_guard lock(mutex_);
  steps_.emplace_back(platform::NetworkError(kind, reason));
}

platform::HttpResponse ScriptedTransport::send(const platform::HttpRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the queue is looked at, so requests that fail or find no answer also show up
  // in requests().
  requests_.push_back(request);
  if (steps_.empty()) {
    throw std::logic_error("ScriptedTransport: no answer queued for " + request.method + " " +
                           request.url);
  }
  Step step = std::move(steps_.front());
  steps_.pop_front();
  if (auto* failure = std::get_if<platform::NetworkError>(&step)) throw *failure;
  return std::get<platform::HttpResponse>(std::move(step));
}

std::vector<platform::HttpRequest> ScriptedTransport::requests() const {
  // Returns a copy made under the lock, so the test can examine it while sends go on.
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedTransport::pending() const {
  std::lock_guard lock(mutex_);
  return steps_.size();
}

}  // namespace corvane::test
