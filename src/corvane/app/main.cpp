#include "corvane/app/cli.h"

int main(int argc, char** argv) { return corvane::app::main(argc, argv); }
