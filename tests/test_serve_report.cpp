// The report: the page of one span as one file, with the same figures the
// server answers, everything from the records inside a script element that
// nothing can end, its own scripts allowed by their hashes alone, written
// whole or not at all.
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "report_file.h"
#include "serve_harness.h"

namespace {

using nlohmann::json;

constexpr std::time_t NOON = 1773140400;     // 2026-03-10T12:00:00+01:00
constexpr std::time_t MORNING = 1773122400;  // 2026-03-10T07:00:00+01:00
const std::string HOSTILE = "<img src=x onerror=alert(1)>.SFD</script><script>alert(2)</script>";

// How often a pattern is in a text.
long occurrences(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                         std::sregex_iterator());
}

class ServeReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        add_all(source_, sample_line(MORNING, 40));
        FakeRecord hostile = alignment(900, record_time(MORNING, 50), "st-2", 2, 0.284, 0.298);
        hostile.model = HOSTILE;
        source_.add(hostile);
        server_ = std::make_unique<RunningServer>(source_, false, NOON);
        today_ = serve::offered_ranges(server_->context().shifts, NOON)[0];
        char folder[] = "/tmp/iicreport.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string page() {
        std::string html, why;
        EXPECT_TRUE(serve::report_page(server_->context(), today_, html, why)) << why;
        return html;
    }
    // The figures inside the page.
    static json data_of(const std::string& html) {
        const std::string open = "<script type=\"application/json\" id=\"iic-report\">";
        const size_t from = html.find(open);
        if (from == std::string::npos) return {};
        const size_t start = from + open.size();
        return json::parse(html.substr(start, html.find("</script>", start) - start), nullptr,
                           false);
    }
    std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    ScopedZone zone_{"Europe/Berlin"};
    FakeSource source_;
    std::unique_ptr<RunningServer> server_;
    serve::Range today_;
    std::filesystem::path dir_;
};

TEST_F(ServeReportTest, ItHoldsTheServersAnswersForTheSpanAndEachModel) {
    const json data = data_of(page());
    ASSERT_TRUE(data.is_object());
    const std::string span = "since=2026-03-09T23:00:00Z&until=2026-03-10T23:00:00Z";
    const json& all = data["views"][""];
    EXPECT_EQ(all["summary"], get_json(*server_, "/api/summary?" + span));
    EXPECT_EQ(all["days"], get_json(*server_, "/api/days?" + span));
    EXPECT_EQ(all["readings"], get_json(*server_, "/api/readings?" + span));
    EXPECT_EQ(all["white"]["2-low"], get_json(*server_, "/api/white?colour=2&level=low&" + span));
    EXPECT_EQ(data["models"], json::array({HOSTILE, "DEMO.SFD"}));
    EXPECT_EQ(data["views"][HOSTILE]["summary"]["units"], 1);
    EXPECT_EQ(data["label"], "today, 2026-03-10");
    // The histories of the span's units, for the search box.
    EXPECT_EQ(data["histories"].size(), 41u);
    EXPECT_EQ(data["histories"]["DTR1795/900"],
              get_json(*server_, "/api/unit/DTR1795/900")["records"]);
}

// Nothing from the records can end the data's element or become markup;
// the page's own files are inside the file, and nothing is loaded.
TEST_F(ServeReportTest, NothingFromTheRecordsBecomesMarkup) {
    const std::string html = page();
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("alert(2)</script>"), std::string::npos);
    EXPECT_NE(html.find("\\u003cimg src=x onerror=alert(1)\\u003e.SFD\\u003c/script\\u003e"),
              std::string::npos);
    // The page's own two scripts, the data and nothing else.
    EXPECT_EQ(occurrences(html, "<script"), 3);
    for (const char* external : {"src=\"", "href=\"page.css", "http:"})
        EXPECT_EQ(html.find(external), std::string::npos) << external;
    EXPECT_NE(html.find("Chart.js v3"), std::string::npos);
}

TEST_F(ServeReportTest, ItsPolicyAllowsItsOwnScriptsByTheirHashesAlone) {
    const std::string html = page();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(html, m,
                                  std::regex("<meta http-equiv=\"Content-Security-Policy\" "
                                             "content=\"([^\"]*)\">")));
    const std::string policy = m[1];
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_EQ(occurrences(policy, "'sha256-[A-Za-z0-9+/]{43}='"), 3) << policy;
}

TEST_F(ServeReportTest, TheFileIsWrittenWholeOrNotAtAll) {
    const std::filesystem::path file = dir_ / "shift.html";
    std::ofstream(file) << "the report before";
    const mode_t mask = umask(022);
    std::string why;
    ASSERT_TRUE(serve::write_report(server_->context(), today_, file.string(), why)) << why;
    umask(mask);
    EXPECT_EQ(read(file), page());
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Into a folder that is not there: nothing, and why.
    EXPECT_FALSE(
        serve::write_report(server_->context(), today_, (dir_ / "no/such.html").string(), why));
    EXPECT_NE(why.find("cannot write " + (dir_ / "no/such.html").string()), std::string::npos)
        << why;
    // The records unreadable: the file before stays, and nothing beside it.
    const std::string before = read(file);
    source_.fail_with("away");
    EXPECT_FALSE(serve::write_report(server_->context(), today_, file.string(), why));
    source_.fail_with("");
    EXPECT_EQ(read(file), before);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(ServeReportTest, ASpanOfManyModelsKeepsViewsOfTheFirst) {
    for (size_t i = 0; i < serve::REPORT_MODELS + 3; ++i) {
        FakeRecord r = alignment(2000 + static_cast<uint32_t>(i), record_time(MORNING, 7000 + i),
                                 "st-1", 1, 0.283, 0.297);
        r.model = "M" + std::to_string(10 + i) + ".SFD";
        source_.add(r);
    }
    const json data = data_of(page());
    EXPECT_EQ(data["models"].size(), serve::REPORT_MODELS);
    EXPECT_EQ(data["models_left_out"], 5);
    EXPECT_EQ(data["views"].size(), serve::REPORT_MODELS + 1);
}

}  // namespace
