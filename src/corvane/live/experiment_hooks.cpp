#include "corvane/live/experiment_hooks.h"

#include <utility>

namespace corvane::live {

ExperimentHooks& experiment_hooks() {
  static ExperimentHooks hooks;
  return hooks;
}

void set_experiment_hooks(ExperimentHooks hooks) { experiment_hooks() = std::move(hooks); }

}  // namespace corvane::live
