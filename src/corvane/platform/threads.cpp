#include "corvane/platform/threads.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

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

namespace {
std::atomic<bool> g_detached{false};
}

void note_detached_threads() { g_detached = true; }

int end_process(int code) {
  if (!g_detached) return code;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace corvane::platform
