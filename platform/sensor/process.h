// A program the sensors run beside this one: an exec: instrument's reading,
// the pattern generator, or spotread's session.  Its output is read without
// blocking, its end is seen through a pidfd (so that a child it left behind,
// holding the output open, never holds its end up), and stopping it stops
// whatever it started in its process group.
#pragma once
#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct Process {
    pid_t pid = -1;
    int pidfd = -1;  // readable once the program has ended
    int out = -1;    // its standard output (on a terminal: its terminal)
    int err = -1;    // its standard error through a pipe of its own; -1 on a terminal
    std::string out_text, err_text;
    int status = 0;  // how it ended, once it has
    int64_t deadline_ms = 0;
    bool running() const { return pid > 0; }
};

// Starts argv with standard input from /dev/null and its two outputs
// through pipes, `env` added to its environment, in a process group of its
// own; false with why in error.
bool start_piped(Process& p, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, std::string& error);

// Starts argv in a session of its own on a new pseudo-terminal (raw, no
// echo), so that a program that talks to a terminal (prompts without a
// newline, a key a step) is driven as at one; the terminal is `out`, and a
// key is written to it.  False with why in error.
bool start_on_terminal(Process& p, const std::vector<std::string>& argv, std::string& error);

// Takes what its outputs hold now, without waiting.  True once the program
// has ended (status set, the rest of what it wrote taken, the outputs
// closed); a child it left behind keeps nothing open.
bool take_output(Process& p);

// Writes bytes to its terminal; false when it cannot take them.
bool send_keys(Process& p, const std::string& keys);

// Kills the program and whatever it started, reaps it, closes everything.
void stop_process(Process& p);

// Ends the program gently: `quit` written to its terminal, up to wait_ms
// for it to end by itself, then stop_process.
void end_process(Process& p, const std::string& quit, int wait_ms);

// The descriptors to wait on for news of it, into fds (up to 3); how many.
int watch_process(const Process& p, pollfd* fds);

// How a program ended, for a message: "status N", "ended by Killed".
std::string exit_text(int status);
// True when it ended with status 0.
bool exited_well(int status);

}  // namespace plat
