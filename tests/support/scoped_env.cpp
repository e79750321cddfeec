/*
 * Each constructor remembers the present state before it changes it, and the destructor puts it
 * back, so overlapping scopes must end in reverse order.
 */
#include "support/scoped_env.h"

#include <cstdlib>
#include <ctime>

namespace corvane::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // previous_ stays empty for a variable that was not set, which differs from one set to "": the
  // destructor unsets the first and restores the second.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  env_.emplace("TZ", tz);
  tzset();
}
ScopedTimeZone::~ScopedTimeZone() {
  // TZ must be restored before tzset, which reads it.
  env_.reset();
  tzset();
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}
ScopedCwd::~ScopedCwd() {
  // The error_code form keeps a vanished folder from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace corvane::test
