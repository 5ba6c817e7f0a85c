// The connection to the line's server: the hosts of its URI tried in turn,
// each wait a poll on the socket with the program's deadline and the
// stopping signals let in, statements sent with their values and their
// results read, and a query cancelled within a short bound.
#include "pg_connection.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "clock.h"

namespace rec {

namespace {

// A wait is told once it has lasted this long.
constexpr long long TELL_AFTER_MS = 1000;
// How long a cancel may take before the connection is simply closed.
constexpr auto CANCEL_WAIT = std::chrono::milliseconds(500);
// Quoted in messages so the operator knows what to raise; the wait itself comes from link_.wait_s.
constexpr char WAIT_SETTING[] = "IICADJUST_RECORDS_WAIT";

// The comma-separated parts of one of the URI's connection options.
std::vector<std::string> option_list(PQconninfoOption* options, const char* key) {
    std::vector<std::string> parts;
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, key) != 0 || o->val == nullptr || *o->val == '\0') continue;
        const std::string all = o->val;
        // For "h1,h2" the first round takes "h1" and moves from to 3; the second finds no comma,
        // and substr cuts its oversized length at the end of the text. Empty parts are kept, so
        // that the i-th host, address and port stay lined up.
        for (size_t from = 0;;) {
            const size_t comma = all.find(',', from);
            parts.push_back(all.substr(from, comma - from));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    }
    return parts;
}

// The i-th of a list given once for all hosts or once for each.
std::string one_of(const std::vector<std::string>& list, size_t i) {
    if (list.empty()) return "";
    return list.size() == 1 ? list[0] : i < list.size() ? list[i] : "";
}

// A cancel on its own thread, which the caller waits for only so long.
struct CancelWait {
    // Held through a shared_ptr by both the caller and the thread, since the thread may finish
    // after the caller has given up. done is read and written under m.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

}  // namespace

// Nothing is connected here; ensure does that at first use. name_ is built from link_, not from
// the moved-from parameter, so link_ has to be declared ahead of name_.
PgConnection::PgConnection(ServerLink link)
    : link_(std::move(link)), name_(postgresql_server_name(link_.uri)) {}

// The clock starts here: connecting and the statements run with this Step draw on one deadline,
// not on a fresh wait apiece.
Step PgConnection::step(const std::string& doing) const {
    Step s;
    s.doing = doing;
    renew(s);
    return s;
}

void PgConnection::renew(Step& s) const {
    s.started_ms = common::monotonic_ms();
    s.deadline_ms = s.started_ms + 1000LL * link_.wait_s;
}

// Clearing the pointer makes a second call harmless and tells ensure to connect again.
void PgConnection::close() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
}

// Does not return. The SQLSTATE stays empty, as these failures are not the server's verdict on a
// statement; run throws those itself.
void PgConnection::fail(PgError::Kind kind, const std::string& text) {
    throw PgError{kind, clean_reason(text, link_.uri), ""};
}

// PQstatus reports what libpq has already noticed and asks the server nothing. A connection
// dropped while idle still passes here and fails as lost at the next statement, which the
// backend's attempt answers with one reconnect.
void PgConnection::ensure(Step& s) {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return;
    close();
    connect_hosts(s);
    set_up_session(s);
}

// Each host gets an equal share of what is left of the wait, so that one
// that never answers leaves time for the next; libpq's own
// connect_timeout does nothing on its asynchronous path.
void PgConnection::connect_hosts(Step& s) {
    // Parsed to learn the hosts; the URI itself still goes to libpq whole, as dbname, with its
    // other options.
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(link_.uri.c_str(), &parse_error);
    if (options == nullptr) {
        const std::string why = parse_error != nullptr ? parse_error : "not a connection URI";
        PQfreemem(parse_error);
        fail(PgError::Kind::unreachable, "cannot reach the records server " + name_ + ": " + why);
    }
    const std::vector<std::string> hosts = option_list(options, "host"),
                                   addrs = option_list(options, "hostaddr"),
                                   ports = option_list(options, "port");
    PQconninfoFree(options);
    // At least one round, so that a URI naming no host still reaches libpq's default.
    const size_t count = std::max<size_t>({hosts.size(), addrs.size(), 1});
    const std::string w = std::to_string(link_.wait_s);
    // A silent peer is found within the wait: with 10 s, probes start after 5 s idle and three go
    // out a second apart, about 8 s in all. Never 0, which would mean the system's own default.
    const std::string idle = std::to_string(std::max(1, link_.wait_s / 2));
    const std::string user_timeout = std::to_string(1000LL * link_.wait_s);
    std::string reasons;
    for (size_t i = 0; i < count; ++i) {
        // Before the URI, which may set its own; the host after it.
        std::vector<const char*> keys = {"keepalives",
                                         "keepalives_idle",
                                         "keepalives_interval",
                                         "keepalives_count",
                                         "tcp_user_timeout",
                                         "fallback_application_name",
                                         "dbname"},
                                 values = {"1",
                                           idle.c_str(),
                                           "1",
                                           "3",
                                           user_timeout.c_str(),
                                           link_.application.c_str(),
                                           link_.uri.c_str()};
        const std::string host = one_of(hosts, i), addr = one_of(addrs, i), port = one_of(ports, i);
        // libpq lets a later keyword override an earlier one, so these must follow dbname to
        // narrow the URI's list to one host. The strings they point into live until the end of
        // this round.
        if (count > 1) {
            keys.insert(keys.end(), {"host", "hostaddr", "port"});
            values.insert(values.end(), {host.c_str(), addr.c_str(), port.c_str()});
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        const long long now = common::monotonic_ms();
        // With 9 s and three hosts the first may take 3 s; if it refuses at once, the second may
        // take 4.5 s, and the last gets all that is left.
        const long long share = (s.deadline_ms - now) / static_cast<long long>(count - i);
        std::string why;
        if (connect_one(s, keys, values, now + share, why)) return;
        if (count > 1)
            why = (host.empty() ? addr : host) + (port.empty() ? "" : ":" + port) + ": " + why;
        reasons += (reasons.empty() ? "" : "; ") + clean_reason(why, link_.uri);
    }
    fail(PgError::Kind::unreachable, "cannot reach the records server " + name_ + ": " + reasons +
                                         " (" + WAIT_SETTING + "=" + w + ")");
}

// False with why lets the caller go on to the next host; a signal, or the end of the whole wait,
// is thrown past it. conn_ is set on success alone, and the other ways out free c.
bool PgConnection::connect_one(Step& s, const std::vector<const char*>& keys,
                               const std::vector<const char*>& values, long long until,
                               std::string& why) {
    // The final 1 makes libpq expand the URI given as dbname.
    PGconn* c = PQconnectStartParams(keys.data(), values.data(), 1);
    if (c == nullptr || PQstatus(c) == CONNECTION_BAD) {
        why = c != nullptr ? PQerrorMessage(c) : "out of memory";
        PQfinish(c);
        return false;
    }
    // libpq asks that a fresh connection be treated as if its last poll had wanted to write.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    try {
        while (state != PGRES_POLLING_OK) {
            if (state == PGRES_POLLING_FAILED || PQsocket(c) < 0) {
                why = PQerrorMessage(c);
                PQfinish(c);
                return false;
            }
            // The socket is asked for anew in each round, because libpq may change it between
            // polls, as when it moves to another address.
            wait_socket(s, PQsocket(c), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, until);
            state = PQconnectPoll(c);
        }
    } catch (const PgError& e) {
        PQfinish(c);
        // Running out of a share is this host's failure alone. For the last host until equals the
        // deadline, so its timeout ends the step.
        if (e.kind != PgError::Kind::timed_out || until >= s.deadline_ms) throw;
        why = "no answer within its share of the wait";
        return false;
    }
    conn_ = c;
    return true;
}

// Non-blocking sends, the server's warnings kept, and the server's own
// bounds for the cases they catch (a lock waited for, a statement that
// runs long), as long as the program's.
void PgConnection::set_up_session(Step& s) {
    PQsetnonblocking(conn_, 1);
    // libpq keeps this pointer, so the object must stay where it is while connected.
    PQsetNoticeReceiver(conn_, take_notice, this);
    const std::string ms = std::to_string(1000LL * link_.wait_s);
    // set_config takes its value as a parameter, which SET cannot; false makes it last for the
    // session rather than the transaction, and a bare number counts as milliseconds.
    run(s,
        "SELECT set_config('statement_timeout', $1, false), set_config('lock_timeout', $1, "
        "false)",
        {text_of(ms)});
}

// The severity compared is the untranslated one, so the test holds whatever language the server
// speaks. What is kept here is what the backend's commit looks at to refuse a COMMIT that drew a
// warning.
void PgConnection::take_notice(void* self, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    auto* c = static_cast<PgConnection*>(self);
    if (severity != nullptr && std::strcmp(severity, "WARNING") == 0)
        c->warnings_.push_back(clean_reason(PQresultErrorMessage(notice), c->link_.uri));
}

// The stopping signals are held off while the flag is looked at and let in
// only inside ppoll, so that one that comes in between is never missed.
void PgConnection::wait_socket(Step& s, int fd, short events, long long until) {
    sigset_t stopping, before;
    sigemptyset(&stopping);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, signo);
    for (;;) {
        const long long now = common::monotonic_ms();
        if (!s.told && link_.tell && now - s.started_ms >= TELL_AFTER_MS) {
            s.told = true;
            link_.tell("waiting for the records server " + name_ + " " + s.doing + ", up to " +
                       std::to_string(link_.wait_s) + " s (" + WAIT_SETTING + ")");
        }
        // Timeouts are raised here: a ppoll that runs out returns 0 and the loop comes round to
        // this test.
        if (now >= until)
            fail(PgError::Kind::timed_out,
                 "the records server " + name_ + " did not answer within " +
                     std::to_string(link_.wait_s) + " s (" + WAIT_SETTING + ") " + s.doing);
        long long wake = until;
        // Until the operator has been told, the sleep is cut short for it: with a 10 s wait, the
        // first ends at 1 s, the message goes out, and the next runs to the deadline.
        if (!s.told && link_.tell) wake = std::min(wake, s.started_ms + TELL_AFTER_MS);
        pthread_sigmask(SIG_BLOCK, &stopping, &before);
        if (link_.stopped && link_.stopped()) {
            // The caller's mask goes back before the throw, or the stopping signals would stay
            // blocked.
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            fail(PgError::Kind::stopped,
                 "a signal came while waiting for the records server " + name_ + " " + s.doing);
        }
        pollfd p{fd, events, 0};
        const long long ms = std::max(0LL, wake - now);
        const timespec pause{static_cast<time_t>(ms / 1000),
                             static_cast<long>(ms % 1000) * 1000000L};
        const int n = ::ppoll(&p, 1, &pause, &before);
        // Saved at once, before another call can change errno.
        const int error = errno;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (n > 0) return;
        // An interrupted sleep goes round again, where stopped() decides whether the signal ends
        // the wait.
        if (n < 0 && error != EINTR) fail(PgError::Kind::lost, std::strerror(error));
    }
}

// Warnings are cleared first, so that afterwards warnings_ speaks of this statement alone. The
// parameters point into values, and a null pointer stands for SQL NULL.
void PgConnection::send_query(Step& s, const std::string& sql, const std::vector<Value>& values) {
    warnings_.clear();
    std::vector<const char*> params;
    for (const Value& v : values) params.push_back(v.null ? nullptr : v.text.c_str());
    if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                          params.data(), nullptr, nullptr, 0) == 0)
        fail(PgError::Kind::lost, PQerrorMessage(conn_));
    // Input is read while output is still pending: a server blocked on sending to us would stop
    // reading, and neither side would move.
    for (int left; (left = PQflush(conn_)) != 0;) {
        if (left < 0) fail(PgError::Kind::lost, PQerrorMessage(conn_));
        wait_socket(s, PQsocket(conn_), POLLIN | POLLOUT, s.deadline_ms);
        if (PQconsumeInput(conn_) == 0) fail(PgError::Kind::lost, PQerrorMessage(conn_));
    }
}

void PgConnection::send_rows(Step& s, const std::string& sql, const std::vector<Value>& values) {
    send_query(s, sql, values);
    // libpq accepts this only between the sending and the first result. Rows then arrive one at a
    // time through next_result, without the whole answer being held in memory.
    PQsetSingleRowMode(conn_);
}

// PQgetResult would block past the deadline and the signals if called while libpq is busy, so the
// waiting is done here first. Null means the statement is finished; libpq takes no new one before
// that.
PGresult* PgConnection::next_result(Step& s) {
    while (PQisBusy(conn_) != 0) {
        wait_socket(s, PQsocket(conn_), POLLIN, s.deadline_ms);
        if (PQconsumeInput(conn_) == 0) fail(PgError::Kind::lost, PQerrorMessage(conn_));
    }
    return PQgetResult(conn_);
}

// Reads on to the null even after an error, to leave the connection ready for the next statement.
// The first error wins over any result; otherwise the last result is returned.
Rows PgConnection::run(Step& s, const std::string& sql, const std::vector<Value>& values) {
    send_query(s, sql, values);
    Rows last, error;
    for (PGresult* r; (r = next_result(s)) != nullptr;) {
        const ExecStatusType status = PQresultStatus(r);
        const bool failed = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
        if (failed && error.get() == nullptr) error = Rows(r);
        else if (failed) PQclear(r);
        else last = Rows(r);
    }
    if (error.get() == nullptr) return last;
    const std::string message = PQresultErrorMessage(error.get());
    // A dropped connection also shows up as a fatal result; it is told apart here because lost may
    // be retried, while a server error is reported.
    if (PQstatus(conn_) == CONNECTION_BAD) fail(PgError::Kind::lost, message);
    const char* state = PQresultErrorField(error.get(), PG_DIAG_SQLSTATE);
    throw PgError{PgError::Kind::server, clean_reason(message, link_.uri), state ? state : ""};
}

// Leaves the connection either idle or closed, so the next operation never starts inside a failed
// transaction. After a timeout or a signal the statement may still be running, hence the cancel
// and close instead of a rollback.
void PgConnection::settle(Step&, PgError::Kind kind) {
    if (conn_ == nullptr || kind == PgError::Kind::unreachable) return;
    if (kind == PgError::Kind::timed_out || kind == PgError::Kind::stopped) return abandon();
    if (kind == PgError::Kind::lost || PQstatus(conn_) != CONNECTION_OK) return close();
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    // A wait of its own, as the failed operation may have used up most of its deadline. A refusal
    // thrown after BEGIN, for instance, is rolled back here and the connection kept.
    Step rollback = step("to roll back");
    try {
        run(rollback, "ROLLBACK");
    } catch (const PgError&) {
        abandon();
    }
}

void PgConnection::abandon() {
    if (conn_ == nullptr) return;
    // There is something to cancel only while a statement is in progress. The cancel object is
    // separate from the connection, so close() may free conn_ while the thread still uses it.
    PGcancel* cancel = PQtransactionStatus(conn_) == PQTRANS_ACTIVE ? PQgetCancel(conn_) : nullptr;
    if (cancel != nullptr) {
        auto wait = std::make_shared<CancelWait>();
        // PQcancel blocks on a connection of its own and takes no deadline, so it runs detached;
        // wait is captured by value to keep it alive.
        std::thread([cancel, wait] {
            char why[256];
            PQcancel(cancel, why, sizeof why);
            PQfreeCancel(cancel);
            const std::lock_guard<std::mutex> lock(wait->m);
            wait->done = true;
            wait->cv.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(wait->m);
        // The predicate covers a cancel that finished before this wait began, as well as spurious
        // wakeups.
        wait->cv.wait_for(lock, CANCEL_WAIT, [&] { return wait->done; });
    }
    close();
}

}  // namespace rec
