#pragma once

namespace corvane::app {

// The `corvane` command line: parses argv, dispatches, returns the exit code.
int main(int argc, char** argv);

}  // namespace corvane::app
