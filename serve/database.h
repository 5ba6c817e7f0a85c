// The records' database as the page's source reads it, whichever it is:
// statements written once in SQL that both databases take, with their
// values as named parameters (:since) and a few words that differ between
// them in braces ({seq}); each request one read transaction of its own.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace serve {

// A statement's values by name (":since"); a name the statement does not
// use is left out of it.
using Value = std::variant<std::string, int64_t>;
using Bindings = std::vector<std::pair<std::string, Value>>;

// One row of a result, read by column.
class Row {
public:
    virtual ~Row() = default;
    virtual bool null(int column) const = 0;
    virtual int64_t integer(int column) const = 0;
    virtual double real(int column) const = 0;
    virtual std::string text(int column) const = 0;
};

// A statement in one database's own words, made once.
struct Statement {
    std::string sql;
    std::vector<std::string> names;  // the parameters in the order the database numbers them
};

// One read transaction, ended when it goes.
class Read {
public:
    virtual ~Read() = default;
    // Runs a statement, each row to `each`; false with why.
    virtual bool rows(const Statement& statement, const Bindings& values,
                      const std::function<void(const Row&)>& each, std::string& error) = 0;
};

class Database {
public:
    virtual ~Database() = default;
    // A statement of the shared form in this database's words.
    virtual Statement words(const std::string& shared) const = 0;
    // A read transaction begun: null, with why, when the records cannot be
    // read, and with `none_yet` (no error) when there are none to read yet.
    virtual std::unique_ptr<Read> read(bool& none_yet, std::string& error) = 0;
};

// The shared form's words replaced by a database's: "{seq}" by "rowid".
std::string with_words(std::string sql,
                       const std::vector<std::pair<std::string, std::string>>& words);

// The station's SQLite file, opened for each request; the line's
// PostgreSQL server over a few connections kept.  Null, with why, when
// they cannot be read at all.
std::unique_ptr<Database> open_station_file(const std::string& path, std::string& error);
// A connection to the server is given up after `wait_s` seconds.
std::unique_ptr<Database> open_line_server(const std::string& connect, const std::string& name,
                                           int wait_s, std::string& error);

}  // namespace serve
