/*
 * Keeps one refusal under a single settings key and ties it to the credentials in force. Recording
 * stores a digest of client id and token beside the kind, detail and time. Reading loads the
 * current credentials, digests them the same way and gives the refusal back only on a match, so a
 * stale record is ignored without being deleted. Both paths must build the digest alike, or stored
 * refusals stop matching.
 */
#include "corvane/twitch/token_refusal.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/reply_text.h"

namespace corvane::twitch {
namespace {

// The token belongs to its client id: a refusal also ends when the client id changes.
std::string credentials_digest(const TwitchCredentials& credentials) {
  // The newline marks where the id ends: without it, "ab" with "c" and "a" with "bc" would give
  // the same digest.
  const std::string both = credentials.client_id + '\n' + credentials.access_token;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(both.data()), both.size(), digest);
  std::string hex;
  hex.reserve(2 * sizeof digest);
  // Two digits per byte, zero-padded, so byte 10 gives "0a" and the 32 bytes give 64 characters.
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace

void record_token_refusal(store::Db& db, const TwitchCredentials& credentials, std::string_view kind,
                          std::string_view detail) {
  const nlohmann::json record = {{"credentials_sha256", credentials_digest(credentials)},
                                 {"kind", kind},
                                 {"detail", detail},
                                 {"recorded_at", store::now_iso()}};
  store::set_setting(db, TWITCH_TOKEN_REFUSAL, store::json_dumps(record));
}

std::optional<TokenRefusal> token_refusal(store::Db& db) {
  const auto stored = store::get_setting(db, TWITCH_TOKEN_REFUSAL);
  if (!stored || stored->empty()) return std::nullopt;
  const auto credentials = load_credentials(db);
  if (!credentials) return std::nullopt;
  const nlohmann::json record = store::json_loads(*stored, nlohmann::json::object());
  if (!record.is_object() || detail::member_text(record, "credentials_sha256") != credentials_digest(*credentials)) {
    return std::nullopt;
  }
  TokenRefusal refusal{detail::member_text(record, "kind"), detail::member_text(record, "detail"),
                       detail::member_text(record, "recorded_at")};
  // Callers see just two kinds: whatever is stored other than "revoked" reads as "rejected", the
  // kind whose message names the HTTP 401.
  if (refusal.kind != REFUSAL_REVOKED) refusal.kind = std::string(REFUSAL_REJECTED);
  return refusal;
}

std::string token_refusal_message(const TokenRefusal& refusal) {
  if (refusal.kind == REFUSAL_REVOKED) {
    return "Twitch credentials lost this channel's authorization (authorization_revoked); authorize again. "
           "Run auth status.";
  }
  return "Twitch credentials were rejected (HTTP 401) and a refresh did not mend them; authorize again. "
         "Run auth status.";
}

}  // namespace corvane::twitch
