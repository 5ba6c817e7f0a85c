// The command line: `iicadjust VERB ...` runs one command without taking the
// terminal; results go to standard output, messages to standard error.
#pragma once

// Runs the command that argv names.  Returns the exit status: 0 done, 1 the
// command failed (its message said why), 2 a usage error (usage shown).
int run_command(int argc, char** argv);
