#pragma once
// Errors of the shorts pipeline. `ShortsError`: an operation cannot be done (a
// candidate or project that does not exist, an invalid edit, an unsupported option
// or reason, a media tool that failed); `ShortsBlocked`: a prerequisite or a remote
// state is missing (a missing tool, no speech, a rejected transcript).
//
// Errors of the shorts pipeline's publishing. `PublishBlocked` is a refusal the
// operator must act on (credentials, consent, a 401/403); `PublishError` is any
// other failure of a publishing call, whose job state the caller decides.
#include "corvane/platform/error.h"

namespace corvane::shorts {

class ShortsError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

class ShortsBlocked : public ShortsError {
 public:
  using ShortsError::ShortsError;
};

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
