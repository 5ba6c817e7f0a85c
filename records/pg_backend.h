// The line's server through SOCI, as the files of its backend share it:
// the backend itself, its statements made by hand, its schema's steps, and
// the words of its errors.  Seen by nothing outside these files.
#pragma once

// Debian's SOCI is built with Boost, which makes its headers want Boost's
// own; what they want it for (exchanging Boost's types) is templates these
// files never use, so it is left out rather than made a build dependency.
#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <optional>
#include <string>
#include <vector>

#include "postgresql.h"

namespace rec {

// A refusal by the records' own rules, as opposed to a failure of the
// server: never tried again.
struct Refused {
    std::string why;
};

// A reason from libpq or the server on one line, without SOCI's own words
// around it, and with any password of the URI masked.
std::string clean_reason(const std::string& text, const std::string& uri);
// Why the server named by `uri` could not be connected to.
std::string unreachable(const std::string& uri, const soci::soci_error& e);
// The record's own fault (data the server cannot store, a constraint, a
// value past a limit): sending it again would be refused again.
bool refuses_for_good(const soci::soci_error& e);

// One step of the server's schema: the statements that bring it from
// version - 1 to version.
struct ServerMigration {
    int version;
    std::vector<const char*> statements;
};
// The steps, oldest first.
const std::vector<ServerMigration>& server_migrations();
int server_schema_latest();

// The columns a record is read by, its time in the records' own text.
extern const char* const SERVER_RECORD_COLUMNS;

class PostgresqlBackend final : public Server {
public:
    explicit PostgresqlBackend(const std::string& uri);

    // Reads the schema's version, and makes the schema when there is none;
    // false with why when it is newer than this program's.
    bool prepare_schema(std::string& error);

    bool reserve_serial(const SerialRequest& request, Record& record, std::string& error) override {
        return attempt(error, [&] { reserve(request, record); });
    }
    bool insert(const Record& record, std::string& error) override {
        return attempt(error, [&] { write_record(record); });
    }
    bool finish(const Record& record, std::string& error) override {
        return attempt(error, [&] { finish_record(record); });
    }
    bool query(const Query& query, const RecordSink& each, std::string& error) override;
    Failure send(const std::vector<Record>& records, std::vector<SendOutcome>& outcomes,
                 std::string& error) override {
        return attempt(error, [&] { outcomes = keep(records); }) ? Failure::none : Failure::away;
    }
    int schema_version() const override { return version_; }
    bool usable(std::string& why) const override;
    bool migrate(std::string& error) override;

private:
    // Runs one operation; a connection the server dropped is made again
    // once and the operation tried again (each is safe to repeat: a record
    // is kept once, and a reservation whose commit was lost costs one
    // serial that no one gets).
    template <class Fn> bool attempt(std::string& error, Fn fn) {
        for (int round = 0;; ++round) {
            try {
                fn();
                return true;
            } catch (const Refused& r) {
                error = r.why;
                return false;
            } catch (const soci::soci_error& e) {
                if (round > 0 || sql_.is_connected()) {
                    error = "records server " + name_ + ": " +
                            clean_reason(e.get_error_message(), uri_);
                    return false;
                }
            }
            try {
                sql_.reconnect();
            } catch (const soci::soci_error& e) {
                error = unreachable(uri_, e);
                return false;
            }
        }
    }

    // A statement with its values bound, run once, made by hand: SOCI's
    // shorthands (session << text, session.prepare << text) go through
    // classes that keep their type information inside the library, where
    // the sanitizers' check of virtual calls cannot see it.
    template <class... Binds> soci::statement statement(const std::string& text, Binds&&... binds) {
        soci::statement st(sql_);
        (st.exchange(std::forward<Binds>(binds)), ...);
        st.alloc();
        st.prepare(text, soci::details::st_one_time_query);  // sent with its values, never kept
        st.define_and_bind();
        return st;
    }
    // Runs one; true when it gave a row.
    template <class... Binds> bool run(const std::string& text, Binds&&... binds) {
        return statement(text, std::forward<Binds>(binds)...).execute(true);
    }

    int read_version();
    std::string newer_schema() const;
    void run_steps(int after);
    void reserve(const SerialRequest& request, Record& record);
    uint32_t reserve_next(const SerialRequest& request);
    void reserve_wanted(const SerialRequest& request, uint32_t wanted);
    std::optional<long long> lowest_free(const SerialRequest& request, long long from,
                                         long long to);
    bool hand_out(const SerialRequest& request, long long serial);
    // Inserts a whole record; `on_conflict` is what a record the server
    // holds with its id does.
    void upsert(const Record& record, const char* on_conflict);
    void write_record(const Record& record);
    void write_started(const Record& record);
    void finish_record(const Record& record);
    std::vector<SendOutcome> keep(const std::vector<Record>& records);
    void stream(const Query& query, const RecordSink& each, bool& listed);

    std::string uri_, name_;
    soci::session sql_;
    int version_ = 0;
};

}  // namespace rec
