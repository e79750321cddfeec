#include <string>
#include <vector>

#include "corvane/app/desktop_launcher.h"
#include "corvane/platform/threads.h"

int main(int argc, char** argv) {
  return corvane::platform::end_process(
      corvane::app::desktop_main(std::vector<std::string>(argv + 1, argv + argc)));
}
