// Jobs made up for the page's tests (FakeRecord) written into a real
// records database, as the stations' programs leave them: a station's
// SQLite file of the program's own schema, or a line's PostgreSQL server
// whose schema the program made.  One INSERT, that both databases take,
// for many jobs at once.
#pragma once
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_source.h"
#include "sqlite.h"

// The details a job keeps, as the program writes them: the port always, and
// of an alignment its colour, aim, final white and readings.
inline nlohmann::json written_details(const FakeRecord& r) {
    nlohmann::json d = {{"port", r.port}};
    if (r.job != "align white") return d;
    d["colour"] = r.colour;
    d["readings"] = r.readings;
    d["target_xy"] = {r.target_x, r.target_y};
    d["tolerance"] = {r.tolerance[0], r.tolerance[1]};
    for (int l = 0; l < 2; ++l)
        if (r.final_white[l])
            d["final"][l == 0 ? "high" : "low"] = {
                {"xy", {r.final_white[l]->first, r.final_white[l]->second}},
                {"luminance", l == 0 ? 98.5 : 2.1}};
    return d;
}

inline std::string sql_quoted(const std::string& text) {
    std::string q = "'";
    for (const char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

// The jobs as one INSERT, their ids numbered on from `first`.
inline std::string records_insert(const std::vector<FakeRecord>& records, size_t first) {
    std::string sql = "INSERT INTO records (id, time, station, user_name, model, manufacturer,"
                      " product, serial, job, result, status, details) VALUES ";
    for (size_t i = 0; i < records.size(); ++i) {
        const FakeRecord& r = records[i];
        char id[40];
        std::snprintf(id, sizeof id, "%032zx", first + i);
        sql += std::string(i ? "," : "") + "(" + sql_quoted(id) + "," + sql_quoted(r.time) + "," +
               sql_quoted(r.station) + "," + sql_quoted(r.user) + "," + sql_quoted(r.model) + "," +
               sql_quoted(r.manufacturer) + "," + std::to_string(r.product) + "," +
               (r.serial ? std::to_string(*r.serial) : "NULL") + "," + sql_quoted(r.job) + "," +
               sql_quoted(r.result) + "," + (r.status < 0 ? "NULL" : std::to_string(r.status)) +
               "," + sql_quoted(written_details(r).dump()) + ")";
    }
    return sql;
}

// A records database the jobs go into: IICADJUST_RECORDS names it.
class RecordsDb {
public:
    // A station's file, made with the program's schema; false with why.
    bool make_file(const std::string& path, std::string& why) {
        path_ = path;
        setting_ = "sqlite:" + path;
        rec::OpenFailure failure;
        return rec::open_sqlite(path, {}, failure, why) != nullptr;
    }
    // A line's server whose schema a station's program has made.
    void use_server(const std::string& uri) { setting_ = uri; }
    const std::string& setting() const { return setting_; }

    // The jobs written in one transaction; false with why.
    bool write(const std::vector<FakeRecord>& records, std::string& why) {
        if (records.empty()) return true;
        const std::string sql = records_insert(records, written_ + 1);
        written_ += records.size();
        if (!path_.empty()) {
            sqlite3* db = nullptr;
            bool ok = sqlite3_open(path_.c_str(), &db) == SQLITE_OK;
            char* error = nullptr;
            ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
            if (!ok) why = error != nullptr ? error : sqlite3_errmsg(db);
            sqlite3_free(error);
            sqlite3_close(db);
            return ok;
        }
        PGconn* conn = PQconnectdb(setting_.c_str());
        PGresult* result = PQexec(conn, sql.c_str());
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok) why = PQerrorMessage(conn);
        PQclear(result);
        PQfinish(conn);
        return ok;
    }

private:
    std::string path_, setting_;
    size_t written_ = 0;
};
