// The records' page's program as the operator reaches it: iicadjust serve
// and iicadjust report run iicadjust-serve in their place with their
// options, found beside the program or in an installed tree, refused
// clearly where it is missing; and only that program loads the HTTP
// server's library.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "command.h"
#include "fixture.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;

using ServeProgramTest = ProgramTest;

Outcome iicadjust(const fs::path& dir, const std::string& args, const std::string& env = "") {
    return run_program(dir, env, args);
}

// The command line reaches the page's program: its own checks answer.
TEST_F(ServeProgramTest, TheVerbsRunThePagesProgramWithTheirOptions) {
    const struct {
        const char* args;
        const char* env;
        const char* message;
    } cases[] = {
        {"serve --listen 8080", "",
         "iicadjust: serve: --listen takes ADDR:PORT (127.0.0.1:8080, [::1]:8080, 0.0.0.0:8080"},
        {"serve --with-sim --listen 127.0.0.1:99999", "", "not '127.0.0.1:99999'"},
        {"report --html out.html --until 2026-03-10", "", "iicadjust: report: --until needs since"},
        {"report --html out.html --since monday", "",
         "iicadjust: report: --since: 'monday' is not a time"},
        {"report --html 'a report.html' --since 2026-03-10 --until 2026-03-01 --with-sim", "",
         "is not before until '2026-03-01'"},
        {"serve", "IICADJUST_SHIFTS=06:00,02:00",
         "iicadjust: serve: IICADJUST_SHIFTS: '06:00,02:00'"},
    };
    for (const auto& c : cases) {
        const Outcome o = iicadjust(dir(), c.args, c.env);
        EXPECT_EQ(o.status, 2) << c.args << "\n" << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
        EXPECT_TRUE(o.out.empty()) << o.out;
    }
    EXPECT_FALSE(fs::exists(dir() / "out.html"));
}

// Records that cannot be read are said at start, with what to do, and the
// line's server is named without its password; a server that does not
// answer is given up within seconds.
TEST_F(ServeProgramTest, RecordsThatCannotBeReadAreSaidAtStart) {
    // A records file of schema version 3, before the page's columns.
    const std::string older = "CREATE TABLE schema_version (version INTEGER NOT NULL);"
                              "INSERT INTO schema_version VALUES (3);";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir() / "old.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, older.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    write_file("model.sqlite", std::string(1067, 'x'));
    const struct {
        const char* setting;
        const char* message;
    } cases[] = {
        {"none", "serve: no records are kept (IICADJUST_RECORDS=none)"},
        {"sqlite:old.sqlite", "of schema version 3, older than the page reads (4): the next job"},
        {"sqlite:model.sqlite", "model.sqlite"},
        {"postgresql://line:secret@127.0.0.1:1/records",
         "records server postgresql://line@127.0.0.1:1/records: cannot connect"},
        {"postgresql:///records IICADJUST_RECORDS_WAIT=0",
         "serve: IICADJUST_RECORDS_WAIT='0' is not understood"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = iicadjust(dir(), "serve --listen 127.0.0.1:0",
                                    std::string("IICADJUST_RECORDS=") + c.setting);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("secret"), std::string::npos) << o.err;
    }
}

TEST_F(ServeProgramTest, TheVerbsOwnOptionsAreCheckedFirst) {
    const Outcome no_file = iicadjust(dir(), "report --since 2026-03-10");
    EXPECT_EQ(no_file.status, 2);
    EXPECT_NE(no_file.err.find("--html is required"), std::string::npos) << no_file.err;
    const Outcome foreign = iicadjust(dir(), "serve --html page.html");
    EXPECT_EQ(foreign.status, 2);
    // Run alone, the program keeps the report's options to the report.
    const Outcome alone = run_program(dir(), "", "--since 2026-03-10", IIC_SERVE_EXECUTABLE);
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("--since and --until are the report's"), std::string::npos)
        << alone.err;
}

// A tree without the page's program: the command says where it looked.
TEST_F(ServeProgramTest, AMissingPageProgramIsRefusedNamingWhereItLooked) {
    const fs::path bin = dir() / "bin";
    fs::create_directories(bin);
    fs::copy_file(IIC_EXECUTABLE, bin / "iicadjust");
    for (const char* verb : {"serve", "report --html page.html"}) {
        const Outcome o = run_program(dir(), "", verb, (bin / "iicadjust").string());
        EXPECT_EQ(o.status, 2) << verb;
        const std::string word = std::string(verb).substr(0, std::string(verb).find(' '));
        EXPECT_NE(o.err.find("iicadjust: " + word +
                             ": the records' page (iicadjust-serve) is not installed; looked for " +
                             (bin / "../lib/iicadjust/iicadjust-serve").string() + ", " +
                             (bin / "iicadjust-serve").string()),
                  std::string::npos)
            << o.err;
    }
    EXPECT_FALSE(fs::exists(dir() / "page.html"));
}

TEST_F(ServeProgramTest, AnInstalledTreeFindsThePagesProgram) {
    const fs::path prefix = dir() / "prefix";
    const CommandResult r = run_command("cmake --install '" + std::string(IIC_BINARY_DIR) +
                                        "' --prefix '" + prefix.string() + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    const fs::path part = prefix / "lib" / "iicadjust" / "iicadjust-serve";
    ASSERT_TRUE(fs::is_regular_file(part));
    EXPECT_EQ(access(part.c_str(), X_OK), 0);
    const Outcome o =
        run_program(dir(), "", "serve --listen nowhere", (prefix / "bin" / "iicadjust").string());
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("iicadjust: serve: --listen takes ADDR:PORT"), std::string::npos) << o.err;
}

// The shared libraries a program maps, by name, as ldd lists them; the
// path of each in `paths`.
std::set<std::string> libraries(const std::string& program,
                                std::map<std::string, std::string>* paths = nullptr) {
    const CommandResult r = run_command("ldd '" + program + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    std::set<std::string> names;
    std::istringstream lines(r.output);
    const std::regex entry(R"(^\s*(\S+)(?:\s+=>\s+(\S+))?)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, entry)) continue;
        names.insert(m[1]);
        if (paths != nullptr && m[2].matched) (*paths)[m[1]] = m[2];
    }
    return names;
}

bool is_web_library(const std::string& name) {
    for (const char* part : {"httplib", "brotli", "libssl", "libcrypto.so"})
        if (name.find(part) != std::string::npos) return true;
    return false;
}

// No command but the page maps the HTTP server's library, its TLS or its
// compression.  TLS that the line server's client (libpq) brings is that
// client's own, which the lean start moves into a module of its own.
TEST(ServeLibraries, OnlyThePagesProgramMapsTheHttpServer) {
    std::map<std::string, std::string> paths;
    std::set<std::string> mapped = libraries(IIC_EXECUTABLE, &paths);
    for (const auto& [name, path] : paths)
        if (name.rfind("libpq.so", 0) == 0)
            for (const std::string& brought : libraries(path)) mapped.erase(brought);
    for (const std::string& name : mapped) EXPECT_FALSE(is_web_library(name)) << name;
    const std::set<std::string> page = libraries(IIC_SERVE_EXECUTABLE);
    EXPECT_TRUE(std::any_of(page.begin(), page.end(), [](const std::string& name) {
        return name.find("httplib") != std::string::npos;
    }));
}

// The help of both verbs fits 80 columns, and the manual page's synopsis
// gives every option each takes.
TEST_F(ServeProgramTest, HelpAndSynopsisCoverServeAndReport) {
    std::ifstream in(IIC_SOURCE_DIR "/docs/iicadjust.1");
    const std::string page((std::istreambuf_iterator<char>(in)), {});
    const std::string synopsis = page.substr(
        page.find(".SH SYNOPSIS"), page.find(".SH DESCRIPTION") - page.find(".SH SYNOPSIS"));
    for (const std::string& verb : {std::string("serve"), std::string("report")}) {
        const Outcome help = iicadjust(dir(), verb + " --help");
        EXPECT_EQ(help.status, 0);
        const size_t at = synopsis.find(".B iicadjust " + verb + "\n");
        ASSERT_NE(at, std::string::npos) << verb;
        const std::string entry = synopsis.substr(at, synopsis.find(".br", at) - at);
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), 80u) << line;
            std::smatch m;
            if (!std::regex_search(line, m, std::regex("^  (--[a-z-]+)")) || m[1] == "--help")
                continue;
            // Each hyphen of an option as the page writes it: \-.
            const std::string escaped = std::regex_replace(m[1].str(), std::regex("-"), "\\-");
            EXPECT_NE(entry.find(escaped), std::string::npos) << m[1] << " missing in\n" << entry;
        }
    }
}

}  // namespace
