// A records file opened: looked at before SQLite sees it, named to SQLite
// by a URI made here from its path, set up to write (write-ahead log, full
// synchronous commits, waits said) or to read as it lies; and its backup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "clock.h"
#include "schema.h"
#include "sqlite_db.h"

namespace rec {

namespace {

constexpr char SQLITE_MAGIC[16] = "SQLite format 3";  // with its NUL: the file's first 16 bytes
// A wait for another process's lock is said once it has lasted this long:
// the stations of a line wait on each other for a few milliseconds often.
constexpr int64_t TELL_WAIT_MS = 1000;
// The log is cut back to this when it starts again, so that one busy
// moment does not leave it large.
constexpr char LOG_LIMIT[] = "PRAGMA journal_size_limit = 1048576";

// What is at path, judged without opening it for SQLite and without
// waiting on it: a FIFO opened non-blocking returns at once.
OpenFailure judge_file(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return OpenFailure::missing;
        error = std::strerror(errno);
        return errno == ENXIO ? OpenFailure::refused
                              : OpenFailure::unavailable;  // a FIFO no one writes
    }
    struct stat st {};
    OpenFailure verdict = OpenFailure::none;
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        verdict = OpenFailure::unavailable;
    } else if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "a folder, not a records file"
                                    : "not a regular file (a device or a FIFO): it is left alone";
        verdict = OpenFailure::refused;
    } else if (st.st_size > 0) {
        char head[sizeof SQLITE_MAGIC] = {};
        const ssize_t n = ::pread(fd, head, sizeof head, 0);
        if (n != static_cast<ssize_t>(sizeof head) ||
            std::memcmp(head, SQLITE_MAGIC, sizeof head) != 0) {
            error = "not an SQLite database: it is left alone";
            verdict = OpenFailure::refused;
        }
    }
    ::close(fd);
    return verdict;
}

}  // namespace

std::string file_uri(const std::string& path, const char* parameters) {
    std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            std::strchr("-._~/", b) != nullptr) {
            uri += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", b);
            uri += escaped;
        }
    }
    if (parameters != nullptr) uri += std::string("?") + parameters;
    return uri;
}

namespace {

// SQLite's busy handler: false (0) ends the wait.
int wait_for_lock(void* context, int attempt) {
    auto* w = static_cast<LockWait*>(context);
    const int64_t now = common::monotonic_ms();
    if (attempt == 0) {
        w->since_ms = now;
        w->told = false;
    }
    const int64_t waited = now - w->since_ms;
    if (waited >= SQLITE_BUSY_MS) return 0;
    if (!w->told && waited >= TELL_WAIT_MS && w->tell) {
        w->told = true;
        w->tell(w->label + " is held by another process; waiting for it, up to " +
                std::to_string(SQLITE_BUSY_MS / 1000) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 4 ? 1 << attempt : 20));
    return 1;
}

// Write-ahead logging, so that readers never wait on a writer; the change
// needs a moment when no other process has the file, which the busy
// handler waits for.
bool use_wal(sqlite3* db, std::string& error) {
    Statement mode(db, "PRAGMA journal_mode = WAL");
    const int rc = mode.step();
    if (rc == SQLITE_ROW && mode.text(0) == "wal") return true;
    error = rc == SQLITE_ROW
                ? "it cannot keep a write-ahead log (journal mode " + mode.text(0) + ")"
                : sqlite_message(db, rc);
    return false;
}

OpenFailure failure_of(int code) {
    switch (code & 0xFF) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return OpenFailure::refused;
    default: return OpenFailure::unavailable;
    }
}

// The connection with its lock waits; null, with why, when SQLite cannot
// open it.
std::unique_ptr<SqliteBackend> connect(const std::string& uri, int flags, const FileUse& use,
                                       const std::string& label, OpenFailure& failure,
                                       std::string& error) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        error = label + ": " + sqlite_message(db, rc);
        failure = failure_of(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    auto wait = std::make_unique<LockWait>(LockWait{label, use.on_wait});
    sqlite3_busy_handler(db, wait_for_lock, wait.get());
    return std::make_unique<SqliteBackend>(db, std::move(wait));
}

// To write: the log, full synchronous commits and this program's schema.
// The log is folded back into the file by the last process to close it,
// so that a plain copy of the file, made while no process has it open,
// holds every record, and no job reads a log that other jobs have grown.
std::unique_ptr<Journal> open_to_write(const std::string& path, const FileUse& use,
                                       const std::string& label, OpenFailure& failure,
                                       std::string& error) {
    const int flags =
        SQLITE_OPEN_READWRITE | (use.mode == FileUse::Mode::create ? SQLITE_OPEN_CREATE : 0);
    auto backend = connect(file_uri(path, nullptr), flags, use, label, failure, error);
    if (backend == nullptr) return nullptr;
    sqlite3* db = backend->db();
    if (sqlite3_db_readonly(db, "main") == 1) {
        failure = OpenFailure::unavailable;
        error = label + ": it cannot be written";
        return nullptr;
    }
    std::string why;
    if (!use_wal(db, why) || !run_sql(db, "PRAGMA synchronous = FULL", why) ||
        !run_sql(db, LOG_LIMIT, why) || !backend->migrate(why)) {
        const int code = sqlite3_extended_errcode(db);
        failure = failure_of(code);
        error = (code & 0xFF) == SQLITE_NOTADB
                    ? label + ": not an SQLite database: it is left alone"
                : why.rfind(label, 0) == 0 ? why
                                           : label + ": " + why;
        return nullptr;
    }
    return backend;
}

bool nonempty_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// To read: read-only, and where SQLite cannot make its -wal and -shm files
// beside it (a folder that may not be written), immutable: the file as it
// lies, which then holds every record, since a log could not be there.
std::unique_ptr<Journal> open_to_read(const std::string& path, const FileUse& use,
                                      const std::string& label, OpenFailure& failure,
                                      std::string& error) {
    for (const char* parameters : {"mode=ro", "immutable=1"}) {
        if (std::strcmp(parameters, "immutable=1") == 0 && nonempty_file(path + "-wal")) break;
        auto backend =
            connect(file_uri(path, parameters), SQLITE_OPEN_READONLY, use, label, failure, error);
        if (backend == nullptr) return nullptr;
        // Reading the version makes SQLite read the file and its log.
        const int at = backend->version(error);
        if (at == -1) {
            failure = OpenFailure::missing;  // an empty file: no records yet
            error = label + ": no records there";
            return nullptr;
        }
        if (at > SCHEMA_VERSION) {
            failure = OpenFailure::refused;
            error = label + " is of a newer iicadjust (schema version " + std::to_string(at) + ")";
            return nullptr;
        }
        if (at >= 0) return backend;
    }
    failure = OpenFailure::unavailable;
    return nullptr;
}

}  // namespace

std::unique_ptr<Journal> open_sqlite(const std::string& path, const FileUse& use,
                                     OpenFailure& failure, std::string& error) {
    const std::string label = use.called + " " + path;
    failure = judge_file(path, error);
    if (failure == OpenFailure::missing && use.mode == FileUse::Mode::create)
        failure = OpenFailure::none;
    if (failure != OpenFailure::none) {
        error = label + ": " + (failure == OpenFailure::missing ? "no records file there" : error);
        return nullptr;
    }
    return use.mode == FileUse::Mode::read ? open_to_read(path, use, label, failure, error)
                                           : open_to_write(path, use, label, failure, error);
}

}  // namespace rec
