// `iicadjust view`: draws the simulated monitor's picture in a terminal and
// follows its published state and the model the tool runs.  It sleeps in one
// poll on the state file's folder, the model's folder, the tool's process
// and the terminal's resize signal, so it uses no processor while nothing
// changes.
#include "view.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "file_watch.h"
#include "fileio.h"
#include "files.h"
#include "globals.h"
#include "picture.h"
#include "terminal.h"

namespace view {
namespace {

constexpr char WORK_FILE[] = "MNT.WRK";
constexpr unsigned WORK_FILE_READ = 4096;  // the tool reads no more of it

}  // namespace

// ---------------------------------------------------------------------------
// The model the picture follows
// ---------------------------------------------------------------------------
std::string tool_model_file(const std::string& folder, std::string& why) {
    const std::string work = folder + "/" + WORK_FILE;
    char text[WORK_FILE_READ];
    const int got = read_regular_file(work.c_str(), text, sizeof text);
    const int error = errno;
    char named[sizeof workname];
    const std::string name =
        got >= 0 && model_named_by(text, static_cast<size_t>(got), named) ? named : "";
    if (name.empty()) {
        why = "no model named in " + work;
        if (got < 0) why += std::string(" (") + std::strerror(error) + ")";
        return std::string();
    }
    // The tool opens the name from its working folder.
    return name[0] == '/' ? name : folder + "/" + name;
}

bool read_item_map(const std::string& path, ItemMap& map, std::string& why) {
    // One byte more than a model tells a longer file from a model.
    uint8_t bytes[SFD_SIZE + 1];
    const int got = read_regular_file(path.c_str(), bytes, sizeof bytes);
    if (got < 0) {
        why = errno == EINVAL ? "not a regular file" : std::strerror(errno);
        return false;
    }
    if (!item_map_from_model(bytes, static_cast<size_t>(got), map)) {
        why = "not a model file (1067 bytes)";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// What to show
// ---------------------------------------------------------------------------
ViewModel view_model(sim::StateRead read, const sim::SimState& state, bool tool_alive,
                     const ItemMap& map, const std::string& path, const std::string& note) {
    ViewModel m;
    if (read == sim::StateRead::absent) {
        m.line = "waiting for the simulated monitor (" + path + ")";
    } else if (read == sim::StateRead::unreadable) {
        m.line = "cannot read " + path + "; waiting for the simulated monitor";
    } else if (!state.powered || !tool_alive) {
        m.line = "the tool has ended; waiting for the simulated monitor";
    } else if (!state.answering) {
        m.line = "the simulated monitor does not answer on the bus";
    } else {
        m.picture = true;
        m.controls = controls_from_table(map, state.controls);
        m.note = note;
        const char* factory = sim::factory_command_text(state.factory);
        if (factory != nullptr) m.line = std::string(factory) + "  |  ";
        m.line += state.last.empty() ? "no command yet" : "last command: " + state.last;
    }
    return m;
}

// ---------------------------------------------------------------------------
// The loop: the state, the model and the tool followed, the terminal drawn
// ---------------------------------------------------------------------------
namespace {

// With auto-wrap and the cursor off, on a cleared screen; given back as
// every program that takes the terminal gives it back.
constexpr char TAKE_OVER[] = "\x1b[?25l\x1b[0m\x1b[2J";

// 24-bit colour where COLORTERM says so.
bool direct_colour() {
    const char* ct = std::getenv("COLORTERM");
    return ct != nullptr && (std::strcmp(ct, "truecolor") == 0 || std::strcmp(ct, "24bit") == 0);
}

// A model named on the command line must be one at the start.
bool load_given_model(const std::string& path) {
    ItemMap map{};
    std::string why;
    if (read_item_map(path, map, why)) return true;
    std::fprintf(stderr, "iicadjust view: %s: %s\n", path.c_str(), why.c_str());
    return false;
}

// A handle that becomes readable when the process ends; -1 where the
// kernel has none (then only the state file tells).
int watch_process(int64_t pid, bool& alive) {
    alive = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    if (!alive) return -1;
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0 && errno == ESRCH) alive = false;
    return static_cast<int>(fd);
}

// The view's state between wake-ups.
struct Viewer {
    ViewOptions options;
    ItemMap map{};
    std::string note;  // why map is the demo model's, empty when it is the model's
    // The model the tool runs, named once per run of the tool as the tool
    // reads its work file once, at its start.
    int64_t model_pid = -1;
    std::string model_folder, tool_model, tool_model_why;
    std::string model_path;  // the model map and note were read from
    bool model_read = false;
    std::unique_ptr<FileWatch> model_watch;  // the file the model's name leads to
    std::unique_ptr<FileWatch> link_watch;   // the model's own name, when it is a link
    std::string watched_model;
    ColourDepth depth = ColourDepth::direct;
    ViewWriter writer;
    sim::SimState state;
    sim::StateRead read = sim::StateRead::absent;
    int64_t watched_pid = 0;
    int pidfd = -1;
    bool alive = false;
};

// The model whose codes the picture follows: the one given, else the one
// the tool runs (a state from a tool that does not tell its folder names
// none).  It is read when it is named anew and when a watch says it was
// saved (an ADJ. INFO edit), never for a picture alone.  A model that
// cannot be read leaves the demo model's codes and a note saying so.
void follow_model(Viewer& v, bool saved) {
    std::string path = v.options.model, why;
    if (path.empty() && v.read == sim::StateRead::ok && !v.state.folder.empty()) {
        if (v.state.pid != v.model_pid || v.state.folder != v.model_folder) {
            v.model_pid = v.state.pid;
            v.model_folder = v.state.folder;
            v.tool_model_why.clear();
            v.tool_model = tool_model_file(v.model_folder, v.tool_model_why);
        }
        path = v.tool_model;
        why = v.tool_model_why;
    }
    if (v.model_read && !saved && path == v.model_path) return;
    v.model_read = true;
    v.model_path = path;
    v.map = demo_item_map();
    if (!path.empty() && !read_item_map(path, v.map, why))
        why = "cannot read " + path + " (" + why + ")";
    v.note = why.empty() ? std::string() : "demo model's codes: " + why;
    // The tool saves through a link by renaming over the file it points at,
    // so one watch is on that file's folder and name, and one on the link's
    // own, which tells when the link is pointed elsewhere.
    std::error_code error;
    std::string target =
        path.empty() ? path : std::filesystem::weakly_canonical(path, error).string();
    if (error) target = path;
    if (target != v.watched_model) {
        v.watched_model = target;
        v.model_watch.reset();
        v.link_watch.reset();
        if (!target.empty()) v.model_watch = std::make_unique<FileWatch>(target);
        if (!target.empty() && std::filesystem::is_symlink(path, error))
            v.link_watch = std::make_unique<FileWatch>(path);
    }
    for (FileWatch* w : {v.model_watch.get(), v.link_watch.get()})
        if (w != nullptr && w->ok()) w->rearm();
}

// What changed: the state file (read again), the model saved (read again),
// or both.
void reload(Viewer& v, bool state, bool model_saved) {
    if (state) v.read = sim::read_sim_state(v.options.state, v.state);
    follow_model(v, model_saved);
    const int64_t pid = v.read == sim::StateRead::ok && v.state.powered ? v.state.pid : 0;
    if (pid == v.watched_pid) return;
    if (v.pidfd >= 0) ::close(v.pidfd);
    v.watched_pid = pid;
    v.pidfd = watch_process(pid, v.alive);
}

void draw(Viewer& v, bool clear) {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
        ws.ws_col = 80;
        ws.ws_row = 25;
    }
    std::string out;
    if (clear) {
        v.writer.invalidate();
        out = "\x1b[0m\x1b[2J";
    }
    const ViewModel m = view_model(v.read, v.state, v.alive, v.map, v.options.state, v.note);
    v.writer.frame(compose_view(m, ws.ws_col, ws.ws_row, v.depth), ws.ws_col, ws.ws_row, out);
    plat::write_terminal(out.data(), out.size());
}

// While the state file's folder does not exist, how often to look for it.
constexpr timespec FOLDER_RETRY{0, 250'000'000};

// Sleeps until the state file, the model, the tool or the terminal's size
// changes, or the view goes on after a stop.
void run_loop(Viewer& v, FileWatch& watch) {
    draw(v, true);
    for (;;) {
        const auto usable = [](const std::unique_ptr<FileWatch>& w) {
            return w && w->ok() ? w.get() : nullptr;
        };
        FileWatch* model = usable(v.model_watch);
        FileWatch* link = usable(v.link_watch);
        pollfd fds[4] = {{watch.fd(), POLLIN, 0},
                         {model ? model->fd() : -1, POLLIN, 0},
                         {link ? link->fd() : -1, POLLIN, 0},
                         {v.pidfd, POLLIN, 0}};
        const timespec* wait = watch.watching() ? nullptr : &FOLDER_RETRY;
        const int r = ::ppoll(fds, 4, wait, &plat::terminal_wait_mask());
        if (r < 0 && errno != EINTR) return;
        const auto ready = [&](int i) { return r > 0 && (fds[i].revents & POLLIN) != 0; };
        bool state = ready(0) && watch.drain();
        // The folder came (back): the file may be in it already.
        if (!watch.watching() && watch.rearm()) state = true;
        // A model saved (replaced, written or removed), or its link pointed
        // elsewhere, is read again.
        bool saved = ready(1) && model->drain();
        if (ready(2) && link->drain()) saved = true;
        if (ready(3)) {
            ::close(v.pidfd);
            v.pidfd = -1;
            v.alive = false;
            state = true;
        }
        if (state || saved) reload(v, state, saved);
        const bool again = plat::take_terminal_again();
        const bool resized = plat::terminal_resized() || again;
        if (state || saved || resized) draw(v, resized);
    }
}

}  // namespace

std::string default_view_state() { return sim::sim_state_path(); }

int run_view(const ViewOptions& options) {
    Viewer v;
    v.options = options;
    if (v.options.state.empty()) {
        std::fprintf(stderr, "iicadjust view: no state file to watch (IICADJUST_SIM_STATE is "
                             "none or empty); name one with --state\n");
        return 2;
    }
    if (!v.options.model.empty() && !load_given_model(v.options.model)) return 1;
    if (!::isatty(STDOUT_FILENO)) {
        std::fputs("iicadjust view: standard output is not a terminal\n", stderr);
        return 1;
    }
    const int colours = plat::terminfo_colours();
    if (!direct_colour() && colours < 256) {
        std::fprintf(stderr,
                     "iicadjust view: this terminal shows %d colours; the view needs 256 or more "
                     "(set TERM to a 256-colour terminal, or COLORTERM=truecolor)\n",
                     colours < 0 ? 0 : colours);
        return 1;
    }
    v.depth =
        direct_colour() || colours >= (1 << 24) ? ColourDepth::direct : ColourDepth::indexed256;
    v.writer = ViewWriter(v.depth);
    FileWatch watch(v.options.state);
    if (!watch.ok()) {
        std::fprintf(stderr, "iicadjust view: cannot watch %s\n", watch.error().c_str());
        return 1;
    }
    plat::TerminalHold hold;
    hold.enter = TAKE_OVER;
    plat::take_terminal(hold);
    reload(v, true, false);
    run_loop(v, watch);
    plat::give_terminal_back();
    return 1;
}

}  // namespace view
