#include "corvane/app/cli_ombrel.h"

#include <iostream>
#include <string>

#include "corvane/app/cli.h"
#include "corvane/app/cli_args.h"
#include "corvane/platform/http_client.h"
#include "corvane/signals/ombrel.h"

namespace corvane::app {
namespace {

std::string viewer_url(const Args& args) { return text_arg(args, "url").value_or(signals::default_recent_url()); }

// A field's text, or nothing when it is absent, null or empty.
std::optional<std::string> shown_text(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return std::nullopt;
  std::string text = found->is_string() ? found->get<std::string>() : found->dump();
  if (text.empty()) return std::nullopt;
  return text;
}

bool available(const nlohmann::json& record) {
  const auto found = record.find("available");
  return found != record.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

int cmd_ombrel_status(const Args& args) {
  platform::CurlTransport http;
  nlohmann::json document = {{"endpoint", signals::probe_viewer(http, viewer_url(args))},
                             {"installation", signals::detect_viewer_installation()}};
  const nlohmann::json& endpoint = document["endpoint"];
  const nlohmann::json& installation = document["installation"];
  if (flag_arg(args, "json")) {
    print_json(document);
  } else {
    std::cout << "OMBREL endpoint: " << shown_text(endpoint, "status").value_or("") << "\n";
    if (auto version = shown_text(endpoint, "app_version")) std::cout << "OMBREL app version: " << *version << "\n";
    std::cout << "OMBREL installation: " << shown_text(installation, "status").value_or("") << "\n";
    if (auto dir = shown_text(installation, "install_dir")) std::cout << "OMBREL install dir: " << *dir << "\n";
  }
  return available(endpoint) ? 0 : 1;
}

int cmd_ombrel_start(const Args& args) {
  platform::CurlTransport http;
  const nlohmann::json result = signals::ensure_viewer_running(http, viewer_url(args));
  if (flag_arg(args, "json")) {
    print_json(result);
  } else {
    std::cout << "OMBREL start: " << shown_text(result, "status").value_or("") << "\n";
    if (auto error = shown_text(result, "error")) std::cout << "OMBREL error: " << *error << "\n";
  }
  return available(result) ? 0 : 1;
}

void register_ombrel_commands(CommandParser& parser) {
  Command& ombrel = parser.command("ombrel");

  Command& status = ombrel.command("status", "Check OMBREL identity, health, and installation");
  status.arg("--url").default_value(signals::default_recent_url());
  status.arg("--json").flag();
  status.handler(cmd_ombrel_status);

  Command& start = ombrel.command("start", "Start a verified local OMBREL installation if needed");
  start.arg("--url").default_value(signals::default_recent_url());
  start.arg("--json").flag();
  start.handler(cmd_ombrel_start);
}

}  // namespace corvane::app
