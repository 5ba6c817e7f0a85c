// Files beyond what the C library gives: replacing a file whole, so that a
// crash, a full disk or a failing device never leaves the model file half
// written.
#pragma once

// Replaces the file `name` with the `size` bytes at `data`: they go to a new
// file in the same folder, which is flushed to the disk and then renamed over
// `name` in one step.  When `name` is a symbolic link, the file it finally
// points to is replaced and the link stays.  An existing file keeps its
// permission bits (and its owner where the process may set it); a new file
// gets 0666 less the umask.  A file that exists but may not be written is
// refused, as opening it for writing would be.
//
// Returns 0 when done.  Otherwise returns -1 with errno set, and `name` is as
// it was, with no temporary file left behind.
int replace_file(const char* name, const void* data, unsigned size);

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
//   kept beside it as `name~` first, and a note on standard error says so
//   when the program ends;
// - the hold passes to the new file in the same step.
int save_data_file(const char* name, const void* data, unsigned size);

// Names a file as one of the program's own (its data or its settings), that
// no trace or log of the platform may write over.
void claim_own_file(const char* name);

// A line for standard error, printed once the terminal has been given back.
void report_at_exit(const char* text);

// Removes the temporary file of a save in progress, if there is one; only
// async-signal-safe calls, for a handler of a signal that ends the program.
void remove_save_in_progress_from_signal();
