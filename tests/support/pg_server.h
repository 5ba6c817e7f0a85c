// A PostgreSQL server of a test's own, from the postgresql package: a
// cluster made by initdb in a scratch folder, reached only through a socket
// in that folder (no TCP), run as an ordinary user when the suite runs as
// root (PostgreSQL refuses root), with fsync off since nothing here needs
// to survive the machine (unless it is made durable).
//
//   PgServer server;                 made and started; ok() false, with
//                                    why(), when it could not be
//   PgServer server(true);           the same, writing to disk as a line's
//                                    server does (for the benchmarks)
//   server.create_database("t1");    a database for one case
//   server.database_for_case(n, db)  the server running, and a database
//                                    named after the case n
//   server.uri("t1")                 its libpq URI, as a station is given
//   server.psql("t1", "SELECT ...")  what psql prints (unaligned, no header)
//   server.stop(); server.start();   the server away and back, mid-case
//   run_at_once(16, fn)              fn(i) in 16 processes released at one
//                                    moment, as stations of a line
//   PgServer::Options o{.tcp = true}  on a port of its own on 127.0.0.1
//   server.wait_for_standby()        commits wait for a standby's flush
//                                    (synchronous_standby_names)
//   PgServer standby(primary);       a streaming standby of a TCP primary,
//                                    made with pg_basebackup -R
//   server.promote(); server.crash();  a standby made the primary; every
//                                    process of a server killed at once
//   server.pause(); server.resume(); every process stopped (SIGSTOP), and
//                                    let go on
//
// The server is the test process's child and is told to stop when the
// thread that made it ends, so a test that dies leaves no server running;
// make it on the main thread.  The folder goes with the object.
#pragma once
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "parts.h"
#include "postgresql.h"
#include "privilege.h"

// How a test or a benchmark reaches a server through the program's own
// module, waiting `wait_s` at most for each step.
inline rec::ServerLink line_link(const std::string& uri, int wait_s = 2) {
    return {uri, wait_s, nullptr, nullptr, plat::part_folders()};
}

class PgServer {
public:
    static constexpr const char* ROLE = "iicadjust";

    struct Options {
        bool durable = false;  // fsync and synchronous commits on
        bool tcp = false;      // 127.0.0.1 on a port of its own, besides the socket
    };
    explicit PgServer(bool durable = false) : PgServer(Options{.durable = durable}) {}
    explicit PgServer(Options options) : options_(options) {
        if (!make_folder()) return;
        const std::string initdb = (bin_ / "initdb").string();
        if (run({initdb, "-D", data().string(), "-U", ROLE, "--auth=trust", "-E", "UTF8",
                 "--locale=C", "--no-sync"},
                top_ / "initdb.log", true) != 0) {
            why_ = "initdb failed: " + read(top_ / "initdb.log");
            return;
        }
        // A commit that waits for no one need not wait for the disk either;
        // in the cluster's file, so that wait_for_standby() can raise it.
        if (!options_.durable)
            std::ofstream(data() / "postgresql.conf", std::ios::app)
                << "synchronous_commit = off\n";
        start();
    }
    // A streaming standby of `primary` (which is on TCP), copied from it
    // with pg_basebackup -R, and started.
    explicit PgServer(const PgServer& primary, bool) : options_{.tcp = true} {
        if (!make_folder()) return;
        if (run({(bin_ / "pg_basebackup").string(), "-h", "127.0.0.1", "-p",
                 std::to_string(primary.port()), "-U", ROLE, "-D", data().string(), "-R", "-X",
                 "stream", "-c", "fast"},
                top_ / "basebackup.log", true) != 0) {
            why_ = "pg_basebackup failed: " + read(top_ / "basebackup.log");
            return;
        }
        start();
    }
    ~PgServer() {
        stop();
        std::error_code ec;
        if (!top_.empty()) std::filesystem::remove_all(top_, ec);
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    const std::filesystem::path& socket_dir() const { return sock_; }

    // Starts the server and waits until it takes connections; false, with
    // why(), when it did not come up.
    bool start() {
        if (running()) return true;
        const std::string log = (top_ / "server.log").string();
        std::vector<std::string> argv = {(bin_ / "postgres").string(),
                                         "-D",
                                         data().string(),
                                         "-k",
                                         sock_.string(),
                                         "-c",
                                         options_.tcp ? "listen_addresses=127.0.0.1"
                                                      : "listen_addresses=",
                                         "-p",
                                         std::to_string(port_),
                                         "-c",
                                         "shared_buffers=16MB",
                                         "-c",
                                         "max_connections=80"};
        if (!options_.durable)
            for (const char* setting : {"fsync=off", "full_page_writes=off"})
                argv.insert(argv.end(), {"-c", setting});
        pid_ = spawn(argv, log, true, true);
        if (pid_ < 0) {
            why_ = std::string("cannot start postgres: ") + std::strerror(errno);
            return false;
        }
        // The server says "ready" in its pid file once it takes connections
        // (as pg_ctl -w waits for); generous, for a loaded machine.
        for (int waited_ms = 0; waited_ms < 60'000; waited_ms += 10) {
            if (ready()) {
                why_.clear();
                return true;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why_ = "postgres ended at start-up: " + read(log);
                return false;
            }
            const timespec pause{0, 10'000'000L};
            nanosleep(&pause, nullptr);
        }
        why_ = "postgres did not become ready in 60 s: " + read(log);
        stop();
        return false;
    }

    // A fast shutdown: the sessions are ended, what they committed is kept.
    void stop() {
        if (!running()) return;
        kill(pid_, SIGINT);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

    std::string uri(const std::string& database) const {
        return "postgresql:///" + database + "?host=" + sock_.string() +
               "&port=" + std::to_string(port_) + "&user=" + ROLE;
    }
    // Over TCP on the loopback, by way of `port` (a relay's) or its own.
    std::string tcp_uri(const std::string& database, int port = 0) const {
        return "postgresql://" + std::string(ROLE) +
               "@127.0.0.1:" + std::to_string(port != 0 ? port : port_) + "/" + database;
    }

    // Every process of the server stopped (SIGSTOP): connections stay open
    // and nothing answers; resume() lets them go on.
    void pause() { signal_all(SIGSTOP); }
    void resume() { signal_all(SIGCONT); }
    // Every process of the server killed at once, as a machine that dies.
    void crash() {
        if (!running()) return;
        signal_all(SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }
    // From now on a commit waits until a standby has flushed it.
    bool wait_for_standby() {
        return psql("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'") == "" &&
               psql("postgres", "ALTER SYSTEM SET synchronous_commit = on") == "" &&
               psql("postgres", "SELECT pg_reload_conf()") == "t";
    }
    // A standby made the primary; false, with why(), when it did not become one.
    bool promote() {
        const std::string done = psql("postgres", "SELECT pg_promote(true, 60)");
        if (done == "t") return true;
        why_ = "pg_promote: " + done;
        return false;
    }

    // psql's output for one statement, its errors included; "" when it
    // could not run.
    std::string psql(const std::string& database, const std::string& sql) const {
        const std::filesystem::path out = top_ / "psql.out";
        run({(bin_ / "psql").string(), "-X", "-q", "-A", "-t", "-h", sock_.string(), "-p",
             std::to_string(port_), "-U", ROLE, "-d", database, "-c", sql},
            out, false);
        std::string text = read(out);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    bool create_database(const std::string& name) const {
        return psql("postgres", "CREATE DATABASE " + name).empty();
    }

    // For one case: the server running and a database of the case's own,
    // named after it in lower case.  False, with why(), when not.
    bool database_for_case(const std::string& case_name, std::string& name) {
        if (!ok() || !start()) return false;
        name.clear();
        for (const char c : case_name)
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (create_database(name)) return true;
        why_ = "cannot make the database " + name + ": " + psql("postgres", "SELECT 1");
        return false;
    }

private:
    // The scratch folder, its socket folder and a free port; false, with
    // why(), when they cannot be had.
    bool make_folder() {
        bin_ = find_bin();
        if (bin_.empty()) {
            why_ = "PostgreSQL is missing (no /usr/lib/postgresql/*/bin/initdb): "
                   "apt-get install postgresql";
            return false;
        }
        char tmpl[] = "/tmp/iicpg.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            why_ = std::string("mkdtemp: ") + std::strerror(errno);
            return false;
        }
        top_ = tmpl;
        sock_ = top_ / "sock";
        chmod(top_.c_str(), 0755);  // anyone may reach the socket; the cluster itself is 0700
        std::filesystem::create_directory(sock_);
        if (running_as_root() && !give_to_ordinary_user(top_)) {
            why_ = "cannot hand " + top_.string() + " to the server's user";
            return false;
        }
        port_ = free_port();
        return true;
    }

public:
    // A port no one listens on now.
    static int free_port() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        return ntohs(a.sin_port);
    }

private:
    std::filesystem::path data() const { return top_ / "data"; }

    // The newest installed server's programs.
    static std::filesystem::path find_bin() {
        glob_t g{};
        std::filesystem::path found;
        if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
            int best = -1;
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                const std::filesystem::path bin =
                    std::filesystem::path(g.gl_pathv[i]).parent_path();
                const int version = std::atoi(bin.parent_path().filename().c_str());
                if (version > best) best = version, found = bin;
            }
        }
        globfree(&g);
        return found;
    }

    bool ready() const {
        std::ifstream in(data() / "postmaster.pid");
        std::string line;
        for (int n = 1; std::getline(in, line); ++n)
            if (n == 8) return line.rfind("ready", 0) == 0;
        return false;
    }

    // The postmaster and its children (the backends, the writers).
    void signal_all(int signo) const {
        if (!running()) return;
        std::vector<pid_t> all = {pid_};
        if (DIR* proc = opendir("/proc")) {
            while (dirent* e = readdir(proc)) {
                const pid_t pid = std::atoi(e->d_name);
                std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
                std::string line;
                std::getline(stat, line);
                const size_t paren = line.rfind(')');
                if (pid <= 0 || paren == std::string::npos) continue;
                std::istringstream rest(line.substr(paren + 2));
                std::string state;
                pid_t parent = 0;
                rest >> state >> parent;
                if (parent == pid_) all.push_back(pid);
            }
            closedir(proc);
        }
        for (const pid_t pid : all) kill(pid, signo);
    }

    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Starts argv with its output in `log`, as the server's user when
    // `as_server` (nobody when we are root).  With `tied`, the child is
    // sent SIGQUIT (the server's immediate shutdown) when its parent ends.
    static pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
                       bool as_server, bool tied) {
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid != 0) return pid;
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || null < 0 || dup2(null, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            _exit(127);
        if (as_server && running_as_root() &&
            (setgroups(0, nullptr) != 0 || setgid(ordinary_gid()) != 0 ||
             setuid(ordinary_uid()) != 0))
            _exit(126);
        // Set after the change of user, which would clear it.
        if (tied && (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent)) _exit(125);
        if (chdir("/") != 0) _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }

    // Runs argv to its end; its exit status, -1 when it did not exit.
    static int run(const std::vector<std::string>& argv, const std::filesystem::path& log,
                   bool as_server) {
        const pid_t pid = spawn(argv, log, as_server, false);
        if (pid < 0) return -1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path bin_, top_, sock_;
    std::string why_;
    Options options_;
    int port_ = 5432;
    pid_t pid_ = -1;
};

// A test fixture with the test program's one server, made by the suite on
// the main thread and gone with it: `Base` is ::testing::Test or a fixture
// of ours.
template <class Base> class WithPgServer : public Base {
protected:
    static void SetUpTestSuite() { server_ = new PgServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A database of its own for the running case, named after it.
    static bool database_for_this_case(std::string& db) {
        return server_->database_for_case(
            ::testing::UnitTest::GetInstance()->current_test_info()->name(), db);
    }
    inline static PgServer* server_ = nullptr;
};

// What run_at_once saw: each process's exit status (-1 after a signal) and
// the time from their release to the end of the last one.
struct AtOnce {
    std::vector<int> statuses;
    double ms = 0;
    bool all_zero() const {
        for (const int status : statuses)
            if (status != 0) return false;
        return !statuses.empty();
    }
};

// Runs fn(i), which returns an exit status, in `count` forked processes
// that wait until all are there and start together (their pipe closes).
template <class Fn> AtOnce run_at_once(int count, Fn fn) {
    int go[2];
    AtOnce seen;
    if (pipe(go) != 0) return seen;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char byte;
            if (read(go[0], &byte, 1) != 0) _exit(kChildSetupFailed);
            int status = kChildThrew;
            try {
                status = fn(i);
            } catch (...) {}
            _exit(status);
        }
        if (pid > 0) children.push_back(pid);
    }
    close(go[0]);
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    close(go[1]);
    for (const pid_t pid : children) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        seen.statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    seen.ms = static_cast<double>(end.tv_sec - start.tv_sec) * 1e3 +
              static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6;
    if (static_cast<int>(children.size()) != count) seen.statuses.push_back(-1);
    return seen;
}
