#pragma once
// Standard streams that never pass on bytes a console cannot show as text.
#include <mutex>
#include <streambuf>
#include <string>

namespace corvane::app {

// Forwards valid UTF-8 to the target at once and writes "?" for every byte that
// is not part of a well-formed character (as Python's "replace" error handler
// shows undecodable bytes). Holds back only the start of a character whose end
// has not been written yet; finish() gives those bytes as "?". Safe to share
// between threads: background loops and request threads print while the main
// thread does.
class Utf8ReplacingBuf : public std::streambuf {
 public:
  explicit Utf8ReplacingBuf(std::streambuf* target) : target_(target) {}
  void finish();

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void put(const char* s, size_t n);
  void flush_run(const char* bytes, size_t start, size_t end);

  std::streambuf* target_;
  std::string pending_;
  std::recursive_mutex mutex_;
};

}  // namespace corvane::app
