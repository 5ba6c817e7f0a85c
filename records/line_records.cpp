// A station of a line: the journal first, then the server; serials from the
// server alone, once the station's own are there too; the listing from
// the server, or from the journal while the server is away.
#include "line_records.h"

#include "clock.h"
#include "origin.h"
#include "settings.h"
#include "words.h"

namespace rec {

namespace {

// After the server was found away, the same process leaves it alone this
// long (the full-screen tool, whose every job would otherwise wait out a
// connection).
constexpr long long RETRY_MS = 30'000;

std::string records_count(long n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

// Two units with one serial, and what the line's administrator does.
std::string conflict_text(const SerialConflict& c) {
    const HeldSerial& m = c.mine;
    const SerialRequest model{m.manufacturer, m.product};
    return "serial " + std::to_string(m.serial) + " of " + model_code(m.manufacturer, m.product) +
           " went to two units: record " + m.record_id + " of " + m.station + " (handed out at " +
           m.reserved + " on this station's own file) and record " +
           (c.record_id.empty() ? "(unknown)" : c.record_id) + " of " +
           (c.station.empty() ? "another station" : c.station) + " (at " + c.reserved +
           " on the line's server); this station hands out no serial until one of the two units "
           "has a new one (download edid --serial next at another station) and this station's "
           "journal and the server agree on who holds " +
           std::to_string(m.serial) + " (the guide's \"A line's server\" says how)";
}

}  // namespace

LineRecords::LineRecords(std::unique_ptr<Journal> journal, ServerLink link, std::string path,
                         Sending sending)
    : journal_(std::move(journal)), link_(std::move(link)), path_(std::move(path)),
      name_(postgresql_server_name(link_.uri)), sending_(sending) {}

// A server whose schema is older than this program's is left alone until
// its owner migrates it: its records wait in the journal meanwhile.
Server* LineRecords::server(bool now) {
    if (!now && retry_at_ms_ != 0 && common::monotonic_ms() < retry_at_ms_) return nullptr;
    if (server_ == nullptr) {
        server_error_.clear();
        server_ = open_postgresql(link_, server_error_);
        std::string why;
        if (server_ != nullptr && (!server_->usable(why) || !join(*server_, why))) {
            server_.reset();
            server_error_ = why;
        }
        if (server_ == nullptr) {
            away(server_error_);
            return nullptr;
        }
    }
    server_error_.clear();
    retry_at_ms_ = 0;
    return server_.get();
}

void LineRecords::away(const std::string& why) {
    server_error_ = why;
    retry_at_ms_ = common::monotonic_ms() + RETRY_MS;
}

// The mark in the journal says how far the server holds the station's
// serials; a server that lacks the last one marked (another database, one
// restored from a backup, a standby promoted before it had it) gets them
// all again.
bool LineRecords::join(Server& line, std::string& error) {
    conflict_.clear();
    if (journal_ == nullptr) return true;
    long long row = 0;
    std::optional<HeldSerial> last;
    if (!journal_->joined_through(row, last, error)) return false;
    bool held = false;
    if (last && !line.holds(*last, held, error)) return false;
    if (!held) row = 0;
    return join_from(line, row, error);
}

// In batches, the counters with the first; the mark stops before the
// first conflict, which is looked at again by every connection until it
// is settled.
bool LineRecords::join_from(Server& line, long long after, std::string& error) {
    std::vector<RangeCounter> counters;
    bool first = true;
    for (;;) {
        std::vector<HeldSerial> held;
        if (!journal_->held_after(after, JOIN_BATCH, held, error)) return false;
        if (held.empty()) return true;
        if (first && !journal_->counters(counters, error)) return false;
        std::vector<SerialConflict> conflicts;
        if (!line.join(held, first ? counters : std::vector<RangeCounter>{}, conflicts, error))
            return false;
        first = false;
        long long through = held.back().row;
        for (const SerialConflict& c : conflicts) through = std::min(through, c.mine.row - 1);
        if (through > after && !journal_->set_joined(through, error)) return false;
        if (!conflicts.empty()) {
            conflict_ = conflict_text(conflicts.front());
            if (conflicts.size() > 1)
                conflict_ += "; and " + std::to_string(conflicts.size() - 1) + " more serials so";
            return true;
        }
        after = held.back().row;
    }
}

bool LineRecords::reserve_serial(const SerialRequest& request, Record& record, std::string& error) {
    if (journal_ == nullptr) return no_journal(error);
    if (!journal_->insert(record, error)) return false;
    test_hook_kill_at("record-started");
    Server* line = server(true);
    if (line == nullptr) {
        error = server_error_;
        return false;
    }
    if (!conflict_.empty()) {
        error = conflict_;
        return false;
    }
    if (!line->reserve_serial(request, record, error)) return false;
    test_hook_kill_at("server-reserved");
    // The serial and its record are the server's whatever happens here: a
    // journal that cannot note it only loses the station's own copy, and
    // the record's end brings the serial with it.
    if (std::string why; !journal_->took_serial(request, record, why))
        notice_ = "serial " + std::to_string(*record.serial) +
                  " could not be noted in this station's journal: " + why;
    return true;
}

bool LineRecords::insert(const Record& record, std::string& error) {
    if (journal_ == nullptr) return no_journal(error);
    if (!journal_->insert(record, error)) return false;
    if (sending_ == Sending::now) send_after_write();
    else tell_long_waits(record), start_sender();
    return true;
}

bool LineRecords::finish(const Record& record, std::string& error) {
    if (journal_ == nullptr) return no_journal(error);
    if (!journal_->finish(record, error)) return false;
    if (sending_ == Sending::now) send_after_write();
    else tell_long_waits(record), start_sender();
    return true;
}

bool LineRecords::no_journal(std::string& error) {
    error = std::string("this station has no journal (") + RECORDS_DEFAULT_FILE + ")";
    return false;
}

// A write that could not be sent is told once, with what waits.
void LineRecords::send_after_write() {
    SyncCount count;
    std::string why;
    if (!send_waiting(count, why) && count.waiting > 0)
        notice_ = why + "; " + records_count(count.waiting) +
                  (count.waiting == 1 ? " waits" : " wait") +
                  " in this station's journal, for the next command or iicadjust records --sync";
    else if (count.refused_now > 0)
        notice_ = "the records server " + name_ + " refused " + records_count(count.refused_now) +
                  " for good (" + last_refusal_ + "); kept in this station's journal only";
}

// The sender works alone: what waited long means the server has not been
// taking the records, which the operator is told once, with what to run.
void LineRecords::tell_long_waits(const Record& record) {
    long count = 0;
    std::string oldest, why;
    if (!journal_->waiting_since(utc_before(3 * link_.wait_s), record.id, count, oldest, why) ||
        count == 0)
        return;
    notice_ = records_count(count) + (count == 1 ? " has" : " have") +
              " waited in this station's journal since " + oldest + " for the records server " +
              name_ + "; iicadjust records --sync sends them now, or says why it cannot";
}

bool LineRecords::send_waiting(SyncCount& count, std::string& error) {
    if (journal_ == nullptr) return true;
    if (!journal_->counts(count.waiting, count.refused, error)) return false;
    if (count.waiting == 0) return true;
    Server* line = server();
    if (line == nullptr) {
        error = server_error_;
        return false;
    }
    bool sent_all = true;
    for (bool more = true; more;)
        if (!send_batch(*line, count, more, error)) {
            if (more) return false;  // the journal failed
            sent_all = false;
            break;
        }
    std::string why;
    if (!journal_->counts(count.waiting, count.refused, why)) {
        if (sent_all) error = why;
        return false;
    }
    return sent_all;
}

// One batch, oldest first; `more` is false once nothing is left, or (with
// false) when the server failed.
bool LineRecords::send_batch(Server& line, SyncCount& count, bool& more, std::string& error) {
    std::vector<Record> batch;
    if (!journal_->waiting(SEND_BATCH, batch, error)) return false;
    more = !batch.empty();
    if (!more) return true;
    std::vector<SendOutcome> outcomes;
    if (line.send(batch, outcomes, error) != Failure::none) {
        away(error);
        more = false;
        return false;
    }
    // The worst moment to die: the server holds the batch, the journal
    // does not know yet.  The next send sends it again, and the server
    // keeps each record once.
    test_hook_kill_at("sending");
    int marked = 0;
    if (!journal_->mark(batch, outcomes, marked, error)) return false;
    for (const SendOutcome& o : outcomes) {
        if (o.failure == Failure::none) {
            ++count.sent;
        } else {
            ++count.refused_now;
            last_refusal_ = o.why;
        }
    }
    // Every record of the batch changed meanwhile (another process of the
    // station finished them): they are sent again by their owner.
    more = marked != 0;
    return true;
}

bool LineRecords::query(const Query& q, const RecordSink& each, std::string& error) {
    SyncCount count;
    std::string why;
    send_waiting(count, why);
    from_journal_ = false;
    if (Server* line = server(); line != nullptr) {
        bool listed = false;
        const RecordSink counted = [&](const Record& r) {
            listed = true;
            return each(r);
        };
        if (line->query(q, counted, why)) return true;
        away(why);
        // What was listed cannot be taken back: the journal would list it
        // again.
        if (listed) {
            error = why + " (the listing was cut short)";
            return false;
        }
    }
    from_journal_ = true;
    return journal_ == nullptr || journal_->query(q, each, error);
}

bool LineRecords::sync(SyncCount& count, std::string& error) {
    count = SyncCount{};
    if (sending_alone()) return send_alone(count, error);
    if (server() == nullptr) {
        std::string why;
        counts(count, why);
        error = server_error_;
        return false;
    }
    return send_waiting(count, error);
}

bool LineRecords::counts(SyncCount& count, std::string& error) {
    return journal_ == nullptr || journal_->counts(count.waiting, count.refused, error);
}

bool LineRecords::migrate(int& was, int& now, std::string& error) {
    std::unique_ptr<Server> line = open_postgresql(link_, error);
    if (line == nullptr) return false;
    was = line->schema_version();
    if (!line->migrate(error)) return false;
    now = line->schema_version();
    return true;
}

std::string LineRecords::take_notice() {
    std::string text;
    text.swap(notice_);
    return text;
}

}  // namespace rec
