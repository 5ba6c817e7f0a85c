// A station of a line: the records go to the line's PostgreSQL server, and
// the station's SQLite file is their journal.  Every record is written to
// the journal first and then sent; the journal marks it sent once the
// server has committed it, so a server or a network that goes away loses
// nothing.  A job that does not need the server is never held by it: what
// waits is sent by a sender of its own, which outlives the command, or by
// a sync.  Serials come from the server alone, since only it sees the
// whole line, and are noted in the journal too; the job's started record
// is in the journal, on the disk, before the server is asked for one.  The
// serials the station's own file handed out before it joined the line go
// to the server with its first connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "postgresql.h"
#include "sqlite.h"

namespace rec {

// How many records one commit on the server takes at most.
constexpr int SEND_BATCH = 200;
// How many of the station's serials one commit enters when it joins.
constexpr int JOIN_BATCH = 5000;

// This process is a station's sender (SENDER_SETTING).
bool sending_alone();

// What a sync did: records sent now, and what is left in the journal.
struct SyncCount {
    long sent = 0;
    long waiting = 0;      // still to be sent (the server away)
    long refused = 0;      // refused by the server for good: kept in the journal only
    long refused_now = 0;  // of those, refused by this send
};

// Who sends what a write leaves waiting.
enum class Sending {
    later,  // a sender process of its own, so that the job is never held
    now,    // the writer itself, within the wait (a sender, a benchmark)
};

class LineRecords final : public Backend {
public:
    // `journal` may be null for a listing on a station with no journal yet;
    // `path` is where it is, for the sender.
    LineRecords(std::unique_ptr<Journal> journal, ServerLink link, std::string path,
                Sending sending = Sending::later);

    // The started record written to the journal first; then the serial
    // and the same record on the server, in one commit there; then the
    // serial noted in the journal.  A kill at any moment leaves nothing,
    // or a record that will reach the server.  A server away, a signal, or
    // a serial of this station's file that another unit holds on the
    // server refuses the serial, naming the server and why.
    bool reserve_serial(const SerialRequest& request, Record& record, std::string& error) override;
    // Written to the journal, then sent as `Sending` says.  False only when
    // the journal did not take it; a server away leaves it waiting.
    bool insert(const Record& record, std::string& error) override;
    bool finish(const Record& record, std::string& error) override;
    // The server's records, of every station, after what waits is sent;
    // the journal's when the server cannot be reached (from_journal()).  A
    // server lost in the middle of the listing ends it with why.
    bool query(const Query& query, const RecordSink& each, std::string& error) override;

    // Connects, then sends everything that waits.  False, with why in
    // error (naming the server), when the server could not be reached or
    // refused, whatever waits, or the journal could not be read; `count`
    // says what is left either way.
    bool sync(SyncCount& count, std::string& error);
    // What the journal holds unsent, without asking the server.
    bool counts(SyncCount& count, std::string& error);
    // Brings the server's schema to this program's version (run by the
    // server's owner: a station's role may lack the right): the versions
    // before and after, or false with why.
    bool migrate(int& was, int& now, std::string& error);
    // The station's file, null when there is none yet.
    Journal* journal() { return journal_.get(); }
    // What the last write, or serial, left to tell the operator once (the
    // records waiting long, a record refused), "" when nothing; taken once.
    std::string take_notice();
    // The last query read the journal, since the server was away.
    bool from_journal() const { return from_journal_; }
    // Why the server could not be used, "" when it could (or was not asked).
    const std::string& server_error() const { return server_error_; }
    // The server as messages name it.
    const std::string& server_name() const { return name_; }

private:
    // The server, connected at its first use and joined with the station's
    // serials; null (with server_error_) when it cannot be reached: a
    // process asks once, so that a station with its server away loses one
    // wait a command, and the full-screen tool asks again after a while,
    // or at once for a serial (`now`), which the operator waits for and
    // which only the server can give: after a failover the next unit gets
    // its serial from the new primary.
    Server* server(bool now = false);
    // The server failed: why, and no new try for a while.
    void away(const std::string& why);
    bool join(Server& line, std::string& error);
    bool join_from(Server& line, long long after, std::string& error);
    bool send_waiting(SyncCount& count, std::string& error);
    bool send_batch(Server& line, SyncCount& count, bool& more, std::string& error);
    void send_after_write();
    void start_sender();
    // The sender's sync: one at a time for the journal.
    bool send_alone(SyncCount& count, std::string& error);
    void tell_long_waits(const Record& record);
    bool no_journal(std::string& error);

    std::unique_ptr<Journal> journal_;
    ServerLink link_;
    std::string path_, name_;
    Sending sending_;
    std::unique_ptr<Server> server_;
    std::string server_error_, conflict_;
    long long retry_at_ms_ = 0;
    bool from_journal_ = false;
    std::string notice_, last_refusal_;
};

}  // namespace rec
