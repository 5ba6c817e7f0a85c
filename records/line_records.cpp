// A station of a line: the journal first, then the server; serials from the
// server alone; the listing from the server, or from the journal while the
// server is away.
#include "line_records.h"

#include "clock.h"
#include "origin.h"
#include "settings.h"

namespace rec {

namespace {

// After the server was found away, the same process leaves it alone this
// long (the full-screen tool, whose every job would otherwise wait out a
// connection timeout).
constexpr long long RETRY_MS = 30'000;

std::string records_count(long n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

LineRecords::LineRecords(std::unique_ptr<Journal> journal, std::string uri)
    : journal_(std::move(journal)), uri_(std::move(uri)), name_(postgresql_server_name(uri_)) {}

// A server whose schema is older than this program's is left alone until
// its owner migrates it: its records wait in the journal meanwhile.
Server* LineRecords::server() {
    if (retry_at_ms_ != 0 && common::monotonic_ms() < retry_at_ms_) return nullptr;
    if (server_ == nullptr) {
        server_error_.clear();
        server_ = open_postgresql(uri_, server_error_);
        std::string why;
        if (server_ != nullptr && !server_->usable(why)) {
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

bool LineRecords::reserve_serial(const SerialRequest& request, Record& record, std::string& error) {
    if (journal_ == nullptr) return no_journal(error);
    if (!journal_->insert(record, error)) return false;
    test_hook_kill_at("record-started");
    Server* line = server();
    if (line == nullptr) {
        error = server_error_;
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
    send_after_write();
    return true;
}

bool LineRecords::finish(const Record& record, std::string& error) {
    if (journal_ == nullptr) return no_journal(error);
    if (!journal_->finish(record, error)) return false;
    send_after_write();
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
    for (;;) {
        std::vector<Record> batch;
        if (!journal_->waiting(SEND_BATCH, batch, error)) return false;
        if (batch.empty()) break;
        std::vector<SendOutcome> outcomes;
        if (line->send(batch, outcomes, error) != Failure::none) {
            away(error);
            sent_all = false;
            break;
        }
        // The worst moment to die: the server holds the batch, the journal
        // does not know yet.  The next command sends it again, and the
        // server keeps each record once.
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
        // Every record of the batch changed meanwhile (another process of
        // the station finished them): they are sent again by their owner.
        if (marked == 0) break;
    }
    std::string why;
    if (!journal_->counts(count.waiting, count.refused, why)) {
        if (sent_all) error = why;
        return false;
    }
    return sent_all;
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
    return send_waiting(count, error);
}

bool LineRecords::counts(SyncCount& count, std::string& error) {
    return journal_ == nullptr || journal_->counts(count.waiting, count.refused, error);
}

bool LineRecords::migrate(int& was, int& now, std::string& error) {
    std::unique_ptr<Server> line = open_postgresql(uri_, error);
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
