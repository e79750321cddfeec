#pragma once
// Twitch's refusal of the credentials in use: a token it kept answering with HTTP
// 401 after the one forced refresh, or an authorization the streamer revoked (an
// EventSub revocation "authorization_revoked" of the own channel's subscriptions).
// Nothing that runs on its own can mend either, so automatic work waits for new
// credentials instead of retrying. A refusal belongs to the token it was recorded
// for (kept as a digest of client id and token, never the token): a new login, a
// refresh, another token or client id set by hand or in the environment ends it.
#include <optional>
#include <string>
#include <string_view>

#include "corvane/store/db.h"
#include "corvane/twitch/helix_client.h"

namespace corvane::twitch {

// The plain setting that holds the refusal as canonical JSON: credentials_sha256,
// kind, detail, recorded_at.
inline constexpr std::string_view TWITCH_TOKEN_REFUSAL = "TWITCH_TOKEN_REFUSAL";

inline constexpr std::string_view REFUSAL_REJECTED = "rejected";  // HTTP 401 that stayed
inline constexpr std::string_view REFUSAL_REVOKED = "revoked";    // authorization_revoked

struct TokenRefusal {
  std::string kind;         // REFUSAL_REJECTED or REFUSAL_REVOKED
  std::string detail;       // what Twitch answered
  std::string recorded_at;  // now_iso form
};

// Records the refusal of `credentials`' token; commits.
void record_token_refusal(store::Db& db, const TwitchCredentials& credentials, std::string_view kind,
                          std::string_view detail);

// The refusal of the credentials load_credentials gives now; nothing when there is
// none, or when it was recorded for other credentials.
std::optional<TokenRefusal> token_refusal(store::Db& db);

// The one line that says what to do, the same wherever it is reported. It holds
// "Twitch credentials", as the lines of missing credentials do.
std::string token_refusal_message(const TokenRefusal& refusal);

}  // namespace corvane::twitch
