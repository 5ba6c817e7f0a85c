// The records in force for a reader: the setting as the commands read it,
// the station's file opened by the listing's own rules.
#include "read_only.h"

#include <cstdlib>

#include "postgresql.h"
#include "sqlite_db.h"
#include "station_records.h"

namespace rec {

namespace {

// The SQLite backend's connection, read through its own handle.
class FileReader final : public ReadOnlyFile {
public:
    // Takes over the journal, so the handle from db() is to be used only while this reader exists.
    // The cast in db() is unchecked: the journal must be one that open_sqlite() made.
    explicit FileReader(std::unique_ptr<Journal> file) : file_(std::move(file)) {}
    sqlite3* db() override { return static_cast<SqliteBackend&>(*file_).db(); }

private:
    std::unique_ptr<Journal> file_;
};

}  // namespace

// A setting that is not understood, or is none, leaves `place` as it was; a bad wait leaves it
// partly filled, so use it only after true.
bool records_to_read(ReadPlace& place, std::string& error) {
    Setting s;
    if (!read_setting(std::getenv(RECORDS_SETTING), s, error)) return false;
    if (s.kind == Setting::Kind::none) {
        error = std::string("no records are kept (") + RECORDS_SETTING + "=none)";
        return false;
    }
    place = ReadPlace{};
    if (s.kind == Setting::Kind::postgresql) {
        place.kind = ReadPlace::Kind::server;
        // `connect` keeps the password for the reader's own connection; only `name` is fit for
        // messages.
        place.connect = s.uri;
        if (!read_wait_setting(std::getenv(RECORDS_WAIT_SETTING), place.wait_s, error))
            return false;
        place.name = postgresql_server_name(s.uri);
        return true;
    }
    place.path = place.name = s.path;
    return true;
}

std::unique_ptr<ReadOnlyFile> open_read_only(const std::string& path, ReadFailure& failure,
                                             std::string& error) {
    OpenFailure opened = OpenFailure::none;
    // Opened in read mode, so the schema is not brought up to date here and its version has to be
    // checked below.
    std::unique_ptr<Journal> file =
        open_sqlite(path, {FileUse::Mode::read, "the records file", nullptr}, opened, error);
    if (file == nullptr) {
        failure = opened == OpenFailure::missing ? ReadFailure::missing : ReadFailure::other;
        return nullptr;
    }
    const int version = static_cast<SqliteBackend&>(*file).version(error);
    if (version < 0) {
        failure = ReadFailure::other;
        return nullptr;
    }
    // The page's columns come with version 4, so a file at version 3 is reported as older, apart
    // from `other`, because a later write by a station cures it.
    if (version < READ_FILE_SCHEMA) {
        failure = ReadFailure::older;
        error = "the records file " + path + " is of schema version " + std::to_string(version) +
                ", older than the page reads (" + std::to_string(READ_FILE_SCHEMA) +
                "): the next job a station records there, or iicadjust records run by a user "
                "who may write it, brings it up to date";
        return nullptr;
    }
    failure = ReadFailure::none;
    return std::make_unique<FileReader>(std::move(file));
}

}  // namespace rec
