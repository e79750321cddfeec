// The YouTube side of `auth`: importing the Google OAuth client file and
// re-verifying the destination channel without a new consent round.
#include <iostream>
#include <string>

#include "corvane/app/cli_auth.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/http_client.h"
#include "corvane/shorts/account_connection.h"
#include "corvane/shorts/errors.h"

namespace corvane::app {

namespace {

using nlohmann::json;

std::string non_empty_text(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

int cmd_auth_import_youtube_client(const Args& args) {
  store::Db db = open_db(args);
  json imported;
  try {
    imported = shorts::import_youtube_client_json(db, args.value("file", std::string()));
  } catch (const shorts::OAuthError& error) {
    std::cout << "YouTube OAuth client import failed: " << error.what() << "\n";
    return 1;
  }
  std::cout << "Imported YouTube " << non_empty_text(imported, "client_type") << " OAuth client.\n"
            << "Source: " << non_empty_text(imported, "source") << "\n"
            << "Client secret was saved locally and was not printed.\n"
            << "Next: open " << YOUTUBE_SHORTS_SETUP_URL << " and select YouTubeに接続\n";
  return 0;
}

int cmd_auth_verify_youtube(const Args& args) {
  store::Db db = open_db(args);
  platform::CurlTransport http;
  json verified;
  try {
    verified = shorts::reverify_youtube_account(db, http);
  } catch (const shorts::OAuthError& error) {
    std::cerr << "YouTube channel verification failed: " << error.what() << "\n";
    return 1;
  } catch (const shorts::PublishError& error) {
    std::cerr << "YouTube channel verification failed: " << error.what() << "\n";
    return 1;
  }
  std::string name = non_empty_text(verified, "account_name");
  if (name.empty()) name = non_empty_text(verified, "account_id");
  if (name.empty()) name = "verified channel";
  std::cout << "YouTube destination verified: " << name << "\n";
  return 0;
}

}  // namespace corvane::app
