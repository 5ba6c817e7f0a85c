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

namespace plat {

// Test seam: makes one step of every following replace_file fail, until set
// back to none.  open: the new file cannot be created; short_write: the disk
// fills after half the bytes; flush: the flush to the disk fails; rename: the
// rename over the old file fails.
enum class FileFault { none, open, short_write, flush, rename };
void set_file_fault(FileFault fault);

}  // namespace plat
