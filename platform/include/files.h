// Files beyond what the C library gives: replacing a file whole, so that a
// crash, a full disk or a failing device never leaves the model file half
// written; opening a trace or a log in place without ever waiting on it; and
// the program's one data file, held for it alone.
#pragma once
#include <cstddef>

// How a file is replaced.
struct ReplaceOptions {
    // A symbolic link at the name: the file it finally points to is
    // replaced and the link stays.  Otherwise the name itself must be a
    // regular file or free; a link there is refused like a device, and
    // nothing it points to is touched.
    bool follow_links = true;
    // The new file reaches the disk before it takes the name, so that a
    // crash leaves the old contents or the new.  Without it a crash may
    // leave the file empty: for a file that is written again all the time
    // and is worth nothing after a crash, such as a published state.
    bool flush = true;
};

// Replaces the file `name` with the `size` bytes at `data`: they go to a new
// file in the same folder, which is renamed over `name` in one step.  An
// existing file keeps its permission bits (and its owner where the process
// may set it); a new file gets 0666 less the umask.  Only a regular file is
// ever replaced: a device, a FIFO or a folder would be put out of place by
// the rename.  A file that exists but may not be written is refused, as
// opening it for writing would be.
//
// Returns 0 when done.  Otherwise returns -1 with errno set (EINVAL: not a
// regular file), and `name` is as it was, with no temporary file left behind.
int replace_file(const char* name, const void* data, unsigned size, ReplaceOptions how = {});

// Whether replace_file could replace `name` as it is now: 0 when it is a
// regular file the process may write, or free; else -1 with errno as
// replace_file would set it.  For refusing a setting before a run starts.
int check_replaceable(const char* name, ReplaceOptions how = {});

// Opens `name` to be written in place, as a trace or a log is: a regular
// file is created or cut to nothing; a character device (/dev/null) or a
// FIFO that a program reads (a decoder) is written as it is.  A FIFO is
// never waited on: with no program reading it the open fails at once.
// Returns the descriptor (close-on-exec, writes block as usual), or -1 with
// errno: ENXIO for a FIFO that no program reads, EISDIR for a folder,
// EINVAL for anything else that cannot be written so.
int open_in_place(const char* name);

// Writes the `size` bytes at `data` to the descriptor, through interrupted
// and partial writes, and waiting while a descriptor that does not block is
// full.  Only async-signal-safe calls, so that a signal handler may use it.
// Returns the bytes written: all of them, or fewer with errno telling why
// (ENOSPC for a write that took nothing).
size_t write_all(int fd, const void* data, size_t size);

// What a failed file operation's errno means for an operator: "not a
// regular file" for EINVAL, "a FIFO that no program reads" for ENXIO, else
// the system's text.
const char* file_error_text(int err);

// Reads up to `cap` bytes of the regular file `name`.  The file is opened
// without blocking, so that a FIFO or a device never holds the program up,
// and anything but a regular file is refused (a folder with EISDIR, the rest
// with EINVAL).  Returns the bytes read, or -1 with errno set.
int read_regular_file(const char* name, void* data, unsigned cap);

// The program's data file: the one file it loads at start and replaces at
// every save.
//
// hold_data_file takes `name` for this program alone for the rest of the
// run (a file that does not exist yet is not held).  Returns 0, or -1 with
// errno EWOULDBLOCK when another program holds it.
int hold_data_file(const char* name);
// Loads up to `cap` bytes as read_regular_file does and notes what was found
// there, for save_data_file.
int load_data_file(const char* name, void* data, unsigned cap);
// Replaces the data file as replace_file does, and more carefully:
// - a file that was there at the load but could not be read is never
//   replaced (EACCES);
// - a file changed on disk since this program loaded or last saved it is
//   kept beside it as `name~` first, and `kept_outside` says so;
// - the hold passes to the new file in the same step.
int save_data_file(const char* name, const void* data, unsigned size, bool& kept_outside);

// Names a file as one of the program's own (its data or its settings), that
// no trace or log of the platform may write over.
void claim_own_file(const char* name);

// A line for standard error, printed once the terminal has been given back.
void report_at_exit(const char* text);

// Removes the temporary file of a save in progress, if there is one; only
// async-signal-safe calls, for a handler of a signal that ends the program.
void remove_save_in_progress_from_signal();

// For a run that takes no terminal (the commands): every signal that would
// end the program removes the temporary file of a save in progress first,
// then ends it as it would have.  A signal that is ignored, or that has a
// handler already, is left as it is.
void remove_saves_on_ending_signals();
