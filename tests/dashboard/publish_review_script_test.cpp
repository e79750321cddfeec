// The TikTok review page's browser rules, run in Node against a small stand-in for
// the page's elements. Skipped where Node is not installed.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/dashboard/publish_pages.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvane::dashboard {
namespace {

const char* kHarness = R"JS(
const els = {};
function el(id, init) {
  els[id] = Object.assign({checked: false, disabled: false, hidden: false, required: false, value: "",
    textContent: "", listeners: [], attrs: {},
    addEventListener(type, listener) { if (type === "change") this.listeners.push(listener); },
    getAttribute(name) { return this.attrs[name]; }}, init);
}
el("tiktok-review-form", {attrs: {"data-blocked": BLOCKED}});
for (const id of ["tiktok-privacy", "commercial-content", "disclosure-group", "brand-organic", "branded-content",
                  "disclosure-label-note", "self-only-note", "music-consent", "policy-row", "policy-consent",
                  "tiktok-submit"]) el(id, {});
globalThis.document = {getElementById: (id) => els[id] || null};
const failures = [];
function change(id, field, value) { els[id][field] = value; els[id].listeners.forEach((f) => f()); }
function expect(step, id, field, value) {
  if (els[id][field] !== value) failures.push(step + ": " + id + "." + field + " is " + els[id][field]);
}
)JS";

const char* kScenario = R"JS(
expect("load", "tiktok-submit", "disabled", true);
expect("load", "disclosure-group", "hidden", true);
change("tiktok-privacy", "value", "SELF_ONLY");
change("music-consent", "checked", true);
expect("privacy and music", "tiktok-submit", "disabled", false);
change("commercial-content", "checked", true);
expect("commercial", "disclosure-group", "hidden", false);
expect("commercial", "brand-organic", "disabled", false);
expect("commercial with SELF_ONLY", "branded-content", "disabled", true);
expect("commercial with SELF_ONLY", "self-only-note", "hidden", false);
expect("commercial without a type", "tiktok-submit", "disabled", true);
change("tiktok-privacy", "value", "FOLLOWER_OF_CREATOR");
expect("another level", "branded-content", "disabled", false);
expect("another level", "self-only-note", "hidden", true);
change("branded-content", "checked", true);
expect("branded", "policy-row", "hidden", false);
expect("branded", "policy-consent", "required", true);
expect("branded", "disclosure-label-note", "textContent", "Your video will be labeled as 'Paid partnership'.");
expect("branded without policy", "tiktok-submit", "disabled", true);
change("policy-consent", "checked", true);
expect("branded with policy", "tiktok-submit", "disabled", false);
change("branded-content", "checked", false);
expect("branded off", "policy-row", "hidden", true);
expect("branded off", "policy-consent", "checked", false);
expect("branded off", "disclosure-label-note", "hidden", true);
change("brand-organic", "checked", true);
expect("organic", "disclosure-label-note", "textContent", "Your video will be labeled as 'Promotional content'.");
expect("organic", "tiktok-submit", "disabled", false);
change("branded-content", "checked", true);
change("policy-consent", "checked", true);
change("tiktok-privacy", "value", "SELF_ONLY");
expect("back to SELF_ONLY", "branded-content", "checked", false);
expect("back to SELF_ONLY", "policy-consent", "checked", false);
expect("back to SELF_ONLY", "tiktok-submit", "disabled", false);
change("music-consent", "checked", false);
expect("music off", "tiktok-submit", "disabled", true);
)JS";

std::string run_in_node(bool blocked, const std::string& scenario) {
  const nlohmann::json creator = {{"privacy_level_options", {"SELF_ONLY", "FOLLOWER_OF_CREATOR"}}};
  const std::string html = render_tiktok_publish_review_html({{"id", "j1"}}, creator, true, std::nullopt);
  const auto begin = html.find("<script>");
  const auto end = html.find("</script>");
  if (begin == std::string::npos || end == std::string::npos) return "no script";
  test::TempDir dir;
  const auto path = dir.path() / "page.js";
  std::ofstream(path) << "const BLOCKED = \"" << (blocked ? "1" : "0") << "\";\n"
                      << kHarness << html.substr(begin + 8, end - begin - 8) << scenario
                      << "\nconsole.log(JSON.stringify(failures));\n";
  const auto result = test::run_program("/usr/bin/node", {path.string()}, {.timeout_seconds = 30});
  return result.out + result.err;
}

TEST(TikTokReviewScript, FollowsTheDisclosureAndConsentRules) {
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "Node is not installed";
  EXPECT_EQ(run_in_node(false, kScenario), "[]\n");
  EXPECT_EQ(run_in_node(true, R"JS(
change("tiktok-privacy", "value", "SELF_ONLY");
change("music-consent", "checked", true);
expect("blocked page", "tiktok-submit", "disabled", true);
)JS"),
            "[]\n");
}

}  // namespace
}  // namespace corvane::dashboard
