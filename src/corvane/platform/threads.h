#pragma once
// Names for the program's own threads, as the operator sees them in ps and gdb.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::platform {

// "corvane-" followed by `name`, cut to the 15 bytes a Linux thread name can hold.
std::string thread_name_for(std::string_view name);

// Gives the calling thread the name above. Failures are ignored: a name is a
// diagnostic aid, never a reason to stop.
void set_current_thread_name(std::string_view name);

// Background threads that are never joined (the dashboard's loops) may still be
// inside a long call when the program ends. Once one was started the program must
// end without running static destructors under them: the entry points call
// end_process, which then flushes the standard streams and leaves with _Exit.
void note_detached_threads();

// Runs prepare(0) .. prepare(chunks - 1) on up to `helpers` helper threads and
// consume(0) .. consume(chunks - 1) on this thread, in order, each as soon as its
// chunk is prepared; the helpers never run more than `window` chunks ahead of the
// consumer. Without helpers both run here, alternating. The first failure of
// either passes on once the helpers have stopped.
void prepare_and_consume_in_order(std::size_t chunks, std::size_t helpers, std::size_t window,
                                  const std::function<void(std::size_t)>& prepare,
                                  const std::function<void(std::size_t)>& consume);
[[nodiscard]] int end_process(int code);

}  // namespace corvane::platform
