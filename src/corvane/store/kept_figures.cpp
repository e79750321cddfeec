/*
 * Combines the drift found in the row tallies with that in the kept join counts, and sends each
 * drifted figure back to the side that keeps it.
 */
#include "corvane/store/kept_figures.h"

namespace corvane::store {

std::vector<FigureDrift> kept_figure_drift(Db& db, std::int64_t* compared) {
  std::int64_t tallies = 0, counts = 0;
  std::vector<FigureDrift> out = row_tally_drift(db, &tallies);
  for (FigureDrift& d : kept_count_drift(db, &counts)) out.push_back(std::move(d));
  if (compared) *compared = tallies + counts;
  return out;
}

void forget_kept_figures(Db& db, const std::vector<FigureDrift>& drift) {
  for (const FigureDrift& d : drift) {
    // The kept counts are asked first because their call reports whether the name was theirs;
    // other names go to the row tallies.
    if (!forget_kept_count(db, d.figure)) forget_row_tally(db, d.figure);
  }
}

}  // namespace corvane::store
