#pragma once
// An HttpTransport for unit tests of clients: answers (or failures) are handed
// out in the order queued, and every request is recorded. With nothing queued a
// request fails the test with a clear message rather than hanging or guessing.
#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"

namespace corvane::test {

class ScriptedTransport : public platform::HttpTransport {
 public:
  void enqueue(platform::HttpResponse response);
  // A status with a JSON body.
  void enqueue_json(int status, const nlohmann::json& body);
  // A request that gets no answer.
  void enqueue_failure(platform::NetworkErrorKind kind, std::string reason);

  platform::HttpResponse send(const platform::HttpRequest& request) override;

  std::vector<platform::HttpRequest> requests() const;
  std::size_t pending() const;

 private:
  using Step = std::variant<platform::HttpResponse, platform::NetworkError>;
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<platform::HttpRequest> requests_;
};

}  // namespace corvane::test
