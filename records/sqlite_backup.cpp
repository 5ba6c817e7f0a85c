// A backup of the records file while stations work: SQLite's backup API
// reads one snapshot of it (a reader never stops the writers of a
// write-ahead log) into a new file beside the target, which replaces the
// target only once it is whole on the disk.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sqlite_db.h"

namespace rec {

namespace {

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The absolute name of `path` with its folder's links followed; "" when
// the folder is not there.
std::string full_name(const std::string& path) {
    char real[PATH_MAX];
    if (::realpath(folder_of(path).c_str(), real) == nullptr) return "";
    const size_t slash = path.rfind('/');
    return std::string(real) + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    const std::string fa = full_name(a);
    return !fa.empty() && fa == full_name(b);
}

// Whether the file at path begins as an SQLite database does.
bool holds_a_database(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    char head[16] = {};
    const bool is = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                    std::memcmp(head, "SQLite format 3", sizeof head) == 0;
    ::close(fd);
    return is;
}

// Why `to` may not take the backup: one of the records' own files (SQLite
// would take a file named like its log for one); something there that is
// not an earlier backup, which the name may have been given for by
// mistake (a model file, the work file); or a file beside whose log or
// journal SQLite would apply to the backup.  "" when it may.
std::string refusal(const std::string& to, const std::string& records) {
    for (const char* own : {"", "-wal", "-shm", "-journal"})
        if (same_file(to, records + own)) return "it is one of the records' own files";
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 &&
        (::stat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !holds_a_database(to)))
        return "something that is not an SQLite database is there: it is left alone";
    for (const char* beside : {"-wal", "-journal"})
        if (::lstat((to + beside).c_str(), &st) == 0)
            return to + beside + " lies beside it, which SQLite would apply to the backup";
    return "";
}

// The snapshot into `file`, a rollback-journal database of its own (no
// log beside it), synced.
bool copy_into(sqlite3* source, const std::string& file, std::string& error) {
    sqlite3* out = nullptr;
    int rc = sqlite3_open_v2(file_uri(file, nullptr).c_str(), &out,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_backup* copy = sqlite3_backup_init(out, "main", source, "main");
        rc = copy == nullptr ? sqlite3_errcode(out) : sqlite3_backup_step(copy, -1);
        if (copy != nullptr && sqlite3_backup_finish(copy) != SQLITE_OK && rc == SQLITE_DONE)
            rc = sqlite3_errcode(out);
    }
    bool done = rc == SQLITE_DONE;
    if (!done) error = sqlite_message(out, rc);
    done = done && run_sql(out, "PRAGMA journal_mode = DELETE", error);
    sqlite3_close_v2(out);
    const int fd = done ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (done && (fd < 0 || ::fsync(fd) != 0)) {
        error = std::strerror(errno);
        done = false;
    }
    if (fd >= 0) ::close(fd);
    return done;
}

// `from` renamed over `to`, the folder synced so that the name holds.
bool put_in_place(const std::string& from, const std::string& to, std::string& error) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    const int dir = ::open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

bool SqliteBackend::backup(const std::string& to, std::string& error) {
    const char* records = sqlite3_db_filename(db_, "main");
    if (const std::string why = refusal(to, records != nullptr ? records : ""); !why.empty()) {
        error = "cannot back up " + wait_->label + " to " + to + ": " + why;
        return false;
    }
    std::string partial = to + ".XXXXXX";
    const int fd = ::mkstemp(partial.data());
    if (fd < 0) {
        error = "cannot back up to " + to + ": " + std::strerror(errno);
        return false;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);  // as a file the user makes
    ::close(fd);
    std::string why;
    if (copy_into(db_, partial, why) && put_in_place(partial, to, why)) return true;
    ::unlink(partial.c_str());
    error = "cannot back up " + wait_->label + " to " + to + ": " + why;
    return false;
}

}  // namespace rec
