// One connection to the line's server on libpq's asynchronous API, as the
// module's backend uses it: every wait is a poll on the socket bounded by
// the program's own clock, said once when it lasts a second, and ended at
// once by a stopping signal (the query cancelled when the server answers
// the cancel soon, else the connection simply closed).  Several hosts are
// tried in turn, each with its share of the wait.
#pragma once
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "postgresql.h"

namespace rec {

// Why a wait on the server ended without its answer.
struct PgError {
    enum class Kind {
        unreachable,  // no connection could be made
        lost,         // the connection broke
        server,       // the server answered with an error
        timed_out,    // no answer within the wait
        stopped,      // a stopping signal came
    } kind;
    std::string message;   // one line, passwords masked
    std::string sqlstate;  // Kind::server
};

// One step a command waits on the server for, with its deadline.
struct Step {
    std::string doing;  // "to hand out a serial", as the messages say it
    long long started_ms = 0, deadline_ms = 0;
    bool told = false;
};

// A statement's value: its text, or NULL.
struct Value {
    std::string text;
    bool null = false;
};
inline Value text_of(const std::string& text) { return {text, false}; }
inline Value number_of(long long n) { return {std::to_string(n), false}; }
inline Value null_value() { return {"", true}; }

// A statement's result.
class Rows {
public:
    explicit Rows(PGresult* result = nullptr) : result_(result, PQclear) {}
    int count() const { return result_ ? PQntuples(result_.get()) : 0; }
    bool null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
    std::string text(int row, int column) const {
        return null(row, column) ? "" : PQgetvalue(result_.get(), row, column);
    }
    long long number(int row, int column) const {
        return null(row, column) ? 0 : std::atoll(PQgetvalue(result_.get(), row, column));
    }
    // The rows an INSERT, UPDATE or DELETE changed.
    long affected() const { return result_ ? std::atol(PQcmdTuples(result_.get())) : 0; }
    PGresult* get() const { return result_.get(); }

private:
    std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

class PgConnection {
public:
    explicit PgConnection(ServerLink link);
    ~PgConnection() { close(); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // A step with the whole wait ahead of it.
    Step step(const std::string& doing) const;
    // The step's wait begun again: the server is making progress.
    void renew(Step& step) const;
    // Connected, within the step's wait; throws PgError.
    void ensure(Step& step);
    bool is_open() const { return conn_ != nullptr; }
    void close();

    // Runs one statement, its values as parameters, and gives its result;
    // throws PgError (Kind::server for the server's own error).
    Rows run(Step& step, const std::string& sql, const std::vector<Value>& values = {});
    // Sends one statement, its rows to come one at a time (single-row mode).
    void send_rows(Step& step, const std::string& sql, const std::vector<Value>& values);
    // The next result of what was sent, null at its end.
    PGresult* next_result(Step& step);
    // The warnings the server sent with the last statement.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // After a failure: a transaction left open is rolled back (or the
    // connection closed when that cannot be), a query still running
    // cancelled and the connection closed.
    void settle(Step& step, PgError::Kind kind);
    // Asks the server to stop what it runs, waiting a short while for it
    // to answer (libpq's cancel has no timeout of its own), and closes.
    void abandon();

    const std::string& name() const { return name_; }
    const std::string& uri() const { return link_.uri; }
    int wait_s() const { return link_.wait_s; }
    // The role the connection logged in as.
    std::string role() const { return conn_ != nullptr ? PQuser(conn_) : ""; }

private:
    void connect_hosts(Step& step);
    bool connect_one(Step& step, const std::vector<const char*>& keys,
                     const std::vector<const char*>& values, long long until, std::string& why);
    void set_up_session(Step& step);
    void wait_socket(Step& step, int fd, short events, long long until);
    void send_query(Step& step, const std::string& sql, const std::vector<Value>& values);
    [[noreturn]] void fail(PgError::Kind kind, const std::string& text);
    static void take_notice(void* self, const PGresult* notice);

    ServerLink link_;
    std::string name_;
    PGconn* conn_ = nullptr;
    std::vector<std::string> warnings_;
};

}  // namespace rec
