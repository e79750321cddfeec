#include <string>
#include <vector>

#include "corvane/app/desktop_launcher.h"

int main(int argc, char** argv) {
  return corvane::app::desktop_main(std::vector<std::string>(argv + 1, argv + argc));
}
