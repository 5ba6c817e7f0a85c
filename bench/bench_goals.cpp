// The start-up goals, each against its peer in the same run, with met or
// not met:
//
//   the libraries   no PostgreSQL client, SOCI, TLS, Kerberos or LDAP
//                   under ldd of the program (peer: dialog's ldd)
//   --version       the program's processor time within 2 times dialog's
//                   for its --version: user and system time from the
//                   kernel's account of each process (wait4), the median
//                   of many runs taken in turns; and, where valgrind is
//                   installed, the instructions of both, and how many of
//                   the program's come outside its main (the dynamic
//                   loader, the static initialisation and the exit)
//   first frame     the full-screen tool's first whole frame in an 80 x 25
//                   pseudo-terminal within 1.2 times dialog's full-screen
//                   menu in the same harness: from the start to the last
//                   byte before each falls silent, the median of runs in
//                   turns
//   a set's records one `iicadjust set` process with records on (the
//                   station's default file) within 1.5 times the same
//                   process with IICADJUST_RECORDS=none, in turns
//
// Every run has the station's defaults (records on, the state file on) on
// the simulated monitor, but for the records off that the last goal
// compares with.  The figures are printed; nothing here fails on them.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"
#include "processes.h"
#include "pty_run.h"

namespace {

namespace fs = std::filesystem;

// The peer every goal is measured against.
constexpr const char* PEER = "dialog";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (const double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// What a shell command printed on its standard output.
std::string output_of(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
    return out;
}

// The peer's path, empty when it is not installed.
std::string peer_path() {
    std::string path = output_of(std::string("command -v ") + PEER + " 2>/dev/null");
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    return path;
}

struct Goal {
    std::string name;
    bool measured = false;
    bool met = false;
};
std::vector<Goal> goals;

void goal(const std::string& name, bool measured, bool met, const std::string& detail) {
    goals.push_back({name, measured, met});
    std::printf("goal: %s: %s: %s\n", name.c_str(), detail.c_str(),
                !measured ? "not measured"
                : met     ? "met"
                          : "not met");
    std::fflush(stdout);
}

std::string fixed(double v, int digits = 2) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// ---------------------------------------------------------------------------
// The libraries
// ---------------------------------------------------------------------------

// The libraries ldd names for an executable.
std::vector<std::string> libraries_of(const std::string& executable) {
    std::vector<std::string> names;
    std::istringstream lines(output_of("ldd '" + executable + "' 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (!name.empty() && name.find("linux-vdso") == std::string::npos &&
            name.find("ld-linux") == std::string::npos)
            names.push_back(name.substr(name.rfind('/') + 1));
    }
    return names;
}

// The families a command must not map, by the start of their names.
struct Family {
    const char* name;
    std::vector<const char*> starts;
};
const std::vector<Family> UNWANTED = {
    {"PostgreSQL's client", {"libpq."}},
    {"SOCI", {"libsoci_"}},
    {"TLS", {"libssl.", "libcrypto.", "libgnutls."}},
    {"Kerberos", {"libgssapi_krb5.", "libkrb5", "libk5crypto."}},
    {"LDAP", {"libldap", "liblber"}},
};

std::vector<std::string> unwanted_in(const std::vector<std::string>& libraries) {
    std::vector<std::string> found;
    for (const std::string& lib : libraries)
        for (const Family& f : UNWANTED)
            for (const char* start : f.starts)
                if (lib.rfind(start, 0) == 0) found.push_back(lib);
    return found;
}

void libraries_goal(const std::string& peer) {
    const std::vector<std::string> ours = libraries_of(bench::program());
    const std::vector<std::string> theirs =
        peer.empty() ? std::vector<std::string>{} : libraries_of(peer);
    const std::vector<std::string> found = unwanted_in(ours);
    std::string detail = std::to_string(ours.size()) + " libraries";
    if (!found.empty()) {
        detail += ", of them";
        for (const std::string& lib : found) detail += " " + lib;
    } else {
        detail += ", none of them";
    }
    detail += "; " + std::string(PEER) + ": " + std::to_string(theirs.size()) + " libraries, " +
              std::to_string(unwanted_in(theirs).size()) + " of them";
    bench::figure("libraries the program maps (ldd)", static_cast<double>(ours.size()), "libraries",
                  0, "no floor; dialog maps " + std::to_string(theirs.size()));
    goal("no libpq, SOCI, TLS, Kerberos or LDAP under ldd of the program", !ours.empty(),
         found.empty(), detail);
}

// ---------------------------------------------------------------------------
// --version
// ---------------------------------------------------------------------------

// Instructions of a whole run and of its main alone, by callgrind; -1 when
// valgrind is not there (and main's, for a program without its symbols).
struct Instructions {
    double total = -1, main = -1;
};

double collected(const std::string& command) {
    const std::string out = output_of(command + " 2>&1 >/dev/null");
    const size_t at = out.find("Collected :");
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + std::strlen("Collected :"));
}

Instructions instructions_of(const std::string& executable) {
    Instructions n;
    if (std::system("command -v valgrind >/dev/null 2>&1") != 0) return n;
    const std::string run = "valgrind --tool=callgrind --callgrind-out-file=/dev/null ";
    const std::string args = " '" + executable + "' --version";
    n.total = collected(run + args);
    n.main = collected(run + "--collect-atstart=no --toggle-collect=main" + args);
    return n;
}

void version_goal(const fs::path& dir, const std::string& peer) {
    constexpr int RUNS = 400;
    std::vector<double> ours, theirs;
    for (int i = 0; i < RUNS; ++i) {
        bench::Process a(dir.string(), {"--version"});
        bench::Process b(dir.string(), {"--version"}, "/dev/null", {}, peer);
        if (a.wait() == 0) ours.push_back(a.cpu_ms());
        if (b.wait() == 0) theirs.push_back(b.cpu_ms());
    }
    const bool measured = ours.size() == RUNS && theirs.size() == RUNS;
    const double m = median(ours), p = median(theirs);
    bench::figure("--version, processor time (median)", m, "ms", 0, "no floor; the goal's peer");
    bench::figure("dialog --version, processor time (median)", p, "ms", 0, "the goal's peer");
    const Instructions ni = instructions_of(bench::program()), pi = instructions_of(peer);
    if (ni.total > 0 && pi.total > 0) {
        bench::figure("--version, instructions (callgrind)", ni.total, "instructions", 0,
                      "no floor; dialog --version: " + fixed(pi.total, 0));
        if (ni.main > 0)
            bench::figure("--version, instructions outside main (callgrind)", ni.total - ni.main,
                          "instructions", 0, "the dynamic loader, static initialisation and exit");
    }
    goal("--version within 2 times dialog's processor time", measured, m <= 2 * p,
         fixed(m, 3) + " ms against " + fixed(p, 3) + " ms (medians of " + std::to_string(RUNS) +
             " runs each, in turns; means " + fixed(mean(ours), 3) + " and " +
             fixed(mean(theirs), 3) + "): " + fixed(p > 0 ? m / p : 0) + " times");
}

// ---------------------------------------------------------------------------
// The first frame
// ---------------------------------------------------------------------------

// The peer's full screen: a menu of the tool's six items under a title on
// the whole 80 x 25 screen.
const std::vector<std::string> PEER_MENU = {
    "--backtitle", "<< IIC ADJUSTMENT  PROGRAM :    DEMO.SFD  >>",
    "--title",     "MENU",
    "--menu",      "MENU Move : Arrow or Space       MENU Select : Enter          Quit :Esc",
    "22",          "78",
    "14",          "1",
    "DIST. ADJ",   "2",
    "COLOR ADJ",   "3",
    "COMMAND",     "4",
    "EDIT",        "5",
    "EEPROM",      "6",
    "EXIT"};

// Silence that ends a frame: the tool and the peer wait for a key.
constexpr int QUIET_MS = 150;

void first_frame_goal(const fs::path& dir, const std::string& peer) {
    constexpr int RUNS = 41;
    // Both in one locale, so that both draw their lines as UTF-8.
    const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
    std::vector<double> ours, theirs, our_cpu, their_cpu;
    size_t our_bytes = 0, their_bytes = 0;
    for (int i = 0; i < RUNS; ++i) {
        {
            bench::PtyRun r(dir, env);
            const double ms = r.until_quiet_ms(QUIET_MS);
            if (r.output().find(bench::MENU_HINT) != std::string::npos) {
                ours.push_back(ms);
                our_cpu.push_back(r.cpu_seconds() * 1e3);
            }
            our_bytes = r.output().size();
        }
        if (peer.empty()) continue;
        {
            bench::PtyRun r(dir, env, peer, PEER_MENU);
            const double ms = r.until_quiet_ms(QUIET_MS);
            if (r.output().find("COLOR ADJ") != std::string::npos) {
                theirs.push_back(ms);
                their_cpu.push_back(r.cpu_seconds() * 1e3);
            }
            their_bytes = r.output().size();
        }
    }
    const bool measured = ours.size() == RUNS && theirs.size() == RUNS;
    const double m = median(ours), p = median(theirs);
    bench::figure("start to the tool's first frame, to its last byte (median)", m, "ms", 0,
                  "no floor; the goal's peer");
    bench::figure("start to dialog's full-screen menu, to its last byte (median)", p, "ms", 0,
                  "the goal's peer");
    bench::figure("processor time to the tool's first frame (median)", median(our_cpu), "ms", 0,
                  "no floor; dialog's to its menu: " + fixed(median(their_cpu), 3) + " ms");
    std::printf("first frame: the tool %zu bytes, %s %zu bytes\n", our_bytes, PEER, their_bytes);
    goal("the first frame within 1.2 times dialog's", measured, m <= 1.2 * p,
         fixed(m) + " ms against " + fixed(p) + " ms (medians of " + std::to_string(RUNS) +
             " runs each, in turns): " + fixed(p > 0 ? m / p : 0) + " times");
}

// ---------------------------------------------------------------------------
// A set's records
// ---------------------------------------------------------------------------

void set_records_goal(const fs::path& dir) {
    constexpr int RUNS = 200;
    std::vector<double> with, without;
    long failed = 0;
    for (int i = 0; i < RUNS; ++i) {
        const std::vector<std::string> args = {"set", "10", std::to_string(i % 256), "--port",
                                               "sim"};
        bench::Process on(dir.string(), args);
        if (on.wait() == 0) with.push_back(on.ms());
        else ++failed;
        bench::Process off(dir.string(), args, "/dev/null", {"IICADJUST_RECORDS=none"});
        if (off.wait() == 0) without.push_back(off.ms());
        else ++failed;
    }
    const bool measured = failed == 0;
    const double on = mean(with), off = mean(without);
    bench::figure("one set as a whole process, with its record", on, "ms", bench::SET_FLOOR_MS,
                  "the set's bus time and its 5 ms pause");
    bench::figure("one set as a whole process, records off", off, "ms", bench::SET_FLOOR_MS,
                  "the set's bus time and its 5 ms pause",
                  "the state file on, records off (IICADJUST_RECORDS=none): the peer of the "
                  "records goal");
    goal("a set with records on within 1.5 times the same set with records off", measured,
         on <= 1.5 * off,
         fixed(on) + " ms against " + fixed(off) + " ms (means of " + std::to_string(RUNS) +
             " runs each, in turns; medians " + fixed(median(with)) + " and " +
             fixed(median(without)) + "): " + fixed(off > 0 ? on / off : 0) + " times");
}

}  // namespace

int main() {
    bench::runs_with() = bench::DEFAULTS;
    const fs::path dir = bench::demo_folder("/tmp/iicgoals.XXXXXX");
    const std::string peer = peer_path();
    if (peer.empty())
        std::fprintf(stderr,
                     "bench_goals: %s is not installed (apt-get install %s): the goals "
                     "are not measured against it\n",
                     PEER, PEER);
    libraries_goal(peer);
    version_goal(dir, peer);
    first_frame_goal(dir, peer);
    set_records_goal(dir);
    bench::print_figures();
    long met = 0;
    for (const Goal& g : goals) met += g.met ? 1 : 0;
    std::printf("goals: %ld of %zu met\n", met, goals.size());
    fs::remove_all(dir);
    return 0;
}
