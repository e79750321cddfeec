// The YouTube resumable upload once its session exists: sending the file, and
// asking the session what it holds after an answer that does not finish it.
#include <functional>

#include <fmt/format.h>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/url.h"
#include "corvane/shorts/publish_clients.h"

namespace corvane::shorts {
namespace {

// Used for the empty status query. Sending file bytes gets the longer limit below, counted for
// each PUT.
constexpr double kApiTimeout = 60;
constexpr double kYouTubeFileTimeout = 900;
// Answers that do not finish the upload, taken up again before giving up.
constexpr int kRecoveries = 3;

// One exchange with the session; a refused token is refreshed once. Error
// statuses come back as answers; only no answer throws.
platform::HttpResponse session_exchange(store::Db& db, platform::HttpTransport& transport,
                                        platform::HttpRequest request) {
  request.follow_redirects = false;  // 308 here means "resume", not a redirect
  // Fetched anew for each exchange, so an upload that runs for a long time picks up a token
  // refreshed in the meantime.
  std::string token = youtube_access_token(db, transport);
  for (int attempt = 0;; ++attempt) {
    request.headers.set("Authorization", "Bearer " + token);
    platform::HttpResponse response = send_publish_request(transport, request);
    // At most two rounds: a first 401 forces a refresh, and whatever the second round answers is
    // returned, another 401 included.
    if (response.status != 401 || attempt > 0) return response;
    try {
      token = youtube_access_token(db, transport, true);
    } catch (const PublishBlocked&) {
      return response;  // nothing to refresh with: the refusal stands
    }
  }
}

// The bytes a 308 answer says the session holds: "Range: bytes=0-N" is N + 1.
std::uint64_t received_bytes(const platform::HttpResponse& response) {
  // "bytes=0-524287" gives 524288, which is also the next offset to send. No header, or one
  // without a readable end, gives 0, so sending starts again from the first byte.
  const auto range = response.headers.get("Range");
  if (!range) return 0;
  const auto dash = range->rfind('-');
  if (dash == std::string::npos) return 0;
  try {
    return std::stoull(range->substr(dash + 1)) + 1;
  } catch (const std::exception&) {
    return 0;
  }
}

// Takes JSON text, so callers that hold a decoded answer dump it first. An answer without an id is
// an error, because the id becomes the job's remote_id and the address of the video.
nlohmann::json upload_result(const std::string& body) {
  nlohmann::json answer = decode_json(body);
  auto id_it = answer.find("id");
  if (id_it == answer.end() || !id_it->is_string() || id_it->get_ref<const std::string&>().empty()) {
    throw PublishError("YouTube upload completed without a video id.");
  }
  const std::string video_id = id_it->get<std::string>();
  return {
      {"status", "processing"},
      {"remote_id", video_id},
      {"remote_url",
       platform::build_url(platform::endpoint(platform::endpoints::YOUTUBE_WEB) + "/watch", {{"v", video_id}})},
      {"response", answer},
  };
}

std::uint64_t size_of(const std::filesystem::path& file_path) {
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(file_path, error);
  if (error) throw PublishError("Rendered video file is not readable: " + file_path.string());
  return size;
}

}  // namespace

// Returns only for a finished or an incomplete session; every other status throws. `received`
// stays 0 when the session is complete, so callers have to look at `complete` first.
YouTubeSessionState query_youtube_upload_session(store::Db& db, platform::HttpTransport& transport,
                                                 const std::string& session_url, std::uint64_t file_size) {
  platform::HttpRequest request;
  request.method = "PUT";
  request.url = session_url;
  request.headers.add("Content-Range", fmt::format("bytes */{}", file_size));
  request.timeout_seconds = kApiTimeout;
  const platform::HttpResponse response = session_exchange(db, transport, request);
  YouTubeSessionState state;
  if (response.status == 200 || response.status == 201) {
    state.complete = true;
    state.answer = decode_json(response.body);
  } else if (response.status == 308) {
    state.received = received_bytes(response);
  } else if (response.status == 404 || response.status == 410) {
    throw UploadSessionGone(std::string(MSG_UPLOAD_SESSION_GONE));
  } else {
    throw_publish_http_error(response);
  }
  return state;
}

// Each round sends everything from `offset` to the end of the file, then either finishes, moves
// `offset` to what the session holds, or throws.
nlohmann::json send_youtube_file(store::Db& db, platform::HttpTransport& transport, const std::string& session_url,
                                 const std::filesystem::path& file_path, std::uint64_t offset) {
  const std::uint64_t size = size_of(file_path);
  // Counts over the whole call and is never reset, so progress in between does not give new
  // attempts.
  int recoveries = 0;
  // Asks the session where it stands after an answer that did not finish it.
  const auto recover = [&](const std::function<void()>& give_up) -> std::optional<nlohmann::json> {
    // `give_up` has to throw, as nothing here stops the round otherwise. The fourth recovery ends
    // the upload without another query.
    if (++recoveries > kRecoveries) give_up();
    // A failure of the query itself is not recovered; it leaves send_youtube_file as it is.
    const YouTubeSessionState state = query_youtube_upload_session(db, transport, session_url, size);
    if (state.complete) return upload_result(state.answer.dump());
    offset = state.received;
    return std::nullopt;
  };
  for (;;) {
    // Nothing is left to send and a range built from this offset would end before it starts, so
    // the session is asked for its video instead. An empty file skips this and goes out as a plain
    // PUT.
    if (offset >= size && size > 0) {
      if (auto done = recover([&] {
            throw PublishError(fmt::format("YouTube upload session holds all {} bytes but gave no video.", size));
          })) {
        return *done;
      }
      continue;
    }
    platform::HttpRequest put;
    put.method = "PUT";
    put.url = session_url;
    put.headers.add("Content-Type", "video/mp4");
    // From byte 0 the whole file goes out without a range. A resumed part names its own: offset
    // 524288 of 1000000 bytes gives "bytes 524288-999999/1000000".
    if (offset > 0) put.headers.add("Content-Range", fmt::format("bytes {}-{}/{}", offset, size - 1, size));
    put.body_file = platform::HttpFileBody{file_path, offset, std::nullopt};
    put.timeout_seconds = kYouTubeFileTimeout;
    platform::HttpResponse response;
    try {
      response = session_exchange(db, transport, put);
    } catch (const PublishBlocked&) {
      // A refusal is passed on at once, so that it is not retried like a lost connection in the
      // handler below.
      throw;
    } catch (const PublishError& lost) {
      const std::string message = lost.what();
      if (auto done = recover([&] { throw PublishError(message); })) return *done;
      continue;
    }
    if (response.status == 200 || response.status == 201) return upload_result(response.body);
    if (response.status == 404 || response.status == 410) throw UploadSessionGone(std::string(MSG_UPLOAD_SESSION_GONE));
    if (response.status == 308) {
      const std::uint64_t held = received_bytes(response);
      // A session that takes nothing more is asked, a few times, before giving up.
      if (held <= offset && ++recoveries > kRecoveries) {
        throw PublishError(fmt::format("YouTube upload session stopped taking bytes at {} of {}.", held, size));
      }
      // Follows the session's own count even when that lies below the old offset; those bytes are
      // then sent again.
      offset = held;
      continue;
    }
    if (response.status >= 500) {
      // When the attempts are used up, the error thrown is the one for this 5xx answer.
      if (auto done = recover([&] { throw_publish_http_error(response); })) return *done;
      continue;
    }
    throw_publish_http_error(response);
  }
}

nlohmann::json resume_youtube_upload(store::Db& db, platform::HttpTransport& transport,
                                     const std::string& session_url, const std::filesystem::path& file_path) {
  // The session is asked first because the last stored state may be out of date: the video may
  // already be complete, or more bytes may have arrived.
  const YouTubeSessionState state = query_youtube_upload_session(db, transport, session_url, size_of(file_path));
  if (state.complete) return upload_result(state.answer.dump());
  return send_youtube_file(db, transport, session_url, file_path, state.received);
}

}  // namespace corvane::shorts
