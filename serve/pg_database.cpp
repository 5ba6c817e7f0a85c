// The line's PostgreSQL server as the page reads it, through libpq: a few
// connections kept for the server's workers, each request one READ ONLY
// transaction of one snapshot, every value a parameter.  A connection
// that failed is dropped and made again at the next request.
#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "database.h"
#include "read_only.h"

namespace serve {

namespace {

// Connections kept idle between requests; the server's workers may hold
// more while they read.
constexpr size_t IDLE_KEPT = 4;
// A statement that runs longer is cancelled: a request never holds a
// worker and a snapshot for longer.
constexpr const char* STATEMENT_TIMEOUT = "SET statement_timeout = '30s'";

// The words of the shared form in PostgreSQL's: rows in the order they
// arrived, times in the records' own text, text ordered by its bytes as
// the station's file orders it.
const std::vector<std::pair<std::string, std::string>> PG_WORDS = {
    {"{seq}", "seq"},
    {"{time_text}", "to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"},
    {"{jobs_index}", ""},
    {"{whites_index}", ""},
    {"{bytes}", " COLLATE \"C\""},
};

// The type each parameter of the shared form stands for.
std::string parameter_type(const std::string& name) {
    if (name == ":since" || name == ":until") return "timestamptz";
    if (name == ":model" || name == ":manufacturer") return "text";
    return "bigint";
}

// ":since" and the like numbered $1, $2 ... in the order they first come,
// each cast to its type; quoted text is left as it is.
Statement numbered(const std::string& shared) {
    Statement s;
    for (size_t i = 0; i < shared.size();) {
        const char c = shared[i];
        if (c == '\'' || c == '"') {
            const size_t end = shared.find(c, i + 1);
            const size_t next = end == std::string::npos ? shared.size() : end + 1;
            s.sql.append(shared, i, next - i);
            i = next;
            continue;
        }
        size_t end = i + 1;
        while (c == ':' && end < shared.size() && (std::islower(shared[end]) || shared[end] == '_'))
            ++end;
        if (c != ':' || end == i + 1) {
            s.sql += c;
            ++i;
            continue;
        }
        const std::string name = shared.substr(i, end - i);
        size_t at = 0;
        while (at < s.names.size() && s.names[at] != name) ++at;
        if (at == s.names.size()) s.names.push_back(name);
        s.sql += "CAST($" + std::to_string(at + 1) + " AS " + parameter_type(name) + ")";
        i = end;
    }
    return s;
}

// libpq's message on one line.
std::string one_line(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\t') c = ' ';
    return text;
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

class PgRow final : public Row {
public:
    PgRow(const PGresult* result, int row) : result_(result), row_(row) {}
    bool null(int c) const override { return PQgetisnull(result_, row_, c) == 1; }
    int64_t integer(int c) const override {
        return std::strtoll(PQgetvalue(result_, row_, c), nullptr, 10);
    }
    double real(int c) const override { return std::strtod(PQgetvalue(result_, row_, c), nullptr); }
    std::string text(int c) const override {
        return std::string(PQgetvalue(result_, row_, c),
                           static_cast<size_t>(PQgetlength(result_, row_, c)));
    }

private:
    const PGresult* result_;
    int row_;
};

class LineServer;

class PgRead final : public Read {
public:
    PgRead(LineServer& server, PGconn* conn) : server_(server), conn_(conn) {}
    ~PgRead() override;
    PgRead(const PgRead&) = delete;
    PgRead& operator=(const PgRead&) = delete;
    bool rows(const Statement& statement, const Bindings& values,
              const std::function<void(const Row&)>& each, std::string& error) override;

private:
    LineServer& server_;
    PGconn* conn_;
    bool failed_ = false;
};

class LineServer final : public Database {
public:
    LineServer(std::string connect, std::string name, int wait_s)
        : connect_(std::move(connect)), name_(std::move(name)), wait_s_(wait_s) {}
    ~LineServer() override {
        for (PGconn* conn : idle_) PQfinish(conn);
    }
    Statement words(const std::string& shared) const override {
        return numbered(with_words(shared, PG_WORDS));
    }
    std::unique_ptr<Read> read(bool& none_yet, std::string& error) override;

    // A connection back from a request: kept when it is sound and idle.
    void give_back(PGconn* conn, bool failed);
    // Why, naming the server.
    std::string reason(const std::string& what) const {
        return "records server " + name_ + ": " + what;
    }

private:
    PGconn* connect(std::string& error);
    bool usable(PGconn* conn, std::string& error);
    PGconn* take();
    bool begin(PGconn* conn, std::string& error);

    std::string connect_, name_;
    int wait_s_;
    std::mutex lock_;
    std::vector<PGconn*> idle_;
};

PgRead::~PgRead() {
    if (!failed_)
        failed_ =
            PQresultStatus(Result(PQexec(conn_, "COMMIT"), PQclear).get()) != PGRES_COMMAND_OK;
    server_.give_back(conn_, failed_);
}

bool PgRead::rows(const Statement& statement, const Bindings& values,
                  const std::function<void(const Row&)>& each, std::string& error) {
    std::vector<std::string> texts;
    for (const std::string& name : statement.names) {
        std::string text;
        for (const auto& [given, value] : values)
            if (given == name)
                text = std::holds_alternative<std::string>(value)
                           ? std::get<std::string>(value)
                           : std::to_string(std::get<int64_t>(value));
        texts.push_back(text);
    }
    std::vector<const char*> params;
    for (const std::string& t : texts) params.push_back(t.c_str());
    const Result result(PQexecParams(conn_, statement.sql.c_str(), static_cast<int>(params.size()),
                                     nullptr, params.data(), nullptr, nullptr, 0),
                        PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        failed_ = true;
        error = server_.reason(one_line(PQerrorMessage(conn_)));
        return false;
    }
    for (int r = 0; r < PQntuples(result.get()); ++r) each(PgRow(result.get(), r));
    return true;
}

// A new connection, read-only for its whole life, its statements bounded
// in time; named to the server's own views as the page.  A server that
// does not answer is given up after the stations' wait (a connect_timeout
// of the setting's own comes after it, and counts).
PGconn* LineServer::connect(std::string& error) {
    const std::string wait = std::to_string(wait_s_);
    const char* keys[] = {"application_name", "connect_timeout", "dbname", nullptr};
    const char* values[] = {"iicadjust-serve", wait.c_str(), connect_.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn) != CONNECTION_OK) {
        error = reason("cannot connect: " + one_line(PQerrorMessage(conn)));
        PQfinish(conn);
        return nullptr;
    }
    if (!usable(conn, error)) {
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// The session set up, and the schema one the page reads.
bool LineServer::usable(PGconn* conn, std::string& error) {
    for (const char* setting : {"SET default_transaction_read_only = on", STATEMENT_TIMEOUT}) {
        const Result set(PQexec(conn, setting), PQclear);
        if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) {
            error = reason(one_line(PQerrorMessage(conn)));
            return false;
        }
    }
    const Result v(PQexec(conn, "SELECT COALESCE(MAX(version), 0) FROM schema_version"), PQclear);
    if (PQresultStatus(v.get()) != PGRES_TUPLES_OK || PQntuples(v.get()) != 1) {
        error = reason("it holds no records' schema yet (" + one_line(PQerrorMessage(conn)) + ")");
        return false;
    }
    const int version = std::atoi(PQgetvalue(v.get(), 0, 0));
    if (version >= rec::READ_SERVER_SCHEMA) return true;
    error = reason("it holds records of schema version " + std::to_string(version) +
                   ", older than the page reads (" + std::to_string(rec::READ_SERVER_SCHEMA) +
                   "): its owner brings it up to date with iicadjust records --migrate");
    return false;
}

PGconn* LineServer::take() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (idle_.empty()) return nullptr;
    PGconn* conn = idle_.back();
    idle_.pop_back();
    return conn;
}

void LineServer::give_back(PGconn* conn, bool failed) {
    if (!failed && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (idle_.size() < IDLE_KEPT) {
            idle_.push_back(conn);
            return;
        }
    }
    PQfinish(conn);
}

// One snapshot for every statement of the request, which may change
// nothing.
bool LineServer::begin(PGconn* conn, std::string& error) {
    const Result r(PQexec(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"), PQclear);
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
    error = reason(one_line(PQerrorMessage(conn)));
    return false;
}

// A kept connection the server has dropped meanwhile is made again once.
std::unique_ptr<Read> LineServer::read(bool& none_yet, std::string& error) {
    none_yet = false;
    PGconn* conn = take();
    if (conn != nullptr && !begin(conn, error)) {
        PQfinish(conn);
        conn = nullptr;
    }
    if (conn == nullptr) {
        conn = connect(error);
        if (conn == nullptr) return nullptr;
        if (!begin(conn, error)) {
            PQfinish(conn);
            return nullptr;
        }
    }
    error.clear();
    return std::make_unique<PgRead>(*this, conn);
}

}  // namespace

std::unique_ptr<Database> open_line_server(const std::string& connect, const std::string& name,
                                           int wait_s, std::string& error) {
    auto server = std::make_unique<LineServer>(connect, name, wait_s);
    bool none_yet = false;
    // Read once now, so that a server that cannot be read is said at start.
    if (server->read(none_yet, error) == nullptr) return nullptr;
    return server;
}

}  // namespace serve
