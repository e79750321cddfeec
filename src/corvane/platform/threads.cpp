#include "corvane/platform/threads.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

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

void prepare_and_consume_in_order(std::size_t chunks, std::size_t helpers, std::size_t window,
                                  const std::function<void(std::size_t)>& prepare,
                                  const std::function<void(std::size_t)>& consume) {
  if (helpers == 0 || chunks <= 1) {
    for (std::size_t c = 0; c < chunks; ++c) {
      prepare(c);
      consume(c);
    }
    return;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> ready(chunks, false);
  std::size_t next = 0;      // the next chunk a helper takes
  std::size_t consumed = 0;  // chunks the consumer has finished
  bool stop = false;
  std::exception_ptr failure;

  auto helper = [&] {
    for (;;) {
      std::size_t c = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || next >= chunks || next < consumed + window; });
        if (stop || next >= chunks) return;
        c = next++;
      }
      try {
        prepare(c);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
        stop = true;
        changed.notify_all();
        return;
      }
      std::lock_guard lock(mutex);
      ready[c] = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers && t < chunks; ++t) threads.emplace_back(helper);
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    for (auto& thread : threads) thread.join();
  };
  try {
    for (std::size_t c = 0; c < chunks; ++c) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready[c] || stop; });
        if (!ready[c]) break;  // a helper failed
      }
      consume(c);
      {
        std::lock_guard lock(mutex);
        consumed = c + 1;
      }
      changed.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (failure) std::rethrow_exception(failure);
}

int end_process(int code) {
  if (!g_detached) return code;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace corvane::platform
