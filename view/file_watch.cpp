// Watching a file through its folder with inotify.
#include "file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace view {
namespace {

// Splits the folder from the file name; a bare name lives in ".".
void split_path(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr uint32_t FOLDER_EVENTS = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                   IN_CREATE | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t PARENT_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

// The folder, not the file: the file is replaced by a rename, and a watch
// on it would stay with the old file.
FileWatch::FileWatch(const std::string& path) {
    split_path(path, folder_, name_);
    std::string parent, folder_name;
    split_path(folder_, parent, folder_name);
    if (folder_ != "." && folder_ != "/" && folder_name != "." && folder_name != "..") {
        parent_ = parent;
        folder_name_ = folder_name;
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        error_ = std::string("inotify: ") + std::strerror(errno);
        return;
    }
    if (!rearm() && errno != ENOENT) {
        error_ = folder_ + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
    }
}

FileWatch::~FileWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::rearm() {
    if (parent_wd_ < 0 && !parent_.empty()) {
        const int saved = errno;
        parent_wd_ = ::inotify_add_watch(fd_, parent_.c_str(), PARENT_EVENTS);
        errno = saved;
    }
    if (wd_ >= 0) return true;
    wd_ = ::inotify_add_watch(fd_, folder_.c_str(), FOLDER_EVENTS);
    return wd_ >= 0;
}

// The folder's name came or went in its parent: the watch goes to whatever
// folder the path names now, or to none.  A watch asked again for the folder
// it has gives the same number.
void FileWatch::follow_path() {
    const int now = ::inotify_add_watch(fd_, folder_.c_str(), FOLDER_EVENTS);
    if (now == wd_) return;
    if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
    wd_ = now;
}

bool FileWatch::drain() {
    alignas(inotify_event) char buf[8192];
    bool ours = false;
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ours;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // A dropped queue means we may have missed ours.
            if ((ev->mask & IN_Q_OVERFLOW) != 0) ours = true;
            if (parent_wd_ >= 0 && ev->wd == parent_wd_) {
                if ((ev->mask & IN_IGNORED) != 0) parent_wd_ = -1;
                if (ev->len > 0 && folder_name_ == ev->name) {
                    follow_path();
                    ours = true;
                }
                continue;
            }
            if (ev->len > 0 && name_ == ev->name) ours = true;
            // The folder is gone from its path (removed, or moved away):
            // our file with it, and the watch must find the path again.
            if (ev->wd == wd_ && (ev->mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) {
                if ((ev->mask & IN_MOVE_SELF) != 0) ::inotify_rm_watch(fd_, wd_);
                wd_ = -1;
                ours = true;
            }
        }
    }
}

}  // namespace view
