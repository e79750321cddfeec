#include "corvane/app/cli_auth.h"

namespace corvane::app {

void register_auth_commands(CommandParser& parser) {
  Command& auth = parser.command("auth");
  for (const char* name : {"status", "doctor"}) {
    Command& status = auth.command(name, name == std::string_view("status")
                                             ? "Show safe Twitch auth status and next actions"
                                             : "Diagnose Twitch auth readiness without printing secrets");
    status.arg("--json").flag().help("Print machine-readable auth diagnostics");
    status.handler(cmd_auth_status);
  }

  Command& twitch = auth.command("twitch");
  twitch.arg("--client-id");
  twitch.arg("--access-token");
  twitch.handler(cmd_auth_twitch);

  Command& secret = auth.command("set-client-secret", "Save Twitch Client Secret without printing it");
  secret.arg("--secret").help("Secret value; omit to prompt securely");
  secret.arg("--stdin").flag().help("Read the secret from standard input");
  secret.handler(cmd_auth_set_client_secret);

  const std::pair<const char*, const char*> device_commands[] = {
      {"twitch-device", "Run Twitch OAuth device-code login"},
      {"twitch-device-start", "Start Twitch device-code login and print activation URL"},
  };
  for (const auto& [name, help] : device_commands) {
    Command& device = auth.command(name, help);
    device.arg("--client-id");
    device.arg("--scope").repeatable().help("OAuth scope; repeatable");
    device.arg("--no-browser").flag();
    device.handler(name == std::string_view("twitch-device") ? cmd_auth_twitch_device : cmd_auth_twitch_device_start);
  }

  Command& complete = auth.command("twitch-device-complete", "Complete a previously started Twitch device-code login");
  complete.arg("--timeout-seconds").integer();
  complete.handler(cmd_auth_twitch_device_complete);

  auth.command("validate", "Validate the saved Twitch access token").handler(cmd_auth_validate);

  Command& reset = auth.command("reset-twitch", "Clear saved Twitch OAuth tokens before re-auth");
  reset.arg("--remove-client-id").flag().help("Also remove saved Twitch Client ID");
  reset.handler(cmd_auth_reset_twitch);

  Command& obs = auth.command("import-obs-client-id", "Import Twitch Client ID from OMBREL OBS plugin settings");
  obs.arg("--path").path().repeatable().help("Specific OBS OMBREL settings JSON path");
  obs.arg("--write").flag().help("Save the detected Twitch Client ID");
  obs.arg("--index").integer().default_value(0).help("Candidate index when multiple IDs are found");
  obs.handler(cmd_auth_import_obs_client_id);

  Command& youtube_client = auth.command("import-youtube-client", "Import a Google OAuth client JSON without printing its secret");
  youtube_client.arg("--file").path().required().help("Downloaded Google OAuth client JSON path");
  youtube_client.handler(cmd_auth_import_youtube_client);

  auth.command("verify-youtube", "Verify the YouTube destination channel without repeating OAuth")
      .handler(cmd_auth_verify_youtube);
}

}  // namespace corvane::app
