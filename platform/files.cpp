// Replacing a file whole: write a new file beside it, flush, rename over.
#include "files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace plat {

namespace {
FileFault file_fault = FileFault::none;
}

void set_file_fault(FileFault fault) { file_fault = fault; }

}  // namespace plat

namespace {

using plat::FileFault;

constexpr int MAX_LINK_HOPS = 40;

// The folder part of a path, with its trailing slash ("" for a bare name).
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symbolic links from `path` to the name of the file they finally
// point to, which need not exist yet.  False (errno set) on a loop or an
// unreadable link.
bool resolve_links(std::string& path) {
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n < 0) return false;
        if (n == static_cast<ssize_t>(sizeof target)) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(target, static_cast<size_t>(n));
        path = next[0] == '/' ? next : folder_of(path) + next;
    }
    errno = ELOOP;
    return false;
}

// Creates a new, empty file with a name of its own beside `target`.  Returns
// its descriptor, or -1; `tmp` gets the name.
int create_beside(const std::string& target, std::string& tmp) {
    static unsigned serial;
    if (plat::file_fault == FileFault::open) {
        errno = EACCES;
        return -1;
    }
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = folder_of(target) + "." + base + "." + std::to_string(getpid()) + "." +
              std::to_string(serial++) + ".tmp";
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the new file the old one's owner and permission bits.  The owner is
// set where the process may; the permission bits must take.
bool copy_owner_and_mode(int fd, const struct stat& old) {
    struct stat now;
    if (fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Not permitted for an ordinary user: the file becomes theirs.
        }
    }
    return fchmod(fd, old.st_mode & 07777) == 0;
}

// One write call.  Under the short_write fault the disk is full once half of
// the bytes are written.
ssize_t write_some(int fd, const unsigned char* data, size_t done, size_t size) {
    size_t count = size - done;
    if (plat::file_fault == FileFault::short_write) {
        if (done >= size / 2) {
            errno = ENOSPC;
            return -1;
        }
        count = std::min(count, size / 2 - done);
    }
    return write(fd, data + done, count);
}

// Writes all `size` bytes; a write that makes no progress counts as a full
// disk.
bool write_all(int fd, const unsigned char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write_some(fd, data, done, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool flush_to_disk(int fd) {
    if (plat::file_fault == FileFault::flush) {
        errno = EIO;
        return false;
    }
    return fsync(fd) == 0;
}

bool rename_over(const std::string& from, const std::string& to) {
    if (plat::file_fault == FileFault::rename) {
        errno = EIO;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

// Makes the rename itself last: flushes the folder's entry list.  The new
// contents are in place by now, so a failure here is not reported.
void flush_folder(const std::string& target) {
    const std::string folder = folder_of(target);
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Writes, flushes and closes the new file; on failure the descriptor is
// closed as well.
bool fill_new_file(int fd, const struct stat* old, const void* data, unsigned size) {
    const bool ok = (old == nullptr || copy_owner_and_mode(fd, *old)) &&
                    write_all(fd, static_cast<const unsigned char*>(data), size) &&
                    flush_to_disk(fd);
    if (!ok) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    return close(fd) == 0;
}

}  // namespace

int replace_file(const char* name, const void* data, unsigned size) {
    std::string target = name;
    if (!resolve_links(target)) return -1;

    struct stat old;
    const bool exists = stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return -1;
    if (exists && access(target.c_str(), W_OK) != 0) return -1;

    std::string tmp;
    const int fd = create_beside(target, tmp);
    if (fd < 0) return -1;
    if (!fill_new_file(fd, exists ? &old : nullptr, data, size) || !rename_over(tmp, target)) {
        const int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    flush_folder(target);
    return 0;
}
