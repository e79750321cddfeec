#pragma once
// The reports folder and its one writer: every report file is replaced whole and
// atomically, so a reader never sees half a report.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::reports {

// `CORVANE_REPORTS_DIR` when set and not empty, else the relative folder "reports",
// joined with the file name.
std::filesystem::path report_path(std::string_view file_name);

// Writes through a temporary file beside the target (".<name>.<random>.tmp"),
// flushed to the disk, then renamed over it; creates missing folders. On failure the
// temporary file is removed and the target is left as it was. Returns the path.
std::filesystem::path write_report(std::string_view text, const std::filesystem::path& path);

}  // namespace corvane::reports
