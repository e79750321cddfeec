#pragma once
// Errors of the shorts pipeline's publishing. `PublishBlocked` is a refusal the
// operator must act on (credentials, consent, a 401/403); `PublishError` is any
// other failure of a publishing call, whose job state the caller decides.
#include "corvane/platform/error.h"

namespace corvane::shorts {

class PublishError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

class PublishBlocked : public PublishError {
 public:
  using PublishError::PublishError;
};

// YouTube Analytics has no figures for the video yet.
class YouTubeAnalyticsNotReady : public PublishError {
 public:
  using PublishError::PublishError;
};

}  // namespace corvane::shorts
