#pragma once
// The command line of corvane-patch, parsed by CLI11: the subcommands and their options, the
// help texts, the usage errors in the program's own words; the work is cli_commands'.

namespace tools {

// Runs the command line; gives the exit status: 0 success, 1 the work failed, 2 a bad command
// line. Every failure is reported as one line on standard error (the window's own composed
// messages keep their line breaks).
int run_cli(int argc, char** argv);

}  // namespace tools
