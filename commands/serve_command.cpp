// serve and report: the records' page, live or as one file.  Both are the
// page's own program, iicadjust-serve, run in this process's place with
// the options given: it alone loads the HTTP server's library, so that no
// other command maps any of it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "commands.h"
#include "parts.h"
#include "verbs.h"

namespace {

constexpr const char* PAGE_PROGRAM = "iicadjust-serve";

struct PageArgs {
    std::string listen, html, since, until;
    bool with_sim = false;
};

// Runs the page's program with `args` in place of this one; on return it
// could not be, and the status says so.
int exec_page(const std::string& verb, const std::vector<std::string>& args) {
    std::string looked;
    const std::string path = plat::find_part(PAGE_PROGRAM, looked);
    if (path.empty()) {
        complain(verb + ": the records' page (" + PAGE_PROGRAM + ") is not installed; looked for " +
                 looked);
        return STATUS_USAGE;
    }
    std::vector<char*> argv{const_cast<char*>(PAGE_PROGRAM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::cout.flush();
    std::fflush(nullptr);
    execv(path.c_str(), argv.data());
    complain(verb + ": " + path + " could not be run: " + std::strerror(errno));
    return STATUS_USAGE;
}

// The options as the page's program takes them, those given alone.
std::vector<std::string> page_options(const PageArgs& a) {
    std::vector<std::string> args;
    const std::pair<const char*, const std::string*> valued[] = {
        {"--listen", &a.listen}, {"--html", &a.html}, {"--since", &a.since}, {"--until", &a.until}};
    for (const auto& [name, value] : valued)
        if (!value->empty()) args.insert(args.end(), {name, *value});
    if (a.with_sim) args.push_back("--with-sim");
    return args;
}

// --with-sim, for both verbs.
void add_with_sim(CLI::App& verb, PageArgs& a) {
    verb.add_flag("--with-sim", a.with_sim,
                  "include the jobs on the simulated monitor, which are training and left out "
                  "otherwise");
}

}  // namespace

Steps declare_serve(CLI::App& verb, CommandLine&) {
    const auto args = std::make_shared<PageArgs>();
    verb.add_option("--listen", args->listen,
                    "where to serve the page: ADDR:PORT (default 127.0.0.1:8080, this machine "
                    "alone; 0.0.0.0:8080 for the network)");
    add_with_sim(verb, *args);
    return {.run = [args](Job&) { return exec_page("serve", page_options(*args)); }};
}

Steps declare_report(CLI::App& verb, CommandLine&) {
    const auto args = std::make_shared<PageArgs>();
    verb.add_option("--html", args->html, "the file to write")->required();
    verb.add_option("--since", args->since,
                    "from this time, ISO 8601 (YYYY-MM-DD[THH:MM[:SS]] with Z or +HH:MM, or none "
                    "for the local clock); default: today");
    verb.add_option("--until", args->until, "until this time (with --since)");
    add_with_sim(verb, *args);
    return {.run = [args](Job&) { return exec_page("report", page_options(*args)); }};
}
