/*
 * Keeps the dashboard's whole stylesheet as one compile-time string and hands it out through a
 * single accessor. Shared colours are custom properties on :root, so a palette change there
 * reaches the rules that use var(). The width-dependent blocks come last because, at equal
 * specificity, the later rule wins. Both blocks apply on a narrow screen: .workflow-grid has four
 * columns by default, two at 980px or less, and one at 560px or less. A general rule added after
 * those blocks could undo the narrow layout.
 */
#include "corvane/dashboard/rendering.h"

namespace corvane::dashboard {

namespace {

// Self-contained: no images, fonts or scripts of its own, so every page works offline.
constexpr std::string_view kStyleSheet = R"CSS(
:root {
  --bg: #f7f7f4; --surface: #ffffff; --line: #d9d9d2; --text: #1b1c1f; --muted: #63686f;
  --green: #177245; --green-bg: #e5f3ec; --amber: #8a5a00; --amber-bg: #fff3cf;
  --red: #a33131; --red-bg: #fde7e7; --blue: #255f8f; --blue-bg: #e6f0f7;
}
* { box-sizing: border-box; }
html { scroll-padding-top: 112px; }
body { margin: 0; background: var(--bg); color: var(--text); font: 14px/1.5 "Segoe UI", system-ui, sans-serif;
  word-break: auto-phrase; }
h1 { font-size: 24px; margin: 0; }
h2 { font-size: 16px; margin: 0; }
h3 { font-size: 15px; margin: 12px 0 6px; }
a { color: var(--blue); }
pre, code, .command, .daily-report { font-family: Consolas, ui-monospace, monospace; }
p, li, dd, label { overflow-wrap: break-word; }
code { overflow-wrap: anywhere; }
pre { background: var(--surface); border: 1px solid var(--line); padding: 10px 12px; overflow-x: auto; white-space: pre-wrap; }
.muted { color: var(--muted); }
.topbar { position: sticky; top: 0; z-index: 10; display: flex; justify-content: space-between; align-items: center;
  gap: 16px; padding: 14px 28px; background: var(--surface); border-bottom: 1px solid var(--line); }
.status-line { display: flex; flex-wrap: wrap; gap: 8px; justify-content: flex-end; }
.kpi-grid { display: grid; grid-template-columns: repeat(6, minmax(120px, 1fr)); gap: 1px; background: var(--line);
  border-bottom: 1px solid var(--line); }
.kpi-grid > .kpi { background: var(--surface); padding: 12px 16px; min-width: 0; color: var(--text); text-decoration: none; }
.kpi-grid > .kpi-link:hover { background: var(--blue-bg); }
.kpi-grid .label, .kpi-grid .muted, .kpi-grid .kpi-more { display: block; }
.kpi-grid .kpi-more { color: var(--blue); font-size: 12px; text-decoration: underline; }
.readiness-issues > li { margin-bottom: 8px; }
.kpi-grid .value { display: block; font-size: 28px; font-weight: 700; line-height: 1.2; }
.kpi-grid .label { color: var(--muted); font-size: 12px; }
.band { padding: 22px 28px; border-bottom: 1px solid var(--line); background: var(--surface); }
.band:nth-of-type(even) { background: #fbfbf8; }
.section-head { display: flex; justify-content: space-between; align-items: center; gap: 12px; margin-bottom: 12px; }
.section-head > :first-child { min-width: 0; }
.section-head > :last-child:not(:first-child) { flex: none; }
.section-actions { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; }
.section-actions form, .compact-actions form { margin: 0; }
.split { display: grid; grid-template-columns: 1fr 1fr; gap: 24px; }
.workflow-grid { display: grid; grid-template-columns: repeat(4, 1fr); gap: 12px; }
.workflow-grid > div { border: 1px solid var(--line); border-radius: 6px; padding: 12px; background: var(--surface);
  min-width: 0; overflow-wrap: break-word; }
.workflow-grid .label, .shorts-summary .label { display: block; color: var(--muted); font-size: 12px; }
.workflow-grid strong, .workflow-grid .value { display: block; }
/* A tile's status can be long (a refresh names every failed step): it wraps in its tile. */
.workflow-grid .badge { white-space: normal; height: auto; min-height: 28px; max-width: 100%; padding: 4px 10px; }
.shorts-summary { display: flex; flex-wrap: wrap; gap: 1px;
  background: var(--line); border: 1px solid var(--line); border-radius: 6px; overflow: hidden; margin: 12px 0; }
.shorts-summary > div { flex: 1 1 112px; background: var(--surface); padding: 8px 12px; min-width: 0; }
.shorts-summary strong { display: block; font-size: 20px; line-height: 1.2; }
.shorts-summary .summary-link { display: block; color: var(--blue); }
.shorts-readiness { margin: 12px 0; }
.ready-text { color: var(--green); }
.blocked-text { color: var(--red); }
.details { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 4px 16px; margin: 0; }
.details dt { color: var(--muted); }
.details dd { margin: 0; min-width: 0; overflow-wrap: break-word; }
.meta { color: var(--muted); font-size: 12px; margin: 0; overflow-wrap: break-word; }
.error-text { color: var(--red); }
/* The producer's own text after a failure's Japanese lead. */
.raw-detail { display: block; color: var(--muted); font-size: 12px; }
.stack { display: grid; gap: 10px; }
.empty { color: var(--muted); margin: 0; }
.plain-list { margin: 0; padding-left: 20px; }
.badge { display: inline-flex; align-items: center; height: 28px; padding: 0 10px; border-radius: 6px;
  font-weight: 700; font-size: 13px; white-space: nowrap; border: 1px solid transparent; }
.badge.good { color: var(--green); background: var(--green-bg); }
.badge.warn { color: var(--amber); background: var(--amber-bg); }
.badge.bad { color: var(--red); background: var(--red-bg); }
.badge.neutral { color: var(--muted); background: var(--bg); border-color: var(--line); }
.proposal { display: grid; grid-template-columns: 48px minmax(0, 1fr) auto; gap: 16px; padding: 14px 16px;
  border: 1px solid var(--line); border-radius: 6px; background: var(--surface); }
.proposal > div { min-width: 0; }
.proposal.active { grid-template-columns: minmax(0, 1fr) auto; border-left: 4px solid var(--green); }
.proposal .section-actions { align-items: flex-start; align-content: flex-start; }
.proposal .section-actions form { display: flex; flex-wrap: wrap; gap: 8px; }
.proposal .rank { width: 48px; height: 48px; display: flex; align-items: center; justify-content: center;
  border: 1px solid var(--line); border-radius: 6px; font-size: 20px; font-weight: 700; }
.talk-flow { list-style: none; margin: 0; padding: 0; }
.talk-flow > li { display: grid; grid-template-columns: 28px minmax(120px, 220px) minmax(0, 1fr); gap: 4px 12px;
  padding: 6px 0 10px; }
.talk-flow-order { width: 28px; height: 28px; border-radius: 50%; background: var(--green); color: #ffffff;
  font-weight: 700; display: flex; align-items: center; justify-content: center; }
.talk-flow > li > div strong, .talk-flow > li > div small { display: block; }
.talk-flow > li > div small { font-size: 12px; }
.run-of-show { margin: 0; padding-left: 20px; }
.interest-grid { display: grid; grid-template-columns: repeat(4, 1fr); gap: 6px 16px; margin: 0 0 12px; }
.interest-profile-band form > label { display: flex; flex-wrap: wrap; align-items: center; gap: 4px 8px; margin: 0 0 10px; }
.interest-profile-band form > label input { flex: 1 1 260px; min-width: 0; }
button, .button { display: inline-flex; align-items: center; justify-content: center; min-height: 34px;
  padding: 4px 14px; border-radius: 6px; background: #1f7a4d; border: 1px solid #1c5f42; color: #ffffff; font: inherit;
  font-weight: 700; line-height: 1.3; cursor: pointer; text-decoration: none; white-space: nowrap; flex: none; }
button.secondary, .button.secondary { background: var(--surface); border-color: var(--line); color: var(--text); }
button:disabled, .button.disabled { opacity: 0.45; cursor: default; }
input, select, textarea { font: inherit; border: 1px solid var(--line); border-radius: 6px; padding: 5px 8px;
  background: var(--surface); max-width: 100%; }
textarea { width: 100%; }
.readonly-value { display: block; border: 1px solid var(--line); border-radius: 6px; padding: 5px 8px;
  background: var(--bg); overflow-wrap: anywhere; }
.table-wrap { overflow-x: auto; border: 1px solid var(--line); border-radius: 6px; background: var(--surface); }
.table-wrap table { width: 100%; min-width: 760px; border-collapse: collapse; }
.table-wrap th { color: var(--muted); font-size: 12px; font-weight: 600; text-align: left; background: #f0f1ee;
  padding: 8px; border-bottom: 1px solid var(--line); }
.table-wrap td { padding: 8px; border-bottom: 1px solid var(--line); vertical-align: top; max-width: 320px;
  min-width: 5em; overflow-wrap: break-word; word-break: keep-all; }
.table-wrap tr:last-child td { border-bottom: none; }
.short-item { display: grid; grid-template-columns: 116px minmax(0, 1fr) minmax(210px, 280px); gap: 16px;
  padding: 12px 0; border-bottom: 1px solid var(--line); }
.short-project { display: grid; grid-template-columns: 116px minmax(0, 1fr) minmax(120px, 180px); gap: 16px;
  padding: 12px 0; border-bottom: 1px solid var(--line); }
.short-item > div, .short-project > div { min-width: 0; }
.short-project > div:last-child, .short-actions { display: flex; flex-direction: column; gap: 8px; align-items: stretch; }
.short-project > div:last-child button, .short-actions button { white-space: normal; }
.short-actions fieldset { margin: 0; display: grid; gap: 4px; }
.short-actions label { display: flex; flex-wrap: wrap; align-items: center; gap: 4px; }
/* A fixed 9:16 box: the video or its placeholder never spills out of its column. */
.preview, .short-placeholder { width: 108px; aspect-ratio: 9 / 16; border-radius: 6px; overflow: hidden; }
.preview { background: #000000; }
.preview video, .preview img { display: block; width: 100%; height: 100%; object-fit: contain; }
.short-placeholder { display: flex; align-items: center; justify-content: center; padding: 8px; text-align: center;
  background: var(--bg); border: 1px dashed var(--line); color: var(--muted); font-size: 12px; }
.short-score-axes, .short-evidence { display: flex; flex-wrap: wrap; gap: 4px 12px; font-size: 12px; }
.candidate-summary { border: 1px solid var(--line); border-radius: 6px; padding: 8px 10px; background: var(--bg); }
.metadata-editor { margin: 8px 0; }
.metadata-editor form { display: grid; gap: 6px; margin: 6px 0; justify-items: start; }
.metadata-editor label { display: grid; gap: 2px; justify-self: stretch; }
.publish-job { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 10px; padding: 6px 0; }
.publish-job form { margin: 0; display: flex; flex-wrap: wrap; align-items: center; gap: 6px; }
.notice { padding: 10px 14px; border-radius: 6px; margin: 12px 28px; border: 1px solid var(--line); }
.band .notice { margin: 12px 0 0; }
.notice.success { color: var(--green); background: var(--green-bg); }
.notice.warning { color: var(--amber); background: var(--amber-bg); }
.notice.error { color: var(--red); background: var(--red-bg); }
.source-health-mobile { display: none; }
.source-health-card { border: 1px solid var(--line); border-radius: 6px; padding: 10px 12px; background: var(--surface); margin-bottom: 8px; }
.source-health-status { font-weight: 700; color: var(--muted); }
.source-health-status-available { color: var(--green); }
.source-health-status-running { color: var(--blue); }
.source-health-status-interrupted, .source-health-status-stored_only { color: #8a4b16; }
.source-health-status-error { color: var(--red); }
.source-health-status-not_observed { color: var(--muted); }
.context-history-group { margin-top: 12px; }
.context-history summary { cursor: pointer; }
.compact-actions { display: flex; flex-wrap: wrap; gap: 6px; align-items: center; }
.compact-actions label { display: flex; flex-wrap: wrap; align-items: center; gap: 4px; }
.compact-actions button { min-height: 28px; padding: 2px 10px; }
.official-site-link { color: var(--muted); font-size: 12px; }
/* Setup and review pages: fields stack label over control, in two columns where there is room. */
.setup-order dl, .review-facts { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 4px 16px; }
.setup-order dd, .review-facts dd { margin: 0; }
.setup-order dt, .review-facts dt { color: var(--muted); }
.provider-setup { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 10px 16px; margin: 18px 0; }
.provider-setup > * { grid-column: 1 / -1; }
.provider-setup > label:not(.wide):not(.checkbox) { grid-column: auto; }
.provider-setup > label, .review-form > label, .review-section label:not(.checkbox) { display: grid; gap: 4px; align-content: start; }
.provider-setup label.checkbox, .review-form label.checkbox, .review-form label:has(> input[type=checkbox]),
.review-form label:has(> input[type=radio]) { display: flex; align-items: center; gap: 6px; }
.provider-setup input:not([type=checkbox]), .provider-setup select, .review-form input:not([type=checkbox]):not([type=radio]),
.review-form select { width: 100%; }
.auth-guide { margin: 0; padding-left: 22px; }
.auth-guide p { margin: 4px 0 10px; }
.auth-step-status { color: var(--muted); font-size: 12px; }
.review-form { display: grid; gap: 12px; max-width: 720px; justify-items: start; }
.review-form > label, .review-form > section { justify-self: stretch; }
.review-video video { display: block; width: 216px; max-width: 100%; aspect-ratio: 9 / 16; background: #000000;
  border-radius: 6px; object-fit: contain; }
.provider-setup .status-line { display: block; margin: 4px 0 0; }
@media (max-width: 980px) {
  html { scroll-padding-top: 0; }
  .topbar { position: static; flex-direction: column; align-items: flex-start; }
  .status-line { justify-content: flex-start; }
  .kpi-grid { grid-template-columns: repeat(2, 1fr); }
  .split, .details, .workflow-grid { grid-template-columns: 1fr; }
  .workflow-grid { grid-template-columns: repeat(2, minmax(0, 1fr)); }
  .details dt { margin-top: 4px; }
}
@media (max-width: 560px) {
  .band { padding: 16px; }
  .kpi-grid, .interest-grid, .proposal, .proposal.active, .short-item, .short-project, .workflow-grid {
    grid-template-columns: minmax(0, 1fr); }
  /* A section's actions go under its heading rather than squeezing it. */
  .section-head { flex-direction: column; align-items: flex-start; }
  .section-head .section-actions, .section-head > form { justify-content: flex-start; }
  .section-head > :last-child:not(:first-child) { flex: initial; }
  .talk-flow > li { grid-template-columns: 28px minmax(0, 1fr); }
  .provider-setup { grid-template-columns: minmax(0, 1fr); }
  .talk-flow > li > dl { grid-column: 2; }
  .topbar { padding: 14px 16px; }
  .source-health-section .table-wrap { display: none; }
  .source-health-mobile { display: block; }
  /* Every table's rows become cards whose cells carry their column's heading, so no
     column hides past the right edge. */
  .table-wrap { border: none; background: transparent; overflow-x: visible; }
  .table-wrap table { min-width: 0; }
  .table-wrap thead { display: none; }
  .table-wrap tr { display: block; border: 1px solid var(--line); border-radius: 6px;
    background: var(--surface); margin-bottom: 10px; }
  .table-wrap td { display: block; max-width: none; min-width: 0; }
  .table-wrap td::before { content: attr(data-label); display: block; color: var(--muted); font-size: 12px; }
}
)CSS";

}  // namespace

// Returns a view of a string literal, which lives as long as the program, so callers may keep it
// without copying and nothing is built per request. The rules depend on the markup: in
// .provider-setup each child spans the full row except labels without the wide or checkbox class,
// which take one of two columns. At 560px or less the table header is hidden and each cell prints
// its data-label attribute instead, so a table cell written without that attribute loses its
// heading there.
std::string_view style_sheet() { return kStyleSheet; }

}  // namespace corvane::dashboard
