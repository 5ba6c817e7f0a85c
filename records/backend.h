// The records of a station: one row per job (a download, a factory command,
// a set or a batch of them, a check, an accepted adjustment), and the unit
// serials handed out.  A backend keeps them in one database; the commands
// and the platform's DOS-facing records header speak only this interface,
// never SQL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rec {

// One job on record.  A record is made when the job starts (result
// "started") and finished when its result is known; a run that dies leaves
// the started record, never a torn one.  What is not known (the -1 and ""
// below) is NULL in both databases, null in JSON and an empty CSV field.
struct Record {
    std::string id;            // made with the record: unique across stations (make_record_id)
    std::string time;          // UTC when the job started, "YYYY-MM-DDTHH:MM:SSZ"
    std::string station;       // the host name
    std::string user;          // the login name
    std::string model;         // the model file as given, "" when the job has none
    std::string manufacturer;  // the three-letter ID of EDID bytes 8-9, "" when unknown
    int product = -1;          // EDID bytes 10-11, little-endian, as a number; -1 when unknown
    std::optional<uint32_t> serial;  // stamped, or read back from the monitor
    std::string job;         // "download edid", "download id", "factory start", "set", "check", ...
    std::string result;      // the command's result word; "started" until it is known
    int status = -1;         // the command's exit status; -1 while started
    std::string errno_name;  // "ENXIO"; "" when no transfer failed
    std::string details;     // JSON text: values sent, differing bytes, ...
};

// A record as a listing reads it: handed over one at a time, never all
// held at once; false stops the listing (the output is gone).
using RecordSink = std::function<bool(const Record&)>;

// Which records to list; an empty field matches every record.
struct Query {
    std::optional<uint32_t> serial;
    std::string manufacturer;  // with product: one model of monitor
    int product = -1;
    std::string since;  // UTC, as Record::time; records at or after it
};

// A serial wanted for one unit of a manufacturer and product.
struct SerialRequest {
    std::string manufacturer;
    int product = 0;
    std::optional<uint32_t> wanted;  // --serial N; else the next free one
    uint32_t first = 1;              // the station's range (IICADJUST_SERIAL_RANGE)
    uint32_t last = UINT32_MAX;
    std::string station;  // who hands it out, and for which record
    std::string record_id;
};

// Why an operation on a database failed, beside its message.
enum class Failure {
    none,
    away,  // the database could not be reached, or failed as a whole: the same call may succeed later
    refused,  // it was reached and refused the request for good (a record it cannot store)
};

// What became of one record sent to a line's server.
struct SendOutcome {
    Failure failure = Failure::none;  // none: the server holds it as sent
    std::string why;                  // why it was refused
};

class Backend {
public:
    virtual ~Backend() = default;
    // Hands out a serial and writes `record` as started with it, in one
    // commit, before the bus is touched: a serial handed out always has its
    // record, and is never handed out again, also when the job fails or the
    // process dies.  `next` (no serial wanted) is the lowest free serial of
    // the range above the last one `next` gave in that range; a wanted one
    // moves no counter.  On success record.serial is the serial.  False,
    // with why in `error` and nothing written, when none can be had (the
    // wanted one already out, every serial of the range out, the record not
    // written, the database away).
    virtual bool reserve_serial(const SerialRequest& request, Record& record,
                                std::string& error) = 0;
    // Writes a record whole.  A record with an id that is already there
    // changes nothing (a record sent twice is kept once).
    virtual bool insert(const Record& record, std::string& error) = 0;
    // Writes the end of a started record: result, status, errno, details and
    // serial, by its id.
    virtual bool finish(const Record& record, std::string& error) = 0;
    // The records the query matches, oldest first, each handed to `each`
    // as it is read.  False, with why in error, when the database failed
    // (also after some records were handed over).
    virtual bool query(const Query& query, const RecordSink& each, std::string& error) = 0;
};

// The records a query matches, in a list: for a few of them.
inline bool query_all(Backend& backend, const Query& query, std::vector<Record>& records,
                      std::string& error) {
    return backend.query(
        query,
        [&](const Record& r) {
            records.push_back(r);
            return true;
        },
        error);
}

// 32 hexadecimal digits from the kernel's random source: unique across
// stations without asking anyone.
std::string make_record_id();

}  // namespace rec
