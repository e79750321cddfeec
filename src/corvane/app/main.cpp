#include "corvane/app/cli.h"
#include "corvane/platform/threads.h"

int main(int argc, char** argv) { return corvane::platform::end_process(corvane::app::main(argc, argv)); }
