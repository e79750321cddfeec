// A small program that the process tests run. The first argument picks what it does:
//   info              prints {"args": [...], "cwd": ..., "env": {...}} as JSON
//   echo              copies standard input to standard output, then writes
//                     "read <n>" to standard error
//   exit <code>       writes "out" and "err" to its streams and exits with <code>
//   stderr <bytes>    writes that many "e" to standard error
//   sleep <seconds>   sleeps
//   grandchild <s> [file]  starts a child that sleeps <s> seconds holding the
//                     outputs, prints the child's id (and writes it to the file),
//                     then sleeps <s> seconds itself
//   signal <n>        ends itself with signal n
//   flood             writes to standard output without end
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "info";
  const std::string arg = argc > 2 ? argv[2] : "";
  if (mode == "info") {
    nlohmann::json doc;
    doc["args"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) doc["args"].push_back(argv[i]);
    char cwd[4096];
    doc["cwd"] = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    doc["env"] = nlohmann::json::object();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) doc["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::cout << doc.dump() << std::flush;
    return 0;
  }
  if (mode == "echo") {
    char buffer[8192];
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = write(1, buffer + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return 3;
        off += w;
      }
    }
    std::fprintf(stderr, "read %zu", total);
    return 0;
  }
  if (mode == "exit") {
    std::fputs("out", stdout);
    std::fputs("err", stderr);
    return std::atoi(arg.c_str());
  }
  if (mode == "stderr") {
    const std::string text(std::strtoul(arg.c_str(), nullptr, 10), 'e');
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(arg.c_str())));
    return 0;
  }
  if (mode == "grandchild") {
    const double seconds = std::atof(arg.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      _exit(0);
    }
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    if (argc > 3) {
      // Written whole under a temporary name, so a reader never sees half of it.
      const std::string tmp = std::string(argv[3]) + ".tmp";
      if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "%d", static_cast<int>(pid));
        std::fclose(f);
        std::rename(tmp.c_str(), argv[3]);
      }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 0;
  }
  if (mode == "flood") {
    const std::string block(65536, 'f');
    for (;;) {
      if (write(1, block.data(), block.size()) < 0) return 3;
    }
  }
  if (mode == "signal") {
    std::fflush(stdout);
    raise(std::atoi(arg.c_str()));
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
