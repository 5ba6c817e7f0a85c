// The records' page in a real browser (headless chromium, driven over the
// DevTools protocol): it loads with nothing wrong in its console, its
// charts hold as many points as the records say and its numbers are the
// records', a hostile name from the records stays text, a new record
// appears without a reload, and the report file shows the same figures
// while loading nothing.  Most cases serve records made up in memory; one
// serves a station's real records file, as the program does.
#include <cstdlib>
#include <fstream>

#include "browser.h"
#include "records_db.h"
#include "report_file.h"
#include "serve_harness.h"

namespace {

using nlohmann::json;

constexpr std::time_t NOON = 1773140400;     // 2026-03-10T12:00:00+01:00
constexpr std::time_t MORNING = 1773122400;  // 2026-03-10T07:00:00+01:00
const char* const WHITES[] = {"1-high", "1-low", "2-high", "2-low"};
const std::string HOSTILE = "<img src=x onerror=alert(1)>.SFD";

class ServeBrowserTest : public ::testing::Test {
protected:
    // One browser for every case, on the clock of Berlin as the server.
    static void SetUpTestSuite() {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        browser_ = new Browser;
        started_ = browser_->start(why_);
    }
    static void TearDownTestSuite() {
        delete browser_;
        browser_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(started_) << why_;
        browser_->forget_problems();
        char folder[] = "/tmp/iicpage.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
    }
    void TearDown() override {
        EXPECT_EQ(browser_->dialogs(), dialogs_at_start_) << "the page opened a dialog";
        // The page leaves while its server still runs: a page that polls
        // a server stopped under it tells the next case of refused polls.
        std::string left;
        browser_->open("about:blank", left);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The page at `url` with its first figures drawn.
    void open(const std::string& url) {
        dialogs_at_start_ = browser_->dialogs();
        std::string why;
        ASSERT_TRUE(browser_->open(url, why)) << why;
        ASSERT_TRUE(browser_->wait_for("document.body.dataset.renders >= 1"))
            << page("document.getElementById('status').textContent");
    }
    void serve_and_open(const std::string& query = "") {
        server_ = std::make_unique<RunningServer>(source_, false, NOON);
        open(server_->url("/" + query));
    }
    json page(const std::string& expression) { return browser_->eval(expression); }
    std::string text(const std::string& id) {
        const json t = page("document.getElementById('" + id + "').textContent");
        return t.is_string() ? t.get<std::string>() : "";
    }
    // The rows of a table as their cells' text.
    json table(const std::string& id) {
        return page("[...document.querySelectorAll('#" + id +
                    " tbody tr')].map(r => [...r.cells].map(c => c.textContent))");
    }
    int points(const std::string& chart, int dataset = 0) {
        const json n = page("Chart.getChart('" + chart + "').data.datasets[" +
                            std::to_string(dataset) + "].data.length");
        return n.is_number() ? n.get<int>() : -1;
    }
    void expect_no_problems() {
        for (const std::string& p : browser_->problems()) ADD_FAILURE() << p;
    }
    // Chooses an option of a list as a viewer would, and waits for the
    // figures drawn anew.
    void choose(const std::string& id, const std::string& value) {
        const json before = page("Number(document.body.dataset.renders)");
        page("(() => { const s = document.getElementById('" + id + "'); s.value = " +
             json(value).dump() + "; s.dispatchEvent(new Event('change')); })()");
        ASSERT_TRUE(browser_->wait_for("Number(document.body.dataset.renders) > " + before.dump()));
    }

    static Browser* browser_;
    static bool started_;
    static std::string why_;
    FakeSource source_;
    std::unique_ptr<RunningServer> server_;
    std::filesystem::path dir_;
    int dialogs_at_start_ = 0;
};

Browser* ServeBrowserTest::browser_ = nullptr;
bool ServeBrowserTest::started_ = false;
std::string ServeBrowserTest::why_;

std::string percent(double f) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", 100 * f);
    return text;
}

std::string fixed(double v, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

TEST_F(ServeBrowserTest, ThePageLoadsAndItsChartsHoldThePointsOfTheRecords) {
    add_all(source_, sample_line(MORNING, 150));
    serve_and_open();
    expect_no_problems();
    for (const char* key : WHITES) {
        const json w = get_json(*server_, std::string("/api/white?range=today&colour=") + key[0] +
                                              "&level=" + (key + 2));
        ASSERT_GT(w["drawn"].get<int>(), 0) << key;
        EXPECT_EQ(points(std::string("xy-") + key), w["drawn"]) << key;
        for (const char* chart : {"ix-", "mrx-", "iy-", "mry-"})
            EXPECT_EQ(points(chart + std::string(key)), w["drawn"]) << chart << key;
        // The target and the tolerance's circle beside the points.
        EXPECT_EQ(points(std::string("xy-") + key, 1), 1) << key;
        EXPECT_GT(points(std::string("xy-") + key, 2), 50) << key;
    }
    const json s = get_json(*server_, "/api/summary?range=today");
    EXPECT_EQ(page("Chart.getChart('pareto').data.datasets[0].data"), [&] {
        json jobs = json::array();
        for (const json& f : s["failures"]) jobs.push_back(f["jobs"]);
        return jobs;
    }());
    const json r = get_json(*server_, "/api/readings?range=today");
    EXPECT_EQ(points("readings-chart"), static_cast<int>(r["histogram"].size()));
    EXPECT_EQ(points("days-chart"), 1);
}

TEST_F(ServeBrowserTest, ItsNumbersAreTheRecords) {
    add_all(source_, sample_line(MORNING, 120));
    serve_and_open();
    const json s = get_json(*server_, "/api/summary?range=today");
    EXPECT_EQ(text("units"), std::to_string(s["units"].get<int>()));
    EXPECT_EQ(text("passed"), std::to_string(s["passed"].get<int>()));
    EXPECT_EQ(text("failed"), std::to_string(s["failed"].get<int>()));
    EXPECT_EQ(text("first-pass-yield"), percent(s["first_pass_yield"]));
    const json stations = table("stations");
    ASSERT_EQ(stations.size(), s["stations"].size());
    for (size_t i = 0; i < stations.size(); ++i) {
        const json& st = s["stations"][i];
        EXPECT_EQ(stations[i],
                  json({st["station"], std::to_string(st["units"].get<int>()),
                        std::to_string(st["passed"].get<int>()),
                        std::to_string(st["failed"].get<int>()), percent(st["first_pass_yield"])}));
    }
    const json w = get_json(*server_, "/api/white?range=today&colour=1&level=high");
    const json figures = table("spc-1-high");
    const auto row = [&](const std::string& name) {
        for (const json& r : figures)
            if (r[0] == name) return r;
        return json();
    };
    EXPECT_EQ(row("mean"), json({"mean", fixed(w["x"]["mean"], 4), fixed(w["y"]["mean"], 4)}));
    EXPECT_EQ(row("UCL")[1], fixed(w["x"]["ucl"], 4));
    EXPECT_EQ(row("moving range UCL")[2], fixed(w["y"]["mr_ucl"], 4));
    EXPECT_EQ(row("Cp"), json({"Cp", fixed(w["x"]["cp"], 2), fixed(w["y"]["cp"], 2)}));
    EXPECT_EQ(row("Cpk"), json({"Cpk", fixed(w["x"]["cpk"], 2), fixed(w["y"]["cpk"], 2)}));
    // The control chart's lines are the figures themselves.
    EXPECT_EQ(page("Chart.getChart('ix-1-high').data.datasets[2].data[0]"), w["x"]["ucl"]);
    EXPECT_EQ(page("Chart.getChart('mry-1-high').data.datasets[1].data[0]"), w["y"]["mr_mean"]);
    expect_no_problems();
}

TEST_F(ServeBrowserTest, ASampledSeriesSaysSoOnItsChart) {
    for (uint32_t i = 0; i < 5200; ++i)
        source_.add(alignment(i + 1, record_time(MORNING, i), "st-1", 1, 0.2831 + (i % 7) * 1e-4,
                              0.2971 - (i % 5) * 1e-4));
    serve_and_open();
    EXPECT_EQ(points("xy-1-high"), 5000);
    EXPECT_EQ(points("ix-1-high"), 5000);
    EXPECT_EQ(page("Chart.getChart('xy-1-high').options.plugins.subtitle.text"),
              "a sample: 5,000 of 5,200 points drawn");
    EXPECT_NE(text("note-1-high").find("An even sample: 5,000 of 5,200 units drawn."),
              std::string::npos);
    EXPECT_EQ(points("xy-2-high"), 0);
    EXPECT_NE(text("note-2-high").find("No unit of this span was aligned"), std::string::npos);
    expect_no_problems();
}

// Names from the records are shown as text wherever they are: in the
// lists, the tables, the charts and the CSV.
TEST_F(ServeBrowserTest, AHostileNameFromTheRecordsStaysText) {
    add_all(source_, sample_line(MORNING, 10));
    const std::string station = "<script>alert(2)</script>";
    const std::string formula = "=HYPERLINK(\"http://x\")";
    for (int i = 0; i < 3; ++i) {
        FakeRecord r =
            alignment(77, record_time(MORNING, 3000 + i), station, 1, 0.283, 0.297, i > 0);
        r.model = HOSTILE;
        r.user = formula;
        r.result = i > 0 ? "aligned" : "<b onmouseover=alert(3)>stuck</b>";
        source_.add(r);
    }
    serve_and_open();
    EXPECT_EQ(page("[...document.querySelectorAll('#model option')].some(o => o.textContent === " +
                   json(HOSTILE).dump() + ")"),
              true);
    ASSERT_NO_FATAL_FAILURE(choose("model", HOSTILE));
    EXPECT_NE(text("span").find("model " + HOSTILE), std::string::npos) << text("span");
    EXPECT_EQ(text("units"), "1");
    EXPECT_EQ(table("stations")[0][0], station);
    EXPECT_EQ(table("failures")[0][0], "<b onmouseover=alert(3)>stuck</b>");
    page("document.getElementById('unit').value = 'DTR1795/77';"
         "document.getElementById('search').requestSubmit()");
    ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#history tbody tr').length === 3"));
    const json history = table("history");
    EXPECT_EQ(history[0][1], station);
    EXPECT_EQ(history[0][3], HOSTILE);
    // Nothing of it became markup: no image, no script of its own, no
    // handler anywhere, no dialog.
    EXPECT_EQ(page("document.querySelectorAll('img, b').length"), 0);
    EXPECT_EQ(page("document.scripts.length"), 2);
    EXPECT_EQ(page("document.querySelector('[onerror], [onmouseover]')"), nullptr);
    // The CSV holds the names as they are, and a formula as text.
    const std::string csv = browser_->download("#history a.csv", dir_.string());
    EXPECT_EQ(csv.rfind("time,station,user,model,job,result,status,errno,details\r\n", 0), 0u)
        << csv;
    EXPECT_NE(csv.find(",<img src=x onerror=alert(1)>.SFD,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << csv;
    expect_no_problems();
}

TEST_F(ServeBrowserTest, ANewRecordAppearsWithoutAReload) {
    add_all(source_, sample_line(MORNING, 30));
    serve_and_open("?poll=200");
    const std::string before = text("units");
    page("window.samePage = true");
    FakeRecord late;
    late.time = record_time(MORNING, 4 * 3600);
    late.serial = 9999;
    late.job = "download edid";
    late.result = "written";
    source_.add(late);
    EXPECT_TRUE(browser_->wait_for("document.getElementById('units').textContent === '" +
                                   std::to_string(std::stoi(before) + 1) + "'"))
        << before << " -> " << text("units");
    EXPECT_EQ(page("window.samePage"), true);
    EXPECT_EQ(page("performance.getEntriesByType('navigation').length"), 1);
    EXPECT_NE(text("status").find("Following new records"), std::string::npos);
    // The server gone: the page says so, and keeps what it showed.
    server_.reset();
    EXPECT_TRUE(
        browser_->wait_for("document.getElementById('status').classList.contains('trouble')"));
    EXPECT_EQ(text("units"), std::to_string(std::stoi(before) + 1));
    browser_->forget_problems();  // the failed polls are the browser's to tell
}

TEST_F(ServeBrowserTest, TheReportShowsTheSameFiguresAndLoadsNothing) {
    add_all(source_, sample_line(MORNING, 60));
    FakeRecord other = alignment(500, record_time(MORNING, 100), "st-9", 1, 0.284, 0.298);
    other.model = HOSTILE;
    source_.add(other);
    server_ = std::make_unique<RunningServer>(source_, false, NOON);
    serve::Range today = serve::offered_ranges(server_->context().shifts, NOON)[0];
    const std::filesystem::path file = dir_ / "report.html";
    std::string why;
    ASSERT_TRUE(serve::write_report(server_->context(), today, file.string(), why)) << why;
    open("file://" + file.string());
    expect_no_problems();
    const json s = get_json(*server_, "/api/summary?range=today");
    EXPECT_EQ(text("units"), std::to_string(s["units"].get<int>()));
    EXPECT_EQ(text("first-pass-yield"), percent(s["first_pass_yield"]));
    for (const char* key : WHITES)
        EXPECT_EQ(points(std::string("xy-") + key),
                  get_json(*server_, std::string("/api/white?range=today&colour=") + key[0] +
                                         "&level=" + (key + 2))["drawn"]);
    EXPECT_NE(text("status").find("A report of today, 2026-03-10"), std::string::npos);
    EXPECT_EQ(page("performance.getEntriesByType('resource').length"), 0);
    ASSERT_NO_FATAL_FAILURE(choose("model", HOSTILE));
    EXPECT_EQ(text("units"), "1");
    page("document.getElementById('unit').value = 'DTR1795/500';"
         "document.getElementById('search').requestSubmit()");
    ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#history tbody tr').length === 1"));
    EXPECT_EQ(table("history")[0][3], HOSTILE);
    EXPECT_EQ(page("document.querySelectorAll('img').length"), 0);
    expect_no_problems();
}

// Over a station's records file: the page's numbers and points are the
// records' (as the in-memory source computes them from the same jobs), and
// a job a station records while the page is open appears without a reload.
TEST_F(ServeBrowserTest, OverAStationsRecordsFileItShowsThemAndFollowsNewOnes) {
    RecordsDb db;
    std::string why;
    ASSERT_TRUE(db.make_file((dir_ / "station.sqlite").string(), why)) << why;
    const std::vector<FakeRecord> line = sample_line(MORNING, 90);
    ASSERT_TRUE(db.write(line, why)) << why;
    add_all(source_, line);
    setenv("IICADJUST_RECORDS", db.setting().c_str(), 1);
    const std::unique_ptr<serve::Source> records = serve::open_records_source(why);
    ASSERT_NE(records, nullptr) << why;
    const RunningServer plain(source_, false, NOON);
    server_ = std::make_unique<RunningServer>(*records, false, NOON);
    open(server_->url("/?poll=200"));
    expect_no_problems();

    const json s = get_json(plain, "/api/summary?range=today");
    EXPECT_EQ(text("units"), std::to_string(s["units"].get<int>()));
    EXPECT_EQ(text("passed"), std::to_string(s["passed"].get<int>()));
    EXPECT_EQ(text("failed"), std::to_string(s["failed"].get<int>()));
    EXPECT_EQ(text("first-pass-yield"), percent(s["first_pass_yield"]));
    EXPECT_EQ(table("stations").size(), s["stations"].size());
    for (const char* key : WHITES) {
        const json w = get_json(plain, std::string("/api/white?range=today&colour=") + key[0] +
                                           "&level=" + (key + 2));
        EXPECT_EQ(points(std::string("xy-") + key), w["drawn"]) << key;
        EXPECT_NE(text(std::string("spc-") + key).find(fixed(w["x"]["mean"], 4)), std::string::npos)
            << key;
    }

    page("window.samePage = true");
    FakeRecord late =
        alignment(9999, record_time(MORNING, 4 * 3600), "station-2", 1, 0.2835, 0.2969);
    ASSERT_TRUE(db.write({late}, why)) << why;
    EXPECT_TRUE(browser_->wait_for("document.getElementById('units').textContent === '" +
                                   std::to_string(s["units"].get<int>() + 1) + "'"))
        << text("units");
    EXPECT_EQ(points("xy-1-high"), s["units"].get<int>() + 1);
    EXPECT_EQ(page("window.samePage"), true);
    EXPECT_EQ(page("performance.getEntriesByType('navigation').length"), 1);
    expect_no_problems();
    unsetenv("IICADJUST_RECORDS");
}

bool png_of_width(const std::string& png, uint32_t width) {
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(png[i])); };
    return (byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19)) == width;
}

// Screenshots of the page and of one part of it; with IICADJUST_SCREENSHOTS
// set to a folder, they are kept there (for the guide).
TEST_F(ServeBrowserTest, ScreenshotsOfThePageAndItsParts) {
    add_all(source_, sample_line(MORNING, 150));
    serve_and_open();
    const std::string whole = browser_->screenshot(1280);
    EXPECT_TRUE(png_of_width(whole, 1280));
    const json card =
        page("Math.round(document.getElementById('white-1-high').getBoundingClientRect().width)");
    const std::string part = browser_->screenshot(1280, "#white-1-high");
    EXPECT_TRUE(png_of_width(part, card.get<uint32_t>()));
    if (const char* keep = std::getenv("IICADJUST_SCREENSHOTS")) {
        std::ofstream(std::string(keep) + "/serve-page.png", std::ios::binary) << whole;
        std::ofstream(std::string(keep) + "/serve-white.png", std::ios::binary) << part;
    }
    expect_no_problems();
}

}  // namespace
