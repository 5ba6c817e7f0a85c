// What the line's server holds of the serials a station's file handed out:
// the mark of how far they are joined, kept in the file's header (SQLite's
// user_version, which the schema's own version leaves free), the serials
// after it read in the order they went out, the ranges' counters, and the
// records that have waited long to be sent.
#include "sqlite_db.h"

namespace rec {

namespace {

constexpr char HELD_COLUMNS[] =
    "rowid, manufacturer, product, serial, reserved, station, record_id FROM serials";

void read_held(const Statement& row, HeldSerial& h) {
    h.row = row.integer(0);
    h.manufacturer = row.text(1);
    h.product = static_cast<int>(row.integer(2));
    h.serial = static_cast<uint32_t>(row.integer(3));
    h.reserved = row.text(4);
    h.station = row.text(5);
    h.record_id = row.text(6);
}

}  // namespace

bool SqliteBackend::read_joined(long long& row, std::string& error) {
    Statement mark(db_, "PRAGMA user_version");
    const int rc = mark.step();
    if (rc != SQLITE_ROW) return fail(rc, error);
    row = mark.integer(0);
    return true;
}

// The pragma takes no parameter: the row is a number of the file's own.
bool SqliteBackend::write_joined(long long row, std::string& error) {
    return run_sql(db_, ("PRAGMA user_version = " + std::to_string(row)).c_str(), error);
}

bool SqliteBackend::joined_through(long long& row, std::optional<HeldSerial>& last,
                                   std::string& error) {
    last.reset();
    if (!read_joined(row, error)) return false;
    if (row == 0) return true;
    Statement find(db_, std::string("SELECT ") + HELD_COLUMNS +
                            " WHERE rowid <= ? ORDER BY rowid DESC LIMIT 1");
    find.bind(int64_t{row});
    const int rc = find.step();
    if (rc == SQLITE_ROW) read_held(find, last.emplace());
    return rc == SQLITE_ROW || rc == SQLITE_DONE || fail(rc, error);
}

bool SqliteBackend::held_after(long long after, int limit, std::vector<HeldSerial>& held,
                               std::string& error) {
    held.clear();
    Statement list(db_, std::string("SELECT ") + HELD_COLUMNS +
                            " WHERE rowid > ? ORDER BY rowid LIMIT ?");
    list.bind(int64_t{after}).bind(int64_t{limit});
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) read_held(list, held.emplace_back());
    return rc == SQLITE_DONE || fail(rc, error);
}

// Under the write lock, so that two processes joining at once leave the
// higher mark.
bool SqliteBackend::set_joined(long long row, std::string& error) {
    if (!begin_write(error)) return false;
    long long now = 0;
    if (!read_joined(now, error)) return roll_back(error);
    if ((row == 0 || row > now) && !write_joined(row, error)) return roll_back(error);
    return commit(error);
}

bool SqliteBackend::counters(std::vector<RangeCounter>& counters, std::string& error) {
    counters.clear();
    Statement list(db_, "SELECT manufacturer, product, range_first, range_last, last_serial FROM "
                        "serial_counters");
    int rc;
    while ((rc = list.step()) == SQLITE_ROW)
        counters.push_back({list.text(0), static_cast<int>(list.integer(1)),
                            static_cast<uint32_t>(list.integer(2)),
                            static_cast<uint32_t>(list.integer(3)),
                            static_cast<uint32_t>(list.integer(4))});
    return rc == SQLITE_DONE || fail(rc, error);
}

bool SqliteBackend::waiting_since(const std::string& before, const std::string& except, long& count,
                                  std::string& oldest, std::string& error) {
    Statement old(db_, "SELECT count(*), min(time) FROM records WHERE sent IS NULL AND refused IS "
                       "NULL AND time < ? AND id <> ?");
    old.bind(before).bind(except);
    const int rc = old.step();
    if (rc != SQLITE_ROW) return fail(rc, error);
    count = static_cast<long>(old.integer(0));
    oldest = old.text(1);
    return true;
}

}  // namespace rec
