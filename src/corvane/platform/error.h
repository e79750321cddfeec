#pragma once
// The root of Corvane's error classes. Each area derives its own (TwitchError,
// SecretStoreError, ...); ValueError marks an invalid request with an English message.
#include <stdexcept>
#include <string>

namespace corvane {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueError : public Error {
 public:
  using Error::Error;
};

}  // namespace corvane
