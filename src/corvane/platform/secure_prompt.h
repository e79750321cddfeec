#pragma once
// A terminal prompt whose answer is not echoed, for secrets typed by hand.
#include <string>
#include <string_view>

namespace corvane::platform {

// Writes the prompt and reads one line with echo switched off, on the controlling
// terminal when there is one, else from standard input with the prompt on standard
// error. The line end is not part of the answer; end of input gives what was read.
// The terminal's settings come back on every way out, an interrupt included
// (which then throws Interrupted).
std::string prompt_hidden(std::string_view prompt);

// The same on given descriptors: the prompt goes to out_fd, the line is read from
// in_fd (echo is switched off only when in_fd is a terminal).
std::string read_hidden_line(int in_fd, int out_fd, std::string_view prompt);

}  // namespace corvane::platform
