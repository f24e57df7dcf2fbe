// The bench program's shell lines, run as programs with their arguments
// (never through a shell) or written directly; each prints the line it
// stands for first, so the output reads as the bench's shell session would.
#pragma once

#include <vector>

// Runs the program (found on PATH) and waits for it; its exit status, or -1
// when it could not be started or ended by a signal. `shown`: the line
// printed in place of the arguments (a shell line's own quoting).
int run_program(const std::vector<const char *> &argv, const char *shown = nullptr);
// "echo TEXT > PATH": TEXT and a newline written to PATH; 0, or -1 (printed).
int write_value(const char *path, const char *text);
