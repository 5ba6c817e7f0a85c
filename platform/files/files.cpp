// Replacing a file whole: write a new file beside it, flush, rename over.
#include "files.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "testhooks.h"

namespace plat {

namespace {
FileFault file_fault = FileFault::none;
unsigned tmp_serial = 0;  // tells this process's temporary files apart
void (*flush_hook)() = nullptr;
}  // namespace

void set_file_fault(FileFault fault) { file_fault = fault; }

void reset_files() {
    file_fault = FileFault::none;
    tmp_serial = 0;
    flush_hook = nullptr;
}
void set_flush_hook(void (*hook)()) { flush_hook = hook; }

}  // namespace plat

namespace {

using plat::FileFault;

constexpr int MAX_LINK_HOPS = 40;

// The temporary file of the save in progress, kept where a signal handler can
// reach it without allocating: its name, and whether it may exist.
char save_tmp[PATH_MAX];
volatile sig_atomic_t save_tmp_set = 0;

void note_save_tmp(const std::string& tmp) {
    save_tmp_set = 0;
    if (tmp.size() >= sizeof save_tmp) return;
    std::memcpy(save_tmp, tmp.c_str(), tmp.size() + 1);
    save_tmp_set = 1;
}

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
// its descriptor, or -1; `tmp` gets the name.  Every signal waits while the
// file is made and noted, so that one that ends the program finds the file
// noted whenever it exists, and never takes a name that is not ours.
int create_beside(const std::string& target, std::string& tmp) {
    if (plat::file_fault == FileFault::open) {
        errno = EACCES;
        return -1;
    }
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    sigset_t all, before;
    sigfillset(&all);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = folder_of(target) + "." + base + "." + std::to_string(getpid()) + "." +
              std::to_string(plat::tmp_serial++) + ".tmp";
        pthread_sigmask(SIG_BLOCK, &all, &before);
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int err = errno;
        if (fd >= 0) note_save_tmp(tmp);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (fd >= 0 || err != EEXIST) {
            errno = err;
            return fd;
        }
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

// Writes all `size` bytes of a new file.  Under the short_write fault the
// disk is full once half of them are written.
bool write_new_file(int fd, const void* data, size_t size) {
    const size_t part = plat::file_fault == FileFault::short_write ? size / 2 : size;
    if (write_all(fd, data, part) != part) return false;
    if (part == size) return true;
    errno = ENOSPC;
    return false;
}

// The test hook runs where the flush is, also for a file not flushed.
bool flush_to_disk(int fd, bool flush) {
    if (plat::flush_hook != nullptr) plat::flush_hook();
    if (plat::file_fault == FileFault::flush) {
        errno = EIO;
        return false;
    }
    return !flush || fsync(fd) == 0;
}

bool rename_over(const std::string& from, const std::string& to) {
    if (plat::file_fault == FileFault::rename) {
        errno = EIO;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

// Renames only while `to` is free: EEXIST when a file has taken the name.
// Where the file system cannot tell, a plain rename.
bool rename_to_free_name(const std::string& from, const std::string& to) {
    if (plat::file_fault == FileFault::rename) {
        errno = EIO;
        return false;
    }
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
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

// Writes and flushes the new file.
bool fill_new_file(int fd, const struct stat* old, const void* data, unsigned size, bool flush) {
    return (old == nullptr || copy_owner_and_mode(fd, *old)) && write_new_file(fd, data, size) &&
           flush_to_disk(fd, flush);
}

// Whether the file may be replaced: a regular file (never a device, a FIFO,
// a folder or, where links are not followed, a link, which a rename would
// put out of place) that the process may write, honouring the write bits
// also where the process could write any file anyway.
bool may_replace(const std::string& target, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    if (access(target.c_str(), W_OK) != 0) return false;
    if (geteuid() == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// The file a replace of `name` writes: the end of its links, or the name
// itself.  `st` is what is there now, `exists` whether anything is.  False
// (errno set) when the replace is refused.
bool replace_target(const std::string& name, const ReplaceOptions& how, std::string& target,
                    struct stat& st, bool& exists) {
    target = name;
    if (how.follow_links && !resolve_links(target)) return false;
    exists = lstat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return false;
    return !exists || may_replace(target, st);
}

// The new file after a replace, still open: for passing a lock on to it.
struct NewFile {
    int fd = -1;
    struct stat st {};
};

// Puts the new file `tmp` in the data file's place at `target`: a version
// that someone else saved since this program last saw the file is kept as
// `target~` first, and `kept` says whether one was.  False (errno set) when
// it could not be kept or the rename failed.
bool put_data_file(const std::string& tmp, const std::string& target, bool& kept);

// What a replace does besides putting the new bytes in place.
struct ReplaceSteps {
    ReplaceOptions how;
    // The data file's save: a version changed on disk by someone else is
    // kept as NAME~ just before the rename, and kept_outside says whether
    // one was.
    bool keep_outside = false;
    bool* kept_outside = nullptr;
    // The new file's descriptor stays open here, and `lock` runs on it just
    // before the rename; otherwise it is closed.
    NewFile* kept = nullptr;
    void (*lock)(int fd) = nullptr;
};

// The one whole-file replace, for every file the program replaces.
bool replace_whole(const std::string& name, const void* data, unsigned size,
                   const ReplaceSteps& steps) {
    std::string target;
    struct stat old;
    bool exists = false;
    if (!replace_target(name, steps.how, target, old, exists)) return false;

    std::string tmp;
    const int fd = create_beside(target, tmp);
    if (fd < 0) return false;
    bool ok = fill_new_file(fd, exists ? &old : nullptr, data, size, steps.how.flush);
    if (ok && steps.kept != nullptr && steps.lock != nullptr) steps.lock(fd);
    bool open_fd = true;
    if (steps.kept == nullptr || !ok) {
        const int saved = errno;
        const bool closed = close(fd) == 0;
        open_fd = false;
        if (ok) ok = closed;
        else errno = saved;
    }
    ok = ok && (steps.keep_outside ? put_data_file(tmp, target, *steps.kept_outside)
                                   : rename_over(tmp, target));
    if (!ok) {
        const int saved = errno;
        if (open_fd) close(fd);
        unlink(tmp.c_str());
        save_tmp_set = 0;
        errno = saved;
        return false;
    }
    save_tmp_set = 0;
    if (steps.how.flush) flush_folder(target);
    if (steps.kept != nullptr) {
        steps.kept->fd = fd;
        fstat(fd, &steps.kept->st);
    }
    return true;
}

// Ending the program on a signal: the temporary file of a save goes first,
// then the signal does what it did before.
void remove_save_and_end(int sig) {
    remove_save_in_progress_from_signal();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

size_t write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 100);
        } else {
            if (n == 0) errno = ENOSPC;
            break;
        }
    }
    return done;
}

int replace_file(const char* name, const void* data, unsigned size, ReplaceOptions how) {
    ReplaceSteps steps;
    steps.how = how;
    return replace_whole(name, data, size, steps) ? 0 : -1;
}

int check_replaceable(const char* name, ReplaceOptions how) {
    std::string target;
    struct stat st;
    bool exists = false;
    return replace_target(name, how, target, st, exists) ? 0 : -1;
}

int open_in_place(const char* name) {
    struct stat st;
    const bool exists = stat(name, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (exists && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Without blocking: a FIFO nobody reads fails with ENXIO rather than
    // waiting for a reader, and a device does not wait for its line.
    const int fd = open(name, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ENXIO && !(exists && S_ISFIFO(st.st_mode))) errno = ENODEV;
        return -1;
    }
    struct stat now;
    int err = 0;
    if (fstat(fd, &now) != 0) err = errno;
    else if (!S_ISREG(now.st_mode) && !S_ISCHR(now.st_mode) && !S_ISFIFO(now.st_mode))
        err = S_ISDIR(now.st_mode) ? EISDIR : EINVAL;
    else if (S_ISREG(now.st_mode) && ftruncate(fd, 0) != 0) err = errno;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

const char* file_error_text(int err) {
    if (err == EINVAL) return "not a regular file";
    if (err == ENXIO) return "a FIFO that no program reads";
    return std::strerror(err);
}

int read_regular_file(const char* name, void* data, unsigned cap) {
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = err;
        return -1;
    }
    unsigned done = 0;
    while (done < cap) {
        const ssize_t n = read(fd, static_cast<char*>(data) + done, cap - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<unsigned>(n);
    }
    close(fd);
    return static_cast<int>(done);
}

// ---------------------------------------------------------------------------
// The data file
// ---------------------------------------------------------------------------

namespace {

// What this program last saw of its data file.
struct DataFile {
    std::string name;  // as the program names it
    enum class Seen { nothing, missing, unreadable, file } seen = Seen::nothing;
    struct stat st {};  // Seen::file: the file as loaded or last saved
    int held_fd = -1;   // the locked file, or -1
};
DataFile data_file;
std::vector<std::string> own_files;

void release_hold() {
    if (data_file.held_fd >= 0) close(data_file.held_fd);
    data_file.held_fd = -1;
}

bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether the file now at `target` is one this program has not seen: it
// appeared since it was found missing, or is not the version loaded or saved.
bool changed_on_disk(const std::string& target) {
    struct stat now;
    if (stat(target.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return false;
    if (data_file.seen == DataFile::Seen::missing) return true;
    return data_file.seen == DataFile::Seen::file && !same_version(now, data_file.st);
}

// A hard link to the file, or -1 with errno; the no_links fault stands for a
// file system that has none.
int link_file(const std::string& from, const std::string& to) {
    if (plat::file_fault == FileFault::no_links) {
        errno = EPERM;
        return -1;
    }
    return link(from.c_str(), to.c_str());
}

// Where the file system has no hard links, the outside version is copied to
// `kept` through the same whole-file replace as a save.
bool copy_outside_version(const std::string& target, const std::string& kept) {
    struct stat st;
    if (stat(target.c_str(), &st) != 0) return false;
    std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size) + 1);
    const int got =
        read_regular_file(target.c_str(), bytes.data(), static_cast<unsigned>(bytes.size()));
    if (got < 0) return false;
    return replace_whole(kept, bytes.data(), static_cast<unsigned>(got), ReplaceSteps{});
}

// Keeps the file at `target` as `target~`, in one step: the file itself is
// never without its name.
bool keep_outside_version(const std::string& target) {
    const std::string kept = target + "~";
    const std::string link_tmp = kept + "." + std::to_string(getpid()) + ".tmp";
    unlink(link_tmp.c_str());
    if (link_file(target, link_tmp) != 0) {
        if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK)
            return copy_outside_version(target, kept);
        return false;
    }
    if (std::rename(link_tmp.c_str(), kept.c_str()) != 0) {
        const int saved = errno;
        unlink(link_tmp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

bool put_data_file(const std::string& tmp, const std::string& target, bool& kept) {
    kept = changed_on_disk(target);
    if (kept) return keep_outside_version(target) && rename_over(tmp, target);
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) return rename_over(tmp, target);
    // No file there: another program may make one at the same moment (two
    // commands building a new model hold nothing), so the name is taken only
    // while it is free, and a file made meanwhile is kept too.
    if (rename_to_free_name(tmp, target)) return true;
    if (errno != EEXIST) return false;
    kept = true;
    return keep_outside_version(target) && rename_over(tmp, target);
}

// Locks the new file before it takes the data file's name, so that the file
// under that name is always held.
void lock_new_file(int fd) { flock(fd, LOCK_EX | LOCK_NB); }

}  // namespace

int hold_data_file(const char* name) {
    release_hold();
    std::string target = name;
    if (!resolve_links(target)) return 0;
    // A save may rename a new file over the one just locked: lock again
    // until the lock is on the file that has the name.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return 0;
        struct stat held, named;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd);
            return 0;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int saved = errno == EINTR ? EWOULDBLOCK : errno;
            close(fd);
            errno = saved == EAGAIN ? EWOULDBLOCK : saved;
            return -1;
        }
        if (stat(target.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            data_file.held_fd = fd;
            return 0;
        }
        close(fd);
    }
    return 0;
}

int load_data_file(const char* name, void* data, unsigned cap) {
    data_file.name = name;
    const int got = read_regular_file(name, data, cap);
    const int saved = errno;
    std::string target = name;
    struct stat st;
    if (!resolve_links(target) || stat(target.c_str(), &st) != 0) {
        data_file.seen = errno == ENOENT ? DataFile::Seen::missing : DataFile::Seen::unreadable;
    } else if (got < 0) {
        data_file.seen = DataFile::Seen::unreadable;
    } else {
        data_file.seen = DataFile::Seen::file;
        data_file.st = st;
    }
    errno = saved;
    return got;
}

int save_data_file(const char* name, const void* data, unsigned size, bool& kept_outside) {
    kept_outside = false;
    const bool known = data_file.name == name;
    if (known && data_file.seen == DataFile::Seen::unreadable) {
        errno = EACCES;
        return -1;
    }
    NewFile saved;
    ReplaceSteps steps;
    steps.keep_outside = known;
    steps.kept_outside = &kept_outside;
    steps.kept = &saved;
    steps.lock = lock_new_file;
    if (!replace_whole(name, data, size, steps)) return -1;
    release_hold();
    data_file.held_fd = saved.fd;
    data_file.name = name;
    data_file.seen = DataFile::Seen::file;
    data_file.st = saved.st;
    return 0;
}

void claim_own_file(const char* name) { own_files.emplace_back(name); }

void report_at_exit(const char* text) { plat::defer_stderr(text); }

void remove_save_in_progress_from_signal() {
    if (save_tmp_set) unlink(save_tmp);
}

void remove_saves_on_ending_signals() {
    static const int ending[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,   SIGALRM,
                                 SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
    for (const int sig : ending) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = remove_save_and_end;
        sigfillset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

namespace plat {

namespace {

// The absolute name of `path` with its folder's links followed; "" when the
// folder does not exist.
std::string full_name(const std::string& path) {
    const std::string folder = folder_of(path);
    char real[PATH_MAX];
    if (realpath(folder.empty() ? "." : folder.c_str(), real) == nullptr) return "";
    return std::string(real) + "/" + path.substr(folder.size());
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    const bool ea = stat(a.c_str(), &sa) == 0, eb = stat(b.c_str(), &sb) == 0;
    if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ea || eb) return false;
    std::string ra = a, rb = b;
    if (!resolve_links(ra) || !resolve_links(rb)) return false;
    const std::string fa = full_name(ra);
    return !fa.empty() && fa == full_name(rb);
}

}  // namespace

bool is_own_file(const std::string& path) {
    for (const std::string& own : own_files)
        if (same_file(path, own)) return true;
    return false;
}

void forget_data_file() {
    release_hold();
    data_file = DataFile{};
    own_files.clear();
}

}  // namespace plat
