#include "corvane/app/cli_stdio.h"

namespace corvane::app {
namespace {

// Length of the well-formed UTF-8 sequence at p, 0 when it is not one, or
// `avail + 1` when the bytes so far could still become one.
size_t utf8_sequence(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= avail) return avail + 1;
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (p[i] < lo || p[i] > hi) return 0;
  }
  return length;
}

}  // namespace

void Utf8ReplacingBuf::finish() {
  std::lock_guard lock(mutex_);
  if (!pending_.empty()) {
    std::string marks(pending_.size(), '?');
    pending_.clear();
    target_->sputn(marks.data(), static_cast<std::streamsize>(marks.size()));
  }
  target_->pubsync();
}

Utf8ReplacingBuf::int_type Utf8ReplacingBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  std::lock_guard lock(mutex_);
  char c = traits_type::to_char_type(ch);
  put(&c, 1);
  return ch;
}

std::streamsize Utf8ReplacingBuf::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lock(mutex_);
  put(s, static_cast<size_t>(n));
  return n;
}

int Utf8ReplacingBuf::sync() {
  std::lock_guard lock(mutex_);
  return target_->pubsync();
}

void Utf8ReplacingBuf::put(const char* s, size_t n) {
  std::string data;
  const char* bytes = s;
  size_t size = n;
  if (!pending_.empty()) {
    data = pending_ + std::string(s, n);
    pending_.clear();
    bytes = data.data();
    size = data.size();
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t start = 0, i = 0;
  while (i < size) {
    size_t len = utf8_sequence(p + i, size - i);
    if (len == size - i + 1) {
      flush_run(bytes, start, i);
      pending_.assign(bytes + i, size - i);
      return;
    }
    if (len == 0) {
      flush_run(bytes, start, i);
      target_->sputc('?');
      start = ++i;
      continue;
    }
    i += len;
  }
  flush_run(bytes, start, size);
}

void Utf8ReplacingBuf::flush_run(const char* bytes, size_t start, size_t end) {
  if (end > start) target_->sputn(bytes + start, static_cast<std::streamsize>(end - start));
}

}  // namespace corvane::app
