// The source over the records in force: the station's SQLite file, or the
// line's PostgreSQL server when the setting names one (the page reads the
// server, where every station's records go).
#include "read_only.h"
#include "sql_source.h"

namespace serve {

std::unique_ptr<Source> open_records_source(std::string& error) {
    rec::ReadPlace place;
    if (!rec::records_to_read(place, error)) return nullptr;
    std::unique_ptr<Database> db =
        place.kind == rec::ReadPlace::Kind::server
            ? open_line_server(place.connect, place.name, place.wait_s, error)
            : open_station_file(place.path, error);
    if (db == nullptr) return nullptr;
    return make_sql_source(std::move(db));
}

}  // namespace serve
