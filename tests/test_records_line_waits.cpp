// A line's server through network and server failures, with the built
// program against real servers the suite starts itself over TCP on the
// loopback: a network that goes silent (a relay of the test's own, and as
// root a network namespace whose nftables drop the packets), a server
// whose processes are stopped, tables locked; every wait bounded and said,
// signals that end each wait at once with nothing sent to the monitor,
// jobs never held, a sync that always connects, the server's client as a
// module of its own, a station with history joining the line, the grants
// of a station's role, and a primary killed under four stations while its
// synchronous standby is promoted.
#include <sched.h>
#include <sys/wait.h>

#include <set>
#include <thread>

#include "command.h"
#include "line_records.h"
#include "line_station.h"
#include "tcp_relay.h"

namespace {

namespace fs = std::filesystem;

// A program started in the background, for a signal in the middle of its
// wait.
struct Running {
    pid_t pid = -1;
    fs::path dir;
    std::string err() const { return read_text(dir / ".err"); }
    std::string out() const { return read_text(dir / ".out"); }
    static std::string read_text(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Polled until its standard error holds `text`; false after 30 s.
    bool says(const std::string& text) const {
        for (int i = 0; i < 1500 && err().find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return err().find(text) != std::string::npos;
    }
    // Its wait status; SIGKILL after 60 s, so that a test never hangs.
    int end() {
        int status = 0;
        for (int i = 0; i < 3000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return status;
    }
};

Running start(const fs::path& dir, const std::string& env, const std::string& args) {
    const std::string command = "cd '" + dir.string() + "' && exec env " + env + " '" +
                                IIC_EXECUTABLE + "' " + args + " </dev/null >.out 2>.err";
    fs::remove(dir / ".out");
    fs::remove(dir / ".err");
    Running r{fork(), dir};
    if (r.pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    return r;
}

// A fault of the line, made and undone.
struct Fault {
    const char* what;
    std::function<void(TcpRelay&)> make, undo;
};

// Holds the records' tables locked for `seconds` from another session.
std::thread lock_tables(PgServer& server, const std::string& db, int seconds) {
    std::thread locker([&server, db, seconds] {
        server.psql(db, "BEGIN; LOCK TABLE records, serial_counters IN ACCESS EXCLUSIVE MODE; "
                        "SELECT pg_sleep(" +
                            std::to_string(seconds) + "); COMMIT");
    });
    for (int i = 0; i < 500; ++i) {
        if (server.psql(db, "SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' "
                            "AND granted AND relation = 'serial_counters'::regclass") == "1")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return locker;
}

class LineWaits : public LineRecordsTest {
protected:
    static void SetUpTestSuite() { server_ = new PgServer(PgServer::Options{.tcp = true}); }

    // The server by way of `port` (a relay's), over TCP.
    std::string via(int port) const {
        return server_->tcp_uri(db_, port) + "?password=" + std::string(SECRET);
    }
    Outcome at(const std::string& records, const std::string& args, const std::string& more = "",
               const std::string& station = "a") {
        return run_program(dir() / station, env_for(records, more), args);
    }
    std::string monitor_log() { return read_file("a/monitor.log"); }
    // The faults every wait is tried under: the network through the relay
    // gone silent, every process of the server stopped, and the tables
    // held by `locker` for `lock_s` seconds.
    std::vector<Fault> faults(std::thread& locker, int lock_s) const {
        return {
            {"a silent network", [](TcpRelay& r) { r.go_silent(); },
             [](TcpRelay& r) { r.speak(), r.cut(); }},
            {"every server process stopped", [](TcpRelay&) { server_->pause(); },
             [](TcpRelay& r) { server_->resume(), r.cut(); }},
            {"the tables locked",
             [&locker, db = db_, lock_s](TcpRelay&) { locker = lock_tables(*server_, db, lock_s); },
             [&locker](TcpRelay&) { locker.join(); }},
        };
    }
};

// Under each fault: a serial is refused within the wait, which is said
// once it lasts, with nothing sent to the monitor; a set is not held, its
// record waiting; a sync fails with the reason; the fault undone, what
// waited arrives.
TEST_F(LineWaits, EveryWaitIsBoundedAndSaid) {
    TcpRelay relay(server_->port());
    // libpq's own wait without end changes nothing.
    const std::string records = via(relay.port()) + "&connect_timeout=0";
    ASSERT_EQ(at(records, "records --sync").status, 0) << "the schema made";
    std::thread locker;
    const std::vector<Fault> line_faults = faults(locker, 6);
    for (const Fault& f : line_faults) {
        SCOPED_TRACE(f.what);
        f.make(relay);
        const Outcome serial = at(records, "download edid --serial next --port sim --json",
                                  "IICADJUST_SIM_LOG=monitor.log");
        const Outcome set = at(records, "set 10 50 --port sim --json");
        const Outcome sync = at(records, "records --sync --json");
        f.undo(relay);
        EXPECT_EQ(serial.status, 1) << serial.err;
        EXPECT_EQ(serial.json()["result"], "no serial");
        EXPECT_NE(serial.err.find("records: waiting for the records server"), std::string::npos)
            << serial.err;
        EXPECT_NE(serial.err.find(" 2 s"), std::string::npos) << serial.err;
        EXPECT_NE(serial.err.find("nothing was sent"), std::string::npos) << serial.err;
        EXPECT_EQ(serial.err.find(SECRET), std::string::npos) << serial.err;
        EXPECT_EQ(monitor_log(), "") << "a refused serial touches no bus";
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(set.err, "") << "a set is never held by the server";
        EXPECT_EQ(sync.status, 1) << sync.err;
        const Outcome back = at(records, "records --sync --json");
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(waiting(), 0);
    }
}

// SIGINT, SIGTERM and SIGHUP end a serial's wait at once: the report says
// so with the signal's status, nothing reaches the monitor, and a query
// the server runs is cancelled there.
TEST_F(LineWaits, SignalsEndEveryWaitAtOnce) {
    TcpRelay relay(server_->port());
    const std::string records = via(relay.port());
    ASSERT_EQ(at(records, "records --sync").status, 0);
    std::thread locker;
    const std::vector<Fault> line_faults = faults(locker, 4);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        for (const Fault& f : line_faults) {
            SCOPED_TRACE(std::string(f.what) + ", " + sigabbrev_np(signo));
            f.make(relay);
            Running run = start(dir() / "a",
                                env_for(records, "IICADJUST_RECORDS_WAIT=60 "
                                                 "IICADJUST_SIM_LOG=monitor.log"),
                                "download edid --serial next --port sim --json");
            const bool waited = run.says("records: waiting for the records server");
            kill(run.pid, signo);
            const int status = run.end();
            // The query the server ran is cancelled, so that its locks go
            // before the locker's: polled, the server ends it in a moment.
            std::string active = "0";
            for (int i = 0; i < 100 && std::string(f.what) == "the tables locked"; ++i) {
                active = server_->psql(db_, "SELECT count(*) FROM pg_stat_activity WHERE "
                                            "application_name = 'iicadjust' AND state = 'active'");
                if (active == "0") break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            f.undo(relay);
            ASSERT_TRUE(waited) << run.err();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
            nlohmann::json j = nlohmann::json::parse(run.out(), nullptr, false);
            if (!j.is_object()) j = nlohmann::json::object();
            EXPECT_EQ(j.value("status", -1), 128 + signo) << run.out();
            EXPECT_EQ(j.value("result", ""), "interrupted") << run.out();
            EXPECT_EQ(j.value("signal", ""), std::string("SIG") + sigabbrev_np(signo));
            EXPECT_NE(run.err().find("the monitor holds its old block"), std::string::npos)
                << run.err();
            EXPECT_EQ(run.err().find("did not answer within"), std::string::npos) << run.err();
            EXPECT_EQ(monitor_log(), "");
            EXPECT_EQ(active, "0") << "the server still runs the cancelled query";
        }
    }
    EXPECT_EQ(psql("SELECT count(*) FROM serials"), "0");
}

// The same for the records command on a line: a sync and a listing
// waiting on a silent network end at the signal with their whole JSON.
TEST_F(LineWaits, SignalsEndTheRecordsCommandsWaitsWithTheirReport) {
    TcpRelay relay(server_->port());
    const std::string records = via(relay.port());
    ASSERT_EQ(at(records, "set 10 50 --port sim").status, 0);
    ASSERT_TRUE(sent());
    relay.go_silent();
    for (const char* args : {"records --sync --json", "records --json"}) {
        SCOPED_TRACE(args);
        Running run =
            start(dir() / "a", env_for(records, "IICADJUST_RECORDS_WAIT=60"), std::string(args));
        const bool waited = run.says("records: waiting for the records server");
        kill(run.pid, SIGTERM);
        const int status = run.end();
        ASSERT_TRUE(waited) << run.err();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        const nlohmann::json j = nlohmann::json::parse(run.out(), nullptr, false);
        ASSERT_TRUE(j.is_object()) << run.out();
        EXPECT_EQ(j.value("status", -1), 128 + SIGTERM);
        EXPECT_EQ(j.value("result", ""), "interrupted");
        EXPECT_EQ(j.value("signal", ""), "SIGTERM");
    }
}

// A sync connects whatever waits: a server no one listens for and a role
// the server does not know fail it with the reason.
TEST_F(LineWaits, ASyncAlwaysConnects) {
    const std::string nowhere =
        "postgresql://iicadjust@127.0.0.1:" + std::to_string(PgServer::free_port()) + "/" + db_;
    const std::string stranger =
        "postgresql://nobody_here@127.0.0.1:" + std::to_string(server_->port()) + "/" + db_;
    for (const std::string& records : {nowhere, stranger}) {
        SCOPED_TRACE(records);
        const Outcome sync = at(records, "records --sync --json");
        EXPECT_EQ(sync.status, 1) << sync.err;
        EXPECT_EQ(sync.json()["waiting"], 0);
        EXPECT_NE(sync.err.find("cannot reach the records server " + records), std::string::npos)
            << sync.err;
    }
}

// The server's client is a module of its own: the program maps none of
// libpq, TLS, Kerberos or LDAP; a tree without the module refuses a server
// naming where it looked; an installed tree finds its own.
TEST_F(LineWaits, TheServersClientIsAModuleOfItsOwn) {
    const CommandResult ldd = run_command("ldd '" IIC_EXECUTABLE "'");
    for (const char* library :
         {"libpq", "soci", "libssl", "libcrypto", "libgssapi", "libkrb5", "libldap", "liblber"})
        EXPECT_EQ(ldd.output.find(library), std::string::npos) << library << " in\n" << ldd.output;
    const fs::path bin = dir() / "bin";
    fs::create_directories(bin);
    fs::copy_file(IIC_EXECUTABLE, bin / "iicadjust");
    const Outcome bare = run_program(dir() / "a", env("IICADJUST_SIM_LOG=monitor.log"),
                                     "set 10 50 --port sim --json", (bin / "iicadjust").string());
    EXPECT_EQ(bare.status, 2) << bare.err;
    EXPECT_EQ(bare.json()["result"], "records refused");
    EXPECT_NE(bare.err.find("looked for " +
                            (bin / "../lib/iicadjust/iicadjust-postgresql.so").string() + ", " +
                            (bin / "iicadjust-postgresql.so").string()),
              std::string::npos)
        << bare.err;
    EXPECT_EQ(monitor_log(), "");

    const fs::path dest = dir() / "dest";
    const CommandResult installed =
        run_command("DESTDIR='" + dest.string() + "' cmake --install '" + IIC_BINARY_DIR +
                    "' --prefix /usr/local");
    ASSERT_EQ(installed.status, 0) << installed.output;
    ASSERT_TRUE(fs::is_regular_file(dest / "usr/local/lib/iicadjust/iicadjust-postgresql.so"));
    const Outcome sync = run_program(dir() / "a", env(), "records --sync --json",
                                     (dest / "usr/local/bin/iicadjust").string());
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_EQ(sync.json()["result"], "ok");
}

// Serials 1 and 2 on a station's own file, then the line's server on a new
// database: the next is 3, never 1 again.  A second station whose own file
// gave serial 1 to another unit stops handing out serials, naming both
// units, until its journal and the server agree.
TEST_F(LineWaits, AStationWithHistoryJoinsTheLineWithoutASerialTwice) {
    station("b");
    const std::string own = "sqlite:iicadjust-records.sqlite";
    for (const char* st : {"a", "a", "b"})
        ASSERT_EQ(at(own, "download edid --serial next --port sim", "", st).status, 0) << st;
    const Outcome joined = iicadjust("download edid --serial next --port sim --json");
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(joined.json()["serial"], 3);
    EXPECT_EQ(psql("SELECT string_agg(serial::text, ',' ORDER BY serial) FROM serials"), "1,2,3");
    EXPECT_EQ(psql("SELECT last_serial FROM serial_counters"), "3");

    const Outcome clash = iicadjust("download edid --serial next --port sim --json", "", "b");
    EXPECT_EQ(clash.status, 1) << clash.err;
    EXPECT_EQ(clash.json()["result"], "no serial");
    const std::string first_record = psql("SELECT record_id FROM serials WHERE serial = 1");
    const std::string b_record =
        sqlite_text(journal("b"), "SELECT record_id FROM serials WHERE serial = 1");
    for (const std::string& part : {std::string("serial 1 of DTR1795 went to two units"),
                                    first_record, b_record, std::string("A line's server")})
        EXPECT_NE(clash.err.find(part), std::string::npos) << part << " in " << clash.err;
    EXPECT_EQ(iicadjust("set 10 50 --port sim", "", "b").status, 0) << "other jobs go on";

    // The unit of b's serial 1 given a new serial, b's journal forgets it.
    sqlite_text(journal("b"), "DELETE FROM serials WHERE serial = 1");
    const Outcome settled = iicadjust("download edid --serial next --port sim --json", "", "b");
    ASSERT_EQ(settled.status, 0) << settled.err;
    EXPECT_EQ(settled.json()["serial"], 4);
    EXPECT_EQ(psql("SELECT count(*) || ' ' || count(DISTINCT serial) FROM serials"), "4 4");
}

// A station given a server that lacks what the station gave its line
// (another database, one restored from a backup) gives it its whole
// history again, not only what came after its last connection.
TEST_F(LineWaits, AStationBringsItsWholeHistoryToAServerThatLacksIt) {
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(iicadjust("download edid --serial next --port sim").status, 0);
    const std::string other = db_ + "_restored";
    ASSERT_TRUE(server_->create_database(other));
    std::string restored = uri();
    restored.replace(restored.find(db_), db_.size(), other);
    const Outcome moved = at(restored, "download edid --serial next --port sim --json");
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.json()["serial"], 4);
    EXPECT_EQ(
        server_->psql(other, "SELECT string_agg(serial::text, ',' ORDER BY serial) FROM serials"),
        "1,2,3,4");
}

// The role the guide gives a station: everything a station does works
// with its grants, and a grant missing is named with its statement.
TEST_F(LineWaits, AStationsRoleNeedsTheGuidesGrantsAndAMissingOneIsNamed) {
    ASSERT_EQ(iicadjust("records --migrate").status, 0);
    for (const char* sql : {"CREATE ROLE station LOGIN", "GRANT USAGE ON SCHEMA public TO station",
                            "GRANT SELECT ON schema_version TO station",
                            "GRANT SELECT, INSERT, UPDATE ON records TO station",
                            "GRANT USAGE ON SEQUENCE records_seq_seq TO station",
                            "GRANT SELECT, INSERT, UPDATE ON serial_counters TO station"})
        ASSERT_EQ(psql(sql), "") << sql;
    std::string as_station = uri();
    as_station.replace(as_station.find("user=iicadjust"), 14, "user=station");
    const Outcome lacking = at(as_station, "download edid --serial next --port sim");
    EXPECT_EQ(lacking.status, 1);
    EXPECT_NE(lacking.err.find("permission denied for table serials; this station's role station "
                               "lacks a grant, which the database's owner gives with: GRANT "
                               "SELECT, INSERT ON serials TO station"),
              std::string::npos)
        << lacking.err;
    ASSERT_EQ(psql("GRANT SELECT, INSERT ON serials TO station"), "");
    EXPECT_EQ(at(as_station, "download edid --serial next --port sim").status, 0);
    EXPECT_EQ(at(as_station, "set 10 50 --port sim").status, 0);
    const Outcome sync = at(as_station, "records --sync --json");
    EXPECT_EQ(sync.status, 0) << sync.err;
    const Outcome listed = at(as_station, "records --json");
    EXPECT_EQ(listed.json()["source"], "server");
    EXPECT_EQ(listed.json()["records"].size(), 3u);
}

// The full-screen tool is one process for a shift: a serial refused while
// the server was away is asked of the server again at the next unit, not
// after a pause of the process's own, as after a failover.
TEST_F(LineWaits, OneProcessAsksForTheNextSerialAsSoonAsTheServerIsBack) {
    rec::OpenFailure failure;
    std::string error;
    std::unique_ptr<rec::Journal> file = rec::open_sqlite(journal().string(), {}, failure, error);
    ASSERT_TRUE(file) << error;
    rec::LineRecords line(std::move(file), line_link(uri()), journal().string());
    const auto serial = [&] {
        rec::Record r{.id = rec::make_record_id(),
                      .time = "2025-02-12T09:00:00Z",
                      .station = "a",
                      .user = "op",
                      .job = "download edid",
                      .result = "started",
                      .details = "{}"};
        return line.reserve_serial({"DTR", 0x1795, {}, 1, UINT32_MAX, "a", r.id}, r, error);
    };
    server_->stop();
    EXPECT_FALSE(serial());
    EXPECT_NE(error.find("cannot reach the records server"), std::string::npos) << error;
    ASSERT_TRUE(server_->start()) << server_->why();
    EXPECT_TRUE(serial()) << error;
    EXPECT_EQ(psql("SELECT count(*) FROM serials"), "1");
}

}  // namespace

namespace {

// A line on a primary with a synchronous standby, both on the loopback,
// named to the stations by a URI with both hosts.  With the standby
// stopped no commit is durable as the server is configured, so a serial is
// refused.  Then four stations download with serials and set in a loop
// while the primary is killed: until the standby is promoted a serial is
// refused, after it the stations go on by themselves; no serial goes
// twice, and every unit written is on record on the new primary once the
// journals have sent.
TEST_F(LineWaits, APrimaryKilledUnderFourStationsLosesNothingOnItsStandby) {
    PgServer primary(PgServer::Options{.tcp = true});
    ASSERT_TRUE(primary.ok()) << primary.why();
    ASSERT_TRUE(primary.create_database("line"));
    PgServer standby(primary, true);
    ASSERT_TRUE(standby.ok()) << standby.why();
    ASSERT_TRUE(primary.wait_for_standby());
    ASSERT_EQ(primary.psql("line", "SHOW synchronous_standby_names"), "*");
    const std::string records =
        "postgresql://iicadjust@127.0.0.1:" + std::to_string(primary.port()) +
        ",127.0.0.1:" + std::to_string(standby.port()) + "/line?target_session_attrs=read-write";
    station("probe");
    const auto probe = [&] {
        return at(records, "download edid --serial next --port sim --json",
                  "IICADJUST_SIM_LOG=monitor.log", "probe");
    };
    ASSERT_EQ(at(records, "records --sync", "", "probe").status, 0) << "the schema made";
    standby.pause();
    const Outcome undurable = probe();
    standby.resume();
    EXPECT_EQ(undurable.status, 1) << undurable.err;
    EXPECT_EQ(undurable.json()["result"], "no serial");
    EXPECT_NE(undurable.err.find("did not answer within 2 s"), std::string::npos) << undurable.err;
    EXPECT_EQ(read_file("probe/monitor.log"), "") << "a serial not yet durable is never stamped";

    constexpr int STATIONS = 4;
    write_station_loops(STATIONS);
    std::vector<std::string> stations = {"probe"};
    for (int p = 0; p < STATIONS; ++p) stations.push_back("st" + std::to_string(p));
    const auto serials_on = [](PgServer& s) {
        const std::string n = s.psql("line", "SELECT count(*) FROM serials");
        return n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) ? -1L : std::stol(n);
    };
    const auto wait_for = [](const auto& done) {
        for (int i = 0; i < 3000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    CommandResult ran;
    std::thread line([&] {
        ran = run_command("cd '" + dir().string() + "' && env " + env_for(records) +
                          " sh stations.sh");
    });
    const bool started = wait_for([&] { return serials_on(primary) >= 12; });
    primary.crash();
    const Outcome no_primary = probe();
    const bool promoted = started && standby.promote();
    const long at_promotion = promoted ? serials_on(standby) : 0;
    const bool resumed =
        promoted && wait_for([&] { return serials_on(standby) >= at_promotion + 12; });
    write_file("stop", "");
    line.join();
    ASSERT_TRUE(started && promoted && resumed) << started << promoted << resumed << standby.why();
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(no_primary.status, 1) << no_primary.err;
    EXPECT_EQ(no_primary.json()["result"], "no serial");
    EXPECT_NE(no_primary.err.find("cannot reach the records server"), std::string::npos)
        << no_primary.err;
    EXPECT_EQ(read_file("probe/monitor.log"), "");
    const Outcome after = probe();
    EXPECT_EQ(after.status, 0) << after.err;

    std::set<uint32_t> stamped;
    std::set<std::string> journals;
    for (const std::string& st : stations) {
        const Outcome sync = at(records, "records --sync --json", "", st);
        EXPECT_EQ(sync.status, 0) << sync.err;
        for (const JournalRow& r : journal_rows(journal(st)))
            journals.insert(r.id + " " + r.result);
        for (const auto& f : fs::directory_iterator(dir() / st)) {
            if (f.path().filename().string().rfind("dl.", 0) != 0) continue;
            std::ifstream in(f.path());
            const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
            if (j.is_discarded() || j["status"] != 0) continue;
            EXPECT_TRUE(stamped.insert(j["serial"].get<uint32_t>()).second) << j.dump();
        }
    }
    if (after.status == 0) {
        EXPECT_TRUE(stamped.insert(after.json()["serial"].get<uint32_t>()).second);
    }
    // Each unit written is on record there, with its serial handed out.
    for (const uint32_t serial : stamped)
        EXPECT_EQ(standby.psql("line", "SELECT count(*) FROM records r JOIN serials s USING "
                                       "(serial) WHERE r.result = 'ok' AND r.serial = " +
                                           std::to_string(serial)),
                  "1")
            << "serial " << serial;
    std::string union_of_journals;
    for (const std::string& r : journals)
        union_of_journals += (union_of_journals.empty() ? "" : ",") + r;
    EXPECT_EQ(standby.psql("line", "SELECT string_agg(id || ' ' || result, ',' ORDER BY id || ' ' "
                                   "|| result) FROM records"),
              union_of_journals);
}

// As root, in a network namespace of the test's own: nftables drop every
// packet to the server, which no relay or timer of TCP tells the station;
// the serial is refused within the wait, and once the rule goes the
// station goes on.
TEST(LineNetwork, PacketsDroppedByNftablesAreNoticedWithinTheWait) {
    SKIP_UNLESS_ROOT("a network namespace and nftables rules");
    const int outcome = run_in_child([] {
        if (unshare(CLONE_NEWNET) != 0) return errno == EPERM || errno == EINVAL ? 80 : 81;
        if (std::system("ip link set lo up") != 0) return 82;
        PgServer server(PgServer::Options{.tcp = true});
        if (!server.ok() || !server.create_database("line")) return 83;
        char tmpl[] = "/tmp/iicnft.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 84;
        const fs::path dir = tmpl;
        fs::copy_file(IIC_SOURCE_DIR "/demo/DEMO.SFD", dir / "DEMO.SFD");
        std::ofstream(dir / "MNT.WRK", std::ios::binary) << "DEMO.SFD\r\n";
        const std::string env = "-u IICADJUST_PORT -u IICADJUST_SIM -u IICADJUST_SERIAL_RANGE "
                                "IICADJUST_RECORDS_WAIT=2 IICADJUST_RECORDS='" +
                                server.tcp_uri("line") + "'";
        const auto serial = [&] {
            return run_program(dir, env, "download edid --serial next --port sim --json");
        };
        if (serial().status != 0) return 85;
        const std::string port = std::to_string(server.port());
        if (std::system(("nft add table inet iic && nft add chain inet iic out '{ type filter "
                         "hook output priority 0; }' && nft add rule inet iic out tcp dport " +
                         port + " drop")
                            .c_str()) != 0)
            return 86;
        const Outcome dropped = serial();
        const bool told = dropped.err.find("did not answer within 2 s") != std::string::npos;
        if (std::system("nft delete table inet iic") != 0) return 87;
        const Outcome back = serial();
        fs::remove_all(dir);
        if (dropped.status != 1 || !told) return 88;
        return back.status == 0 && back.json()["serial"] == 2 ? 0 : 89;
    });
    if (outcome == 80)
        GTEST_SKIP() << machine_refuses("a network namespace: unshare(CLONE_NEWNET)", EPERM);
    EXPECT_EQ(outcome, 0);
}

}  // namespace
