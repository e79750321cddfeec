#include "corvane/app/cli.h"

#include <cstdio>
#include <cstring>

namespace corvane::app {

// Placeholder until the command frame lands.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("corvane 0.1.0");
    return 0;
  }
  std::puts("usage: zizidud [-h] [--db DB] [--version]");
  return argc > 1 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
}

}  // namespace corvane::app
