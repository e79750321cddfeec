#include "corvane/platform/threads.h"

#include <pthread.h>

namespace corvane::platform {

std::string thread_name_for(std::string_view name) {
  std::string full = "corvane-";
  full.append(name);
  if (full.size() > 15) full.resize(15);
  return full;
}

void set_current_thread_name(std::string_view name) {
  const std::string full = thread_name_for(name);
  (void)pthread_setname_np(pthread_self(), full.c_str());
}

}  // namespace corvane::platform
