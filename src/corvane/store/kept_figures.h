#pragma once
// Every kept figure (the row tallies, the kept join counts and the greatest
// session starts per bucket of the end) beside the count it stands for, counted
// afresh from the rows. The triggers keep them exact for every write SQLite runs
// them for; this finds what no trigger covered (rows changed with the triggers
// missing, the helper tables edited by hand), for the database doctor.
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/store/db.h"

namespace corvane::store {

struct FigureDrift {
  std::string figure;        // the tally's or count's name
  std::int64_t kept = 0;     // what the store keeps (all keys together)
  std::int64_t counted = 0;  // what counting the rows gives
};

// The figures whose kept form differs from a fresh count, by name; figures the
// store does not keep are not compared (readers count those themselves).
// `compared`, when given, receives the number of figures compared.
std::vector<FigureDrift> kept_figure_drift(Db& db, std::int64_t* compared = nullptr);

// Makes the drifted figures count afresh at the next schema application: their
// triggers are removed, so readers count those rows themselves until then.
void forget_kept_figures(Db& db, const std::vector<FigureDrift>& drift);

// Per module (row_tallies.cpp, kept_counts.cpp).
std::vector<FigureDrift> row_tally_drift(Db& db, std::int64_t* compared = nullptr);
std::vector<FigureDrift> kept_count_drift(Db& db, std::int64_t* compared = nullptr);
void forget_row_tally(Db& db, std::string_view name);
// False when the name is no kept count's.
bool forget_kept_count(Db& db, std::string_view name);

}  // namespace corvane::store
