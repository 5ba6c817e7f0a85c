// End-to-end harness: runs the built program in a pseudo-terminal and reads
// what it draws through a real terminal emulator (libvterm), as an operator
// would see it.
//
//   vt::Options opt;                  // 80 x 25, TERM=xterm-256color
//   opt.cwd = dir();                  // working folder
//   opt.env = {"IICADJUST_PORT=none"};
//   vt::Session s(opt);               // starts IIC_EXECUTABLE
//   ASSERT_TRUE(s.wait_for_text("EXIT"));
//   s.send("d");                      // bytes as the terminal would send them
//   s.send(vt::key::Esc);
//   ASSERT_TRUE(s.wait_quiet());
//   vt::Cell c = s.cell(0, 0);        // c.ch, c.fg, c.bg (PC colours 0-15), c.blink ...
//   std::string r = s.row(2);         // a whole row as UTF-8
//   s.resize(60, 20); s.signal(SIGTERM);
//   int st = s.wait_exit();           // wait status; vt::exit_code(st), vt::term_signal(st)
//
// Also: s.text(x, y, len), s.screen_text(), s.wait_until(pred), s.running(),
// s.pausing() (in a timed delay),
// the cursor and alternate-screen state, s.terminal_modes() (termios), every
// byte received (s.output()), and vt::read_cell() for any libvterm screen.
//
// Every wait polls the pty in short steps and gives up after its timeout; none
// sleeps for a fixed time.  Timeouts only bound a hang: they are generous, so
// that a busy machine slows a run down without failing it.  The destructor
// kills a program still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cp437.h"
#include "terminal.h"

extern char** environ;

namespace vt {

// How long a wait gives the program by default.
inline constexpr int DEFAULT_TIMEOUT_MS = 30000;

// Byte sequences of keys, as xterm sends them.
namespace key {
inline constexpr const char* Enter = "\r";
inline constexpr const char* Esc = "\x1b";
inline constexpr const char* Tab = "\t";
inline constexpr const char* Backspace = "\x7f";
inline constexpr const char* Up = "\x1b[A";
inline constexpr const char* Down = "\x1b[B";
inline constexpr const char* Right = "\x1b[C";
inline constexpr const char* Left = "\x1b[D";
inline constexpr const char* Home = "\x1b[H";
inline constexpr const char* End = "\x1b[F";
inline constexpr const char* PgUp = "\x1b[5~";
inline constexpr const char* PgDn = "\x1b[6~";
inline constexpr const char* Insert = "\x1b[2~";
inline constexpr const char* Delete = "\x1b[3~";
inline constexpr const char* F1 = "\x1bOP";
inline constexpr const char* F10 = "\x1b[21~";
}  // namespace key

struct Options {
    int cols = 80;
    int rows = 25;
    std::string term = "xterm-256color";  // TERM; empty leaves it unset
    // "NAME=value" entries added to the environment (they win over inherited
    // ones).  Inherited TERM, NO_COLOR, COLUMNS, LINES, IICADJUST_* and the
    // locale are dropped so that a run does not depend on the caller's shell;
    // the locale is LC_ALL=C.UTF-8 unless given here.
    std::vector<std::string> env;
    std::filesystem::path cwd;   // empty: the current folder
    bool stdin_not_tty = false;  // standard input from /dev/null instead of the pty
    std::string executable = IIC_EXECUTABLE;
    std::vector<std::string> args;  // after the executable's name
    // false: the terminal has no alternate screen and ignores the switch to
    // it, as xterm with titeInhibit or screen with altscreen off.
    bool alt_screen = true;
};

// One cell as the terminal shows it.
struct Cell {
    char32_t ch = U' ';  // first code point; an empty cell reads as a space
    int fg = 7;          // PC colour 0-15 (default foreground 7); -1 for RGB
    int bg = 0;          // PC colour 0-15 (default background 0); -1 for RGB
    bool bold = false;
    bool blink = false;
    bool reverse = false;
    bool underline = false;
};

// The exit code of a wait status, or -1 when the program did not exit.
inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
// The signal that ended the program, or 0.
inline int term_signal(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

// UTF-8 of one code point, as the program itself writes it.
using plat::append_utf8;

// The terminal's indexed colour back to the PC's order (swap the red and blue
// bits); -1 for an RGB colour or an index past 15.
inline int pc_colour(const VTermColor& c) {
    if (!VTERM_COLOR_IS_INDEXED(&c)) return -1;
    int i = c.indexed.idx;
    if (i > 15) return -1;
    return ((i & 1) << 2) | (i & 2) | ((i & 4) >> 2) | (i & 8);
}

// One cell of any libvterm screen, read as a Cell.
inline Cell read_cell(const VTermScreen* screen, int x, int y) {
    VTermScreenCell c{};
    Cell out;
    if (!vterm_screen_get_cell(screen, VTermPos{y, x}, &c)) return out;
    out.ch = c.chars[0] ? static_cast<char32_t>(c.chars[0]) : U' ';
    out.fg = VTERM_COLOR_IS_DEFAULT_FG(&c.fg) ? 7 : pc_colour(c.fg);
    out.bg = VTERM_COLOR_IS_DEFAULT_BG(&c.bg) ? 0 : pc_colour(c.bg);
    out.bold = c.attrs.bold;
    out.blink = c.attrs.blink;
    out.reverse = c.attrs.reverse;
    out.underline = c.attrs.underline != 0;
    return out;
}

class Session {
public:
    explicit Session(const Options& opt) : cols_(opt.cols), rows_(opt.rows) {
        vt_ = vterm_new(rows_, cols_);
        vterm_set_utf8(vt_, 1);
        vterm_output_set_callback(vt_, &Session::on_output, this);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_enable_altscreen(screen_, opt.alt_screen ? 1 : 0);
        callbacks_.movecursor = &Session::on_movecursor;
        callbacks_.settermprop = &Session::on_termprop;
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_reset(screen_, 1);
        start(opt);
    }
    ~Session() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
        }
        if (master_ >= 0) ::close(master_);
        vterm_free(vt_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    pid_t pid() const { return pid_; }

    // Sends bytes to the program as typed on the terminal.
    void send(std::string_view bytes) {
        reads_at_send_ = reads(pid_);
        while (!bytes.empty()) {
            ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pump(5);
            } else {
                return;  // the program is gone
            }
        }
    }

    // Waits until pred() holds; false after timeout_ms.
    bool wait_until(const std::function<bool()>& pred, int timeout_ms = DEFAULT_TIMEOUT_MS) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (pred()) return true;
            if (eof_ || clock::now() >= deadline) return pred();
            pump(remaining(deadline, 20));
        }
    }
    // Waits until the text (UTF-8) appears anywhere on the screen.
    bool wait_for_text(std::string_view text, int timeout_ms = DEFAULT_TIMEOUT_MS) {
        return wait_until([&] { return screen_text().find(text) != std::string::npos; },
                          timeout_ms);
    }
    // Waits until the program has settled: it has read every byte sent to
    // it, it is neither running nor in a timed pause, and it has sent
    // nothing for quiet_ms.  Silence alone is not enough on a busy machine,
    // where a program can go unscheduled for longer than quiet_ms before it
    // even reads a key.  False when it has not settled after timeout_ms.
    bool wait_quiet(int quiet_ms = 150, int timeout_ms = DEFAULT_TIMEOUT_MS) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        auto last = clock::now();
        size_t seen = raw_.size();
        for (;;) {
            auto now = clock::now();
            if (raw_.size() != seen) {
                seen = raw_.size();
                last = now;
            }
            if (eof_) return true;
            if (now - last >= std::chrono::milliseconds(quiet_ms) && settled()) return true;
            if (now >= deadline) return false;
            pump(remaining(deadline, 10));
        }
    }
    // Waits for the program to end; its wait status, or -1 after timeout_ms.
    int wait_exit(int timeout_ms = DEFAULT_TIMEOUT_MS) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!reaped_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = st;
                break;
            }
            if (clock::now() >= deadline) return -1;
            pump(remaining(deadline, 10));
        }
        while (!eof_ && pump(0)) {}  // what it wrote last
        return status_;
    }
    // Whether the program is in a timed pause (a delay), not waiting for keys.
    bool pausing() const {
        const std::string id = std::to_string(pid_);
        return !reaped_ && thread_state(std::filesystem::path("/proc") / id / "task" / id).pausing;
    }
    bool running() {
        if (reaped_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = st;
            return false;
        }
        return true;
    }

    // Sets a new terminal size; the kernel and this call both signal SIGWINCH.
    void resize(int cols, int rows) {
        cols_ = cols;
        rows_ = rows;
        vterm_set_size(vt_, rows, cols);
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ::ioctl(master_, TIOCSWINSZ, &ws);
        if (!reaped_) ::kill(pid_, SIGWINCH);
    }
    void signal(int sig) {
        if (!reaped_) ::kill(pid_, sig);
    }

    int cols() const { return cols_; }
    int rows() const { return rows_; }

    // The cell at column x, row y (from 0).
    Cell cell(int x, int y) const { return read_cell(screen_, x, y); }
    // A whole row as UTF-8, every column, trailing spaces kept.
    std::string row(int y) const {
        std::string s;
        for (int x = 0; x < cols_; ++x) append_utf8(s, cell(x, y).ch);
        return s;
    }
    // The columns x to x + len - 1 of row y as UTF-8.
    std::string text(int x, int y, int len) const {
        std::string s;
        for (int i = 0; i < len; ++i) append_utf8(s, cell(x + i, y).ch);
        return s;
    }
    // All rows, each ended by a line break.
    std::string screen_text() const {
        std::string s;
        for (int y = 0; y < rows_; ++y) s += row(y) + '\n';
        return s;
    }

    // The terminal's cursor and modes as the program last set them.
    int cursor_x() const { return cursor_.col; }
    int cursor_y() const { return cursor_.row; }
    bool cursor_visible() const { return cursor_visible_; }
    int cursor_shape() const { return cursor_shape_; }  // VTERM_PROP_CURSORSHAPE_*
    bool alt_screen() const { return alt_screen_; }

    // The pty's line discipline settings (raw mode or not), as the program
    // left them.
    termios terminal_modes() const {
        termios t{};
        ::tcgetattr(master_, &t);
        return t;
    }

    // Every byte the program has written to the terminal so far.
    const std::string& output() const { return raw_; }

    // Reads what the program wrote within timeout_ms; true when bytes came.
    bool pump(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r <= 0) return false;
        bool got = false;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                raw_.append(buf, static_cast<size_t>(n));
                vterm_input_write(vt_, buf, static_cast<size_t>(n));
                got = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (n < 0 && errno != EAGAIN)) eof_ = true;  // EIO: all closed
            break;
        }
        vterm_screen_flush_damage(screen_);
        return got;
    }

private:
    using clock = std::chrono::steady_clock;

    static int remaining(clock::time_point deadline, int step_ms) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        long ms = left.count();
        if (ms < 0) ms = 0;
        return static_cast<int>(ms < step_ms ? ms : step_ms);
    }

    // The program has taken all its input and waits for more: it has read
    // since the last send, the pty holds no byte for it to read and none of
    // its threads is busy.  The read is asked for because bytes written to
    // the pty reach the terminal side a moment later, in the kernel's own
    // time, and until then the pty looks empty.  A program gone counts as
    // settled.
    bool settled() const {
        const long now = reads(pid_);
        if (now < 0) return true;
        return now != reads_at_send_ && input_pending() == 0 && !busy(pid_);
    }

    // The read calls the process and the programs it runs have made, from
    // /proc/PID/io; -1 once it is gone.
    static long reads(pid_t pid) {
        namespace fs = std::filesystem;
        const fs::path proc = fs::path("/proc") / std::to_string(pid);
        std::ifstream io(proc / "io");
        long total = -1;
        for (std::string name; io >> name;) {
            long value = 0;
            io >> value;
            if (name == "syscr:") total = value;
        }
        if (total < 0) return -1;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
            std::ifstream children(task.path() / "children");
            for (pid_t child = 0; children >> child;) total += std::max(reads(child), 0L);
        }
        return total;
    }

    // Bytes sent to the program that it has not read yet, through a
    // short-lived descriptor of the pty's terminal side.
    int input_pending() const {
        const int fd = ::open(slave_name_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return 0;
        int n = 0;
        if (::ioctl(fd, FIONREAD, &n) != 0) n = 0;
        ::close(fd);
        return n;
    }

    // What one thread is doing, from /proc/PID/task/TID.
    struct ThreadState {
        char state = '?';      // 'R' running, 'D' in the disk, 'S' asleep, 'T' stopped ...
        bool pausing = false;  // asleep in a timed pause (nanosleep) rather than a wait
    };
    static ThreadState thread_state(const std::filesystem::path& task) {
        ThreadState t;
        // Read through the stream's own operations: a task that ends between
        // the open and the read fails the read (ESRCH), which they take as a
        // failed stream where the stream buffer's iterator would throw.
        std::ifstream stat(task / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size()) t.state = line[paren + 2];
        std::ifstream syscall(task / "syscall");
        long number = -1;
        if (syscall >> number) t.pausing = number == SYS_clock_nanosleep || number == SYS_nanosleep;
        return t;
    }

    // Whether any thread of the process, or of a program it runs, is running,
    // in the disk or in a timed pause.  Children count so that a shell waiting
    // on the tool is not taken for a settled tool.
    static bool busy(pid_t pid) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path proc = fs::path("/proc") / std::to_string(pid);
        for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
            const ThreadState t = thread_state(task.path());
            if (t.state == 'R' || t.state == 'D' || t.pausing) return true;
            std::ifstream children(task.path() / "children");
            for (pid_t child = 0; children >> child;)
                if (busy(child)) return true;
        }
        return false;
    }

    static bool dropped(const char* entry) {
        static const char* const names[] = {
            "TERM=", "NO_COLOR=", "COLUMNS=", "LINES=", "IICADJUST_", "LANG=", "LC_"};
        for (const char* n : names)
            if (std::strncmp(entry, n, std::strlen(n)) == 0) return true;
        return false;
    }

    void start(const Options& opt) {
        // Everything the child needs is built before the fork.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!dropped(*e)) env.emplace_back(*e);
        if (!opt.term.empty()) env.push_back("TERM=" + opt.term);
        env.push_back("LC_ALL=C.UTF-8");
        for (const auto& e : opt.env) {
            std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
            env.push_back(e);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = opt.executable;
        std::vector<std::string> args = opt.args;
        std::vector<char*> argv{exe.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string cwd = opt.cwd.string();
        const bool stdin_not_tty = opt.stdin_not_tty;

        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(opt.cols);
        ws.ws_row = static_cast<unsigned short>(opt.rows);
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (stdin_not_tty) {
                int fd = ::open("/dev/null", O_RDONLY);
                if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) ::_exit(126);
            }
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        const char* slave = ::ptsname(master_);
        if (slave != nullptr) slave_name_ = slave;
    }

    static void on_output(const char* s, size_t len, void* user) {
        auto* self = static_cast<Session*>(user);
        if (self->master_ >= 0) {
            ssize_t n = ::write(self->master_, s, len);
            (void)n;
        }
    }
    static int on_movecursor(VTermPos pos, VTermPos, int visible, void* user) {
        auto* self = static_cast<Session*>(user);
        self->cursor_ = pos;
        self->cursor_visible_ = visible != 0;
        return 1;
    }
    static int on_termprop(VTermProp prop, VTermValue* val, void* user) {
        auto* self = static_cast<Session*>(user);
        switch (prop) {
        case VTERM_PROP_CURSORVISIBLE: self->cursor_visible_ = val->boolean; break;
        case VTERM_PROP_CURSORSHAPE: self->cursor_shape_ = val->number; break;
        case VTERM_PROP_ALTSCREEN: self->alt_screen_ = val->boolean; break;
        default: break;
        }
        return 1;
    }

    int cols_, rows_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    VTermScreenCallbacks callbacks_{};
    int master_ = -1;
    std::string slave_name_;   // the pty's terminal side, as the program sees it
    long reads_at_send_ = -2;  // reads(pid_) when keys were last sent; -2 before any
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool eof_ = false;
    int status_ = -1;
    std::string raw_;
    VTermPos cursor_{0, 0};
    bool cursor_visible_ = true;
    int cursor_shape_ = VTERM_PROP_CURSORSHAPE_BLOCK;
    bool alt_screen_ = false;
};

}  // namespace vt
