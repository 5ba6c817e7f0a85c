// iicadjust-serve: the records' page, served live (iicadjust serve) or
// written as one file (iicadjust report --html).  A program of its own, so
// that only it loads the HTTP server's library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "report_file.h"
#include "server.h"

namespace {

using namespace serve;

struct Options {
    std::string listen, html, since, until;
    bool with_sim = false;
};

// The commands' exit statuses.
constexpr int DONE = 0, FAILED = 1, USAGE = 2;

// "iicadjust: " and the message, on standard error, as the program's
// commands tell theirs.
void complain(const std::string& message) {
    std::fprintf(stderr, "iicadjust: %s\n", message.c_str());
}

// Why the records could not be read, told once while it stays the same, so
// that the live page's polls do not fill the log.
void tell_once(const std::string& why) {
    static std::mutex lock;
    static std::string last;
    const std::lock_guard<std::mutex> hold(lock);
    if (why == last) return;
    last = why;
    complain("serve: the records could not be read: " + why);
}

// The span of the report: --since and --until, else today.
bool report_range(const Options& o, const Shifts& shifts, Range& range, std::string& why) {
    Values values;
    if (!o.since.empty()) values["since"] = o.since;
    if (!o.until.empty()) values["until"] = o.until;
    if (read_range(values, shifts, std::time(nullptr), range, why)) return true;
    // The reasons begin with the parameter's name: here the option's.
    if (why.rfind("since", 0) == 0 || why.rfind("until", 0) == 0) why = "--" + why;
    return false;
}

// report --html FILE: the page of the span written as one file.
int write_page(const Options& o, const Shifts& shifts) {
    Range range;
    std::string why;
    if (!report_range(o, shifts, range, why)) {
        complain("report: " + why);
        return USAGE;
    }
    const std::unique_ptr<Source> source = open_records_source(why);
    if (!source) {
        complain("report: " + why);
        return USAGE;
    }
    Context context{*source, shifts, o.with_sim};
    if (!write_report(context, range, o.html, why)) {
        complain("report: " + why);
        return FAILED;
    }
    std::fprintf(stderr, "iicadjust: report: wrote %s (%s)\n", o.html.c_str(), range.label.c_str());
    return DONE;
}

// serve: the page served until SIGINT or SIGTERM.
int serve_page(const Options& o, const Shifts& shifts) {
    // A stopping signal from here on waits for the server, which ends on it.
    hold_stopping_signals();
    Listen listen;
    std::string why;
    if (!o.listen.empty() && !read_listen(o.listen, listen, why)) {
        complain("serve: " + why);
        return USAGE;
    }
    const std::unique_ptr<Source> source = open_records_source(why);
    if (!source) {
        complain("serve: " + why);
        return USAGE;
    }
    Context context{*source, shifts, o.with_sim};
    context.tell = tell_once;
    Server server(context);
    const int port = server.bind(listen, why);
    if (port < 0) {
        complain("serve: " + why);
        return FAILED;
    }
    if (!loopback_host(listen.host))
        complain("serve: listening beyond this machine: anyone who reaches it on the network can "
                 "read the records' page");
    std::printf("serve: the records' page on %s%s (Ctrl-C ends it)\n",
                page_address(listen, port).c_str(), o.with_sim ? ", training jobs included" : "");
    std::fflush(stdout);
    const int signal = serve_until_signal(server);
    if (signal < 0) {
        complain("serve: the server failed");
        return FAILED;
    }
    if (signal > 0) complain(std::string("serve: stopped by SIG") + sigabbrev_np(signal));
    return DONE;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("The records' page: yield, failures, white points and their control charts "
                 "(IICADJUST_RECORDS), served live or written as one file.",
                 "iicadjust-serve");
    Options o;
    app.add_option("--listen", o.listen, "where to serve: ADDR:PORT (default 127.0.0.1:8080)");
    app.add_flag("--with-sim", o.with_sim, "include the jobs on the simulated monitor (training)");
    app.add_option("--html", o.html, "write the page as one file instead of serving it");
    app.add_option("--since", o.since, "with --html: from this time (default: today)");
    app.add_option("--until", o.until, "with --html: until this time");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? DONE : USAGE;
    }
    const std::string mode = o.html.empty() ? "serve" : "report";
    if (o.html.empty() && (!o.since.empty() || !o.until.empty())) {
        complain("serve: --since and --until are the report's (--html FILE); the page chooses its "
                 "own span");
        return USAGE;
    }
    if (!o.html.empty() && !o.listen.empty()) {
        complain("report: --listen is the server's: a report is written, not served");
        return USAGE;
    }
    Shifts shifts;
    std::string why;
    if (!shifts_from_env(shifts, why)) {
        complain(mode + ": " + why);
        return USAGE;
    }
    return o.html.empty() ? serve_page(o, shifts) : write_page(o, shifts);
}
