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
body { margin: 0; background: var(--bg); color: var(--text); font: 14px/1.5 "Segoe UI", system-ui, sans-serif; }
h1 { font-size: 24px; margin: 0; }
h2 { font-size: 16px; margin: 0; }
h3 { font-size: 15px; margin: 12px 0 6px; }
a { color: var(--blue); }
pre, code, .command, .daily-report { font-family: Consolas, ui-monospace, monospace; }
pre { background: var(--surface); border: 1px solid var(--line); padding: 10px 12px; overflow-x: auto; white-space: pre-wrap; }
.muted { color: var(--muted); }
.topbar { position: sticky; top: 0; z-index: 10; display: flex; justify-content: space-between; align-items: center;
  gap: 16px; padding: 14px 28px; background: var(--surface); border-bottom: 1px solid var(--line); }
.status-line { display: flex; flex-wrap: wrap; gap: 8px; justify-content: flex-end; }
.kpi-grid { display: grid; grid-template-columns: repeat(6, minmax(120px, 1fr)); gap: 1px; background: var(--line);
  border-bottom: 1px solid var(--line); }
.kpi-grid > div { background: var(--surface); padding: 12px 16px; }
.kpi-grid .value { display: block; font-size: 28px; font-weight: 700; line-height: 1.2; }
.kpi-grid .label { color: var(--muted); font-size: 12px; }
.band { padding: 22px 28px; border-bottom: 1px solid var(--line); background: var(--surface); }
.band:nth-of-type(even) { background: #fbfbf8; }
.section-head { display: flex; justify-content: space-between; align-items: center; gap: 12px; margin-bottom: 12px; }
.section-actions { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; }
.split { display: grid; grid-template-columns: 1fr 1fr; gap: 24px; }
.workflow-grid { display: grid; grid-template-columns: repeat(4, 1fr); gap: 12px; }
.workflow-grid > div { border: 1px solid var(--line); border-radius: 6px; padding: 12px; background: var(--surface); }
.details { display: grid; grid-template-columns: max-content 1fr; gap: 4px 16px; margin: 0; }
.details dt { color: var(--muted); }
.details dd { margin: 0; }
.empty { color: var(--muted); margin: 0; }
.plain-list { margin: 0; padding-left: 20px; }
.badge { display: inline-flex; align-items: center; height: 28px; padding: 0 10px; border-radius: 6px;
  font-weight: 700; font-size: 13px; white-space: nowrap; border: 1px solid transparent; }
.badge.good { color: var(--green); background: var(--green-bg); }
.badge.warn { color: var(--amber); background: var(--amber-bg); }
.badge.bad { color: var(--red); background: var(--red-bg); }
.badge.neutral { color: var(--muted); background: var(--bg); border-color: var(--line); }
.proposal { display: grid; grid-template-columns: 48px 1fr auto; gap: 16px; padding: 14px 16px;
  border: 1px solid var(--line); border-radius: 6px; background: var(--surface); margin-bottom: 10px; }
.proposal.active { border-left: 4px solid var(--green); }
.proposal .rank { width: 48px; height: 48px; display: flex; align-items: center; justify-content: center;
  border: 1px solid var(--line); border-radius: 6px; font-size: 20px; font-weight: 700; }
.talk-flow { list-style: none; counter-reset: talk; margin: 0; padding: 0; }
.talk-flow > li { counter-increment: talk; position: relative; padding: 6px 0 10px 40px; }
.talk-flow > li::before { content: counter(talk); position: absolute; left: 0; top: 6px; width: 28px; height: 28px;
  border-radius: 50%; background: var(--green); color: #ffffff; font-weight: 700; display: flex;
  align-items: center; justify-content: center; }
.interest-grid { display: grid; grid-template-columns: repeat(4, 1fr); gap: 6px 16px; }
button, .button { display: inline-flex; align-items: center; height: 34px; padding: 0 14px; border-radius: 6px;
  background: #1f7a4d; border: 1px solid #1c5f42; color: #ffffff; font-weight: 700; font: inherit;
  font-weight: 700; cursor: pointer; text-decoration: none; }
button.secondary, .button.secondary { background: var(--surface); border-color: var(--line); color: var(--text); }
button:disabled, .button.disabled { opacity: 0.45; cursor: default; }
input, select, textarea { font: inherit; border: 1px solid var(--line); border-radius: 6px; padding: 5px 8px; background: var(--surface); }
.table-wrap { overflow-x: auto; border: 1px solid var(--line); border-radius: 6px; background: var(--surface); }
.table-wrap table { width: 100%; min-width: 760px; border-collapse: collapse; }
.table-wrap th { color: var(--muted); font-size: 12px; font-weight: 600; text-align: left; background: #f0f1ee;
  padding: 8px 10px; border-bottom: 1px solid var(--line); }
.table-wrap td { padding: 8px 10px; border-bottom: 1px solid var(--line); vertical-align: top; max-width: 320px;
  overflow-wrap: anywhere; }
.table-wrap tr:last-child td { border-bottom: none; }
.short-item { display: grid; grid-template-columns: 116px 1fr minmax(210px, 280px); gap: 16px; padding: 12px 0;
  border-bottom: 1px solid var(--line); }
.short-project { display: grid; grid-template-columns: 116px 1fr minmax(120px, 180px); gap: 16px; padding: 12px 0;
  border-bottom: 1px solid var(--line); }
.preview { width: 108px; aspect-ratio: 9 / 16; background: #000000; border-radius: 6px; overflow: hidden; }
.preview video, .preview img { width: 100%; height: 100%; object-fit: cover; }
.notice { padding: 10px 14px; border-radius: 6px; margin: 12px 28px; border: 1px solid var(--line); }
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
.compact-actions { display: flex; flex-wrap: wrap; gap: 6px; }
.compact-actions button { height: 28px; padding: 0 10px; }
.official-site-link { color: var(--muted); font-size: 12px; }
@media (max-width: 980px) {
  html { scroll-padding-top: 0; }
  .topbar { position: static; flex-direction: column; align-items: flex-start; }
  .status-line { justify-content: flex-start; }
  .kpi-grid { grid-template-columns: repeat(2, 1fr); }
  .split, .details, .workflow-grid { grid-template-columns: 1fr; }
}
@media (max-width: 560px) {
  .band { padding: 16px; }
  .kpi-grid, .interest-grid, .proposal, .short-item, .short-project { grid-template-columns: 1fr; }
  .source-health-section .table-wrap { display: none; }
  .source-health-mobile { display: block; }
  .stream-coverage-section .table-wrap { border: none; background: transparent; }
  .stream-coverage-section table { min-width: 0; }
  .stream-coverage-section thead { display: none; }
  .stream-coverage-section tr { display: block; border: 1px solid var(--line); border-radius: 6px;
    background: var(--surface); margin-bottom: 10px; }
  .stream-coverage-section td { display: block; max-width: none; }
  .stream-coverage-section td::before { content: attr(data-label); display: block; color: var(--muted); font-size: 12px; }
}
)CSS";

}  // namespace

std::string_view style_sheet() { return kStyleSheet; }

}  // namespace corvane::dashboard
