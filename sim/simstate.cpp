// The simulated monitor's published state: its text form, the whole-file
// replace, the bounded read and the folder watch.
#include "simstate.h"

#include "files.h"
#include "fixed_codes.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace plat {
namespace {

constexpr char HEADER[] = "iicadjust-sim-state 1";
// A whole state is a few kilobytes; a reader takes no more than this.
constexpr size_t STATE_MAX = 64 * 1024;

// The state is replaced under its own name, which must be a regular file:
// a link there is refused, so that nothing it points to is ever replaced,
// and the file is not flushed to the disk, being written at every command
// and worth nothing after a crash.
constexpr ReplaceOptions STATE_REPLACE{.follow_links = false, .flush = false};

// Splits the folder from the file name; a bare name lives in ".".
void split_path(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// One "key value" line; false when the key is not the one expected.
bool keyed(std::istringstream& in, const char* key, std::string& value) {
    std::string line;
    if (!std::getline(in, line)) return false;
    const size_t n = std::strlen(key);
    if (line.compare(0, n, key) != 0 || line.size() < n + 1 || line[n] != ' ') return false;
    value = line.substr(n + 1);
    return true;
}

bool to_number(const std::string& text, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

bool keyed_number(std::istringstream& in, const char* key, long long lo, long long hi,
                  long long& value) {
    std::string text;
    return keyed(in, key, text) && to_number(text, value) && value >= lo && value <= hi;
}

// A folder the text can carry: absolute, and on one line.
bool folder_fits(const std::string& folder) {
    return !folder.empty() && folder[0] == '/' && folder.find('\n') == std::string::npos;
}

// "control 0xCC VALUE" lines up to "end N", N being their count.
bool parse_controls(std::istringstream& in, SimState& state) {
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        unsigned code = 0;
        int value = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "control 0x%2x %d%n", &code, &value, &used) == 2 &&
            static_cast<size_t>(used) == line.size() && value >= 0 && value <= 0xFFFF) {
            state.controls[code] = value;
            ++count;
            continue;
        }
        long long end = -1;
        std::istringstream last(line + "\n");
        return keyed_number(last, "end", 0, 256, end) && end == count && in.peek() == EOF;
    }
    return false;
}

}  // namespace

SimState::SimState() { std::fill(std::begin(controls), std::end(controls), -1); }

std::string sim_state_path() {
    const char* env = std::getenv("IICADJUST_SIM_STATE");
    if (env != nullptr && std::strcmp(env, SIM_STATE_OFF) == 0) return std::string();
    return env != nullptr && *env != '\0' ? env : SIM_STATE_DEFAULT;
}

bool check_sim_state_file(const std::string& path, std::string& error) {
    if (path.empty() || check_replaceable(path.c_str(), STATE_REPLACE) == 0) return true;
    error = path + ": " + file_error_text(errno) +
            "; the state file is replaced whole and must be a regular file, or none";
    return false;
}

std::string format_sim_state(const SimState& s) {
    std::string text = HEADER;
    char line[64];
    std::snprintf(line, sizeof line, "\npid %" PRId64 "\npowered %d\nanswering %d\n", s.pid,
                  s.powered ? 1 : 0, s.answering ? 1 : 0);
    text += line;
    std::snprintf(line, sizeof line, "serial %" PRIu64 "\nfactory %d\n", s.serial, s.factory);
    text += line;
    if (folder_fits(s.folder)) text += "folder " + s.folder + "\n";
    text += "last " + s.last + "\n";
    int count = 0;
    for (int code = 0; code < 256; ++code) {
        if (s.controls[code] < 0) continue;
        std::snprintf(line, sizeof line, "control 0x%02X %d\n", code, s.controls[code]);
        text += line;
        ++count;
    }
    std::snprintf(line, sizeof line, "end %d\n", count);
    return text + line;
}

bool parse_sim_state(const std::string& text, SimState& out) {
    std::istringstream in(text);
    std::string header;
    SimState s;
    long long pid = 0, powered = 0, answering = 0, serial = 0, factory = 0;
    if (text.empty() || text.back() != '\n') return false;
    if (!std::getline(in, header) || header != HEADER) return false;
    if (!keyed_number(in, "pid", 0, INT32_MAX, pid) || !keyed_number(in, "powered", 0, 1, powered) ||
        !keyed_number(in, "answering", 0, 1, answering) ||
        !keyed_number(in, "serial", 0, INT64_MAX, serial) ||
        !keyed_number(in, "factory", -1, 255, factory))
        return false;
    std::string line;
    if (!std::getline(in, line)) return false;
    if (line.compare(0, 7, "folder ") == 0) {
        s.folder = line.substr(7);
        if (!folder_fits(s.folder) || !std::getline(in, line)) return false;
    }
    if (line.compare(0, 5, "last ") != 0) return false;
    s.last = line.substr(5);
    if (!parse_controls(in, s)) return false;
    s.pid = pid;
    s.powered = powered == 1;
    s.answering = answering == 1;
    s.serial = static_cast<uint64_t>(serial);
    s.factory = static_cast<int>(factory);
    out = s;
    return true;
}

bool write_sim_state(const std::string& path, const SimState& state, std::string& error) {
    const std::string text = format_sim_state(state);
    if (replace_file(path.c_str(), text.data(), static_cast<unsigned>(text.size()), STATE_REPLACE) == 0)
        return true;
    error = path + ": " + file_error_text(errno);
    return false;
}

StateRead read_sim_state(const std::string& path, SimState& state) {
    // One byte more than a state may hold tells an endless file from one.
    std::vector<char> text(STATE_MAX + 1);
    const int got = read_regular_file(path.c_str(), text.data(), static_cast<unsigned>(text.size()));
    if (got < 0) return errno == ENOENT ? StateRead::absent : StateRead::unreadable;
    if (static_cast<size_t>(got) > STATE_MAX) return StateRead::unreadable;
    return parse_sim_state(std::string(text.data(), static_cast<size_t>(got)), state)
               ? StateRead::ok
               : StateRead::unreadable;
}

const char* factory_command_text(int code) {
    const FixedCode* f = fixed_code(code);
    return f != nullptr ? f->done : nullptr;
}

// A state stays shown until another fixed code; an event goes.
int factory_shown_after(int shown, int code) {
    if (fixed_code(code) != nullptr) return code;
    const FixedCode* f = fixed_code(shown);
    return f != nullptr && f->lasts ? shown : -1;
}

constexpr uint32_t FOLDER_EVENTS = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                   IN_CREATE | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t PARENT_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// The folder, not the file: the file is replaced by a rename, and a watch
// on it would stay with the old file.
StateWatch::StateWatch(const std::string& path) {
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

StateWatch::~StateWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool StateWatch::rearm() {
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
void StateWatch::follow_path() {
    const int now = ::inotify_add_watch(fd_, folder_.c_str(), FOLDER_EVENTS);
    if (now == wd_) return;
    if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
    wd_ = now;
}

bool StateWatch::drain() {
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

}  // namespace plat
