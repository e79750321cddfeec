// A program that starts a tool through the process runner, as the service does,
// for the tests of what happens to the tool when this program dies. The tool is
// a shell that writes its id to <file> and then becomes `sleep <seconds>`.
//   hold <file> <seconds>   runs the tool from a thread of its own and waits
//   late <file> <seconds>   as hold, but the tool waits before it checks its
//                           parent, and this program kills itself meanwhile
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "corvane/platform/process.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  corvane::platform::RunOptions options;
  options.argv = {"/bin/sh", "-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep \"$2\"", "sh", argv[2],
                  argv[3]};
  if (mode == "late") {
    corvane::platform::testing::set_parent_check_delay(std::chrono::milliseconds(600));
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(::getpid(), SIGKILL);
    }).detach();
  } else if (mode != "hold") {
    return 2;
  }
  std::thread tool([&options] { corvane::platform::run_process(options); });
  tool.join();
  return 0;
}
