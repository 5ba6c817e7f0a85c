// The records' page's JSON and its server, over records made for the test
// (a FakeSource): the answers' shapes and figures, the requests refused and
// why, the methods and hosts refused, the errors that say nothing of the
// records' whereabouts, and the end by SIGINT or SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <numeric>

#include "serve_harness.h"

namespace {

using nlohmann::json;

// A morning of 2026-03-10 in Berlin, in the records' UTC.
constexpr const char* SPAN = "since=2026-03-10T06:00:00%2B01:00&until=2026-03-10T14:00:00%2B01:00";

FakeRecord job(uint32_t serial, const std::string& time, const std::string& station,
               const std::string& what, const std::string& result, int status) {
    FakeRecord r;
    if (serial != 0) r.serial = serial;
    r.time = time;
    r.station = station;
    r.job = what;
    r.result = result;
    r.status = status;
    return r;
}

class ServeApiTest : public ::testing::Test {
protected:
    // Units 1 and 6 pass at once; unit 2 passes its second download; unit 3
    // fails colour 2 after aligning colour 1 at its second go; unit 4 was
    // only refused and unit 7 only started; a set names no unit; unit 5 is
    // training; a job before the span and one of another model.
    void add_morning() {
        const std::vector<FakeRecord> jobs = {
            job(1, "2026-03-10T05:10:00Z", "st-1", "download edid", "written", 0),
            alignment(1, "2026-03-10T05:12:00Z", "st-1", 1, 0.2830, 0.2970),
            job(2, "2026-03-10T05:20:00Z", "st-1", "download edid", "verify failed", 1),
            job(2, "2026-03-10T05:25:00Z", "st-2", "download edid", "written", 0),
            alignment(3, "2026-03-10T05:30:00Z", "st-2", 1, 0.2900, 0.3050, false),
            alignment(3, "2026-03-10T05:35:00Z", "st-2", 1, 0.2834, 0.2975),
            alignment(3, "2026-03-10T05:40:00Z", "st-2", 2, 0.2700, 0.2800, false),
            job(4, "2026-03-10T05:45:00Z", "st-3", "set", "port busy", 3),
            job(0, "2026-03-10T05:50:00Z", "st-3", "set", "ok", 0),
            job(6, "2026-03-10T06:00:00Z", "st-3", "download edid", "written", 0),
            job(7, "2026-03-10T06:05:00Z", "st-3", "factory", "started", -1),
            job(8, "2026-03-10T04:59:59Z", "st-1", "download edid", "verify failed", 1),
        };
        add_all(source_, jobs);
        FakeRecord training = alignment(5, "2026-03-10T06:10:00Z", "st-1", 1, 0.2700, 0.2800);
        training.port = "sim";
        source_.add(training);
        FakeRecord other = job(9, "2026-03-10T06:20:00Z", "st-3", "download edid", "written", 0);
        other.model = "OTHER.SFD";
        source_.add(other);
    }
    json get(const std::string& path, int status = 200) { return get_json(*server_, path, status); }
    void serve(bool with_sim = false) {
        server_ = std::make_unique<RunningServer>(source_, with_sim, noon_);
    }
    void SetUp() override { serve(); }

    ScopedZone zone_{"Europe/Berlin"};
    std::time_t noon_ = 1773140400;  // 2026-03-10T12:00:00+01:00
    FakeSource source_;
    std::unique_ptr<RunningServer> server_;
};

TEST_F(ServeApiTest, TheSummaryCountsUnitsJobsAndResults) {
    add_morning();
    const json s = get(std::string("/api/summary?") + SPAN);
    EXPECT_EQ(s["since"], "2026-03-10T06:00:00+01:00");
    EXPECT_EQ(s["until"], "2026-03-10T14:00:00+01:00");
    EXPECT_TRUE(s["model"].is_null());
    EXPECT_EQ(s["units"], 5);  // 1, 2, 3, 6 and 9
    EXPECT_EQ(s["passed"], 4);
    EXPECT_EQ(s["failed"], 1);
    EXPECT_DOUBLE_EQ(s["first_pass_yield"].get<double>(), 3.0 / 5.0);
    const json stations = json::parse(R"([
        {"station": "st-1", "units": 2, "passed": 1, "failed": 1, "first_pass": 1},
        {"station": "st-2", "units": 2, "passed": 1, "failed": 1, "first_pass": 1},
        {"station": "st-3", "units": 2, "passed": 2, "failed": 0, "first_pass": 2}])");
    ASSERT_EQ(s["stations"].size(), stations.size()) << s["stations"];
    for (size_t i = 0; i < stations.size(); ++i) {
        for (const auto& [key, value] : stations[i].items())
            EXPECT_EQ(s["stations"][i][key], value);
        EXPECT_DOUBLE_EQ(s["stations"][i]["first_pass_yield"].get<double>(),
                         stations[i]["first_pass"].get<double>() /
                             stations[i]["units"].get<double>());
    }
    EXPECT_EQ(s["results"], json::parse(R"({"written": 4, "verify failed": 1, "aligned": 2,
        "out of range": 2, "refused": 1, "ok": 1, "started": 1})"));
    EXPECT_EQ(s["failures"], json::parse(R"([{"result": "out of range", "jobs": 2, "cumulative":
        0.6666666666666666}, {"result": "verify failed", "jobs": 1, "cumulative": 1.0}])"));
}

TEST_F(ServeApiTest, AModelAndTrainingAreTakenOnlyWhenAsked) {
    add_morning();
    const json other = get(std::string("/api/summary?") + SPAN + "&model=OTHER.SFD");
    EXPECT_EQ(other["model"], "OTHER.SFD");
    EXPECT_EQ(other["units"], 1);
    EXPECT_EQ(get(std::string("/api/models?") + SPAN)["models"],
              json::parse(R"(["DEMO.SFD", "OTHER.SFD"])"));
    EXPECT_EQ(get(std::string("/api/summary?") + SPAN)["units"], 5);
    serve(true);
    EXPECT_EQ(get(std::string("/api/summary?") + SPAN)["units"], 6);
    EXPECT_TRUE(get("/api/config")["with_sim"].get<bool>());
    // A name from outside is a name: no unit of the model "' OR 1=1 --".
    EXPECT_EQ(get(std::string("/api/summary?") + SPAN + "&model=%27%20OR%201%3D1%20--")["units"],
              0);
}

// The white of the aligned units: each unit's last alignment, in time
// order, with the limits from the whole series.
TEST_F(ServeApiTest, TheWhiteOfAColourAndLevelWithItsControlFigures) {
    add_morning();
    const json w = get(std::string("/api/white?colour=1&level=high&") + SPAN);
    EXPECT_EQ(w["target"], json::parse("[0.2831, 0.2971]"));
    EXPECT_EQ(w["tolerance"], 0.004);
    EXPECT_FALSE(w["mixed"].get<bool>());
    EXPECT_EQ(w["count"], 2);
    EXPECT_FALSE(w["sampled"].get<bool>());
    ASSERT_EQ(w["points"].size(), 2u);
    EXPECT_EQ(w["points"][0], json::parse(R"({"unit": "DTR1795/1", "serial": 1, "x": 0.283,
        "y": 0.297, "time": "2026-03-10T05:12:00Z", "station": "st-1", "mr_x": null,
        "mr_y": null})"));
    EXPECT_EQ(w["points"][1]["unit"], "DTR1795/3");
    EXPECT_NEAR(w["points"][1]["mr_x"].get<double>(), 0.0004, 1e-12);
    const double mean = (0.2830 + 0.2834) / 2, mr = 0.0004;
    EXPECT_NEAR(w["x"]["mean"].get<double>(), mean, 1e-12);
    EXPECT_NEAR(w["x"]["mr_mean"].get<double>(), mr, 1e-12);
    EXPECT_NEAR(w["x"]["ucl"].get<double>(), mean + 2.66 * mr, 1e-12);
    EXPECT_NEAR(w["x"]["lcl"].get<double>(), mean - 2.66 * mr, 1e-12);
    EXPECT_NEAR(w["x"]["mr_ucl"].get<double>(), 3.267 * mr, 1e-12);
    EXPECT_NEAR(w["x"]["cp"].get<double>(), 0.008 / (6 * mr / 1.128), 1e-9);
    EXPECT_NEAR(w["x"]["cpk"].get<double>(), (0.2831 + 0.004 - mean) / (3 * mr / 1.128), 1e-9);
    EXPECT_TRUE(w["y"].contains("cpk"));
    // The low level's tolerance; colour 2 had no unit aligned.
    EXPECT_EQ(get(std::string("/api/white?colour=1&level=low&") + SPAN)["tolerance"], 0.006);
    const json none = get(std::string("/api/white?colour=2&level=low&") + SPAN);
    EXPECT_EQ(none["count"], 0);
    EXPECT_TRUE(none["target"].is_null());
    EXPECT_TRUE(none["x"]["mean"].is_null());
    EXPECT_TRUE(none["x"]["ucl"].is_null());
}

TEST_F(ServeApiTest, ASeriesOfMixedAimsSaysSoAndGivesNoCapability) {
    add_morning();
    FakeRecord wide = alignment(11, "2026-03-10T06:40:00Z", "st-1", 1, 0.2831, 0.2971);
    wide.tolerance[0] = 0.008;
    source_.add(wide);
    const json w = get(std::string("/api/white?colour=1&level=high&") + SPAN);
    EXPECT_TRUE(w["mixed"].get<bool>());
    EXPECT_TRUE(w["target"].is_null());
    EXPECT_EQ(w["aims"], json::parse(R"([{"target": [0.2831, 0.2971], "tolerance": 0.004,
        "points": 2}, {"target": [0.2831, 0.2971], "tolerance": 0.008, "points": 1}])"));
    EXPECT_TRUE(w["x"]["cp"].is_null());
    EXPECT_FALSE(w["x"]["ucl"].is_null());
}

// More units than are drawn: an even sample, the first and the last among
// it, each point's moving range from its neighbour in the whole series.
TEST_F(ServeApiTest, ALongSeriesIsDrawnAsASample) {
    const std::time_t base = 1773122400;  // 2026-03-10T06:00:00Z
    Scatter scatter(7);
    std::vector<double> xs;
    for (uint32_t i = 0; i < 6001; ++i) {
        xs.push_back(scatter.normal(0.2831, 0.001));
        source_.add(alignment(i + 1, record_time(base, i), "st-1", 1, xs.back(), 0.2971));
    }
    const json w = get("/api/white?colour=1&level=high&since=2026-03-10&until=2026-03-11");
    EXPECT_EQ(w["count"], 6001);
    EXPECT_EQ(w["drawn"], serve::POINTS_DRAWN);
    EXPECT_TRUE(w["sampled"].get<bool>());
    ASSERT_EQ(w["points"].size(), serve::POINTS_DRAWN);
    EXPECT_EQ(w["points"][0]["serial"], 1);
    EXPECT_EQ(w["points"][serve::POINTS_DRAWN - 1]["serial"], 6001);
    const json& some = w["points"][1234];
    const size_t i = some["serial"].get<size_t>() - 1;
    EXPECT_DOUBLE_EQ(some["mr_x"].get<double>(), std::abs(xs[i] - xs[i - 1]));
    double mr = 0;
    for (size_t k = 1; k < xs.size(); ++k) mr += std::abs(xs[k] - xs[k - 1]);
    EXPECT_NEAR(w["x"]["mr_mean"].get<double>(), mr / 6000, 1e-12);
    EXPECT_NEAR(w["x"]["mean"].get<double>(), std::accumulate(xs.begin(), xs.end(), 0.0) / 6001,
                1e-12);
}

TEST_F(ServeApiTest, DaysReadingsUnitsAndAUnitsHistory) {
    add_morning();
    // The next day, two units.
    source_.add(job(21, "2026-03-11T09:00:00Z", "st-1", "download edid", "written", 0));
    source_.add(job(22, "2026-03-11T09:10:00Z", "st-1", "download edid", "verify failed", 1));
    const json d = get("/api/days?since=2026-03-10&until=2026-03-12");
    ASSERT_EQ(d["days"].size(), 2u);
    EXPECT_EQ(d["days"][0]["day"], "2026-03-10");
    EXPECT_EQ(d["days"][0]["since"], "2026-03-10T00:00:00+01:00");
    EXPECT_EQ(d["days"][0]["units"], 6);  // unit 8 is of this day too
    EXPECT_EQ(d["days"][1]["units"], 2);
    EXPECT_EQ(d["days"][1]["failed"], 1);
    EXPECT_EQ(d["days"][1]["first_pass_yield"], 0.5);
    // A span without end has its days up to today's (the server's noon of
    // 2026-03-10).
    const json open = get("/api/days?since=2026-03-09");
    ASSERT_EQ(open["days"].size(), 2u);
    EXPECT_EQ(open["days"][1]["day"], "2026-03-10");
    EXPECT_EQ(open["days"][1]["until"], "2026-03-11T00:00:00+01:00");

    // Unit 1 took 10 readings, unit 3 took 12 and 12 (its two alignments
    // of colour 1) and 12 (colour 2).
    const json r = get(std::string("/api/readings?") + SPAN);
    EXPECT_EQ(r["histogram"], json::parse(R"([{"readings": 10, "units": 1},
        {"readings": 36, "units": 1}])"));
    EXPECT_EQ(r["units"], 2);
    EXPECT_EQ(r["mean"], 23.0);
    EXPECT_EQ(r["max"], 36);

    const json u = get(std::string("/api/units?") + SPAN);
    EXPECT_EQ(u["total"], 7);
    EXPECT_EQ(u["units"][0], "DTR1795/9");  // the newest job first

    const json h = get("/api/unit/DTR1795/3");
    EXPECT_EQ(h["unit"], "DTR1795/3");
    ASSERT_EQ(h["records"].size(), 3u);
    std::set<std::string> keys;
    for (const auto& [key, value] : h["records"][0].items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"id", "time", "station", "user", "model", "manufacturer",
                                           "product", "serial", "job", "result", "status", "errno",
                                           "details"}));
    EXPECT_EQ(h["records"][0]["result"], "out of range");
    EXPECT_EQ(h["records"][2]["details"]["colour"], 2);
    EXPECT_TRUE(get("/api/unit/DTR1795/5")["records"].empty());  // training
    EXPECT_TRUE(get("/api/unit/ABC0001/5")["records"].empty());
}

TEST_F(ServeApiTest, TheSpansTheServerOffersAndTheirDefault) {
    const json c = get("/api/config");
    ASSERT_EQ(c["ranges"].size(), 4u);
    EXPECT_EQ(c["ranges"][2], json::parse(R"({"name": "shift", "label": "shift 06:00-14:00",
        "since": "2026-03-10T06:00:00+01:00", "until": "2026-03-10T14:00:00+01:00"})"));
    EXPECT_EQ(c["shifts"], json::parse(R"(["06:00", "14:00", "22:00"])"));
    EXPECT_EQ(c["points_drawn"], serve::POINTS_DRAWN);
    const json today = get("/api/summary");
    EXPECT_EQ(today["range"], "today");
    EXPECT_EQ(today["since"], "2026-03-10T00:00:00+01:00");
    EXPECT_EQ(get("/api/summary?range=previous-shift")["until"], "2026-03-10T06:00:00+01:00");
    const json open = get("/api/summary?since=2026-03-10T06:00:00Z");
    EXPECT_TRUE(open["range"].is_null());
    EXPECT_EQ(open["label"], "2026-03-10T07:00:00+01:00 on");
}

TEST_F(ServeApiTest, TheMarkChangesWithEveryRecord) {
    const json first = get("/api/changes");
    EXPECT_TRUE(first["changed"].get<bool>());
    const std::string mark = first["mark"];
    EXPECT_FALSE(get("/api/changes?after=" + mark)["changed"].get<bool>());
    source_.add(job(1, "2026-03-10T05:10:00Z", "st-1", "download edid", "written", 0));
    const json next = get("/api/changes?after=" + mark);
    EXPECT_TRUE(next["changed"].get<bool>());
    EXPECT_NE(next["mark"], mark);
}

// A malformed request: 400 with its reason, the records never asked.
TEST_F(ServeApiTest, MalformedRequestsAreRefusedWithTheirReason) {
    source_.fail_with("the records must not be read for a malformed request");
    const struct {
        const char* path;
        const char* reason;
    } cases[] = {
        {"/api/summary?foo=1", "unknown parameter 'foo'"},
        {"/api/config?range=today", "unknown parameter 'range'"},
        {"/api/summary?since=monday", "since: 'monday' is not a time"},
        {"/api/summary?since=2026-03-10&until=2026-02-30", "until: '2026-02-30' is not a time"},
        {"/api/summary?since=2026-03-10&until=2026-03-09", "is not before until '2026-03-09'"},
        {"/api/summary?since=2026-03-10&until=2026-03-10", "is not before"},
        {"/api/summary?until=2026-03-10", "until needs since"},
        {"/api/summary?range=week", "range 'week' is none of today, yesterday, shift"},
        {"/api/summary?range=today&since=2026-03-10", "range, or since and until: not both"},
        {"/api/summary?since=2026-03-10&since=2026-03-11", "since given twice"},
        {"/api/summary?model=A%01B.SFD", "is not a model file's name"},
        {"/api/white?colour=3&level=high", "colour '3' is not 1 or 2"},
        {"/api/white?level=high", "colour is missing"},
        {"/api/white?colour=1", "level is missing"},
        {"/api/white?colour=1&level=HIGH", "level 'HIGH' is not high or low"},
        {"/api/white?colour=1&level=high&model=x&model=y", "model given twice"},
        {"/api/unit/DTR1795", "is not a unit: MMMPPPP/SERIAL"},
        {"/api/unit/DTR1795/0", "is not a unit"},
        {"/api/unit/DTR1795/1?serial=2", "unknown parameter 'serial'"},
        {"/api/days?since=2020-01-01&until=2026-01-01", "more than 366 days"},
    };
    for (const auto& c : cases) {
        const json body = get(c.path, 400);
        EXPECT_NE(body.value("error", "").find(c.reason), std::string::npos)
            << c.path << ": " << body;
    }
    std::string long_model(300, 'M');
    EXPECT_NE(get("/api/summary?model=" + long_model, 400)["error"].get<std::string>().find("255"),
              std::string::npos);
    EXPECT_TRUE(server_->told().empty());
}

TEST_F(ServeApiTest, UnknownPathsAre404) {
    EXPECT_EQ(get("/api/nothing", 404)["error"], "no such path: /api/nothing");
    httplib::Client client = server_->client();
    for (const char* path : {"/nothing", "/index.html", "/../etc/passwd", "/page.js/x"}) {
        const auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
}

// Read-only: every other method is refused, its body never taken, and the
// connection closed.
TEST_F(ServeApiTest, OnlyGetAndHeadAreServed) {
    httplib::Client client = server_->client();
    for (const char* path : {"/", "/api/summary"}) {
        const httplib::Result answers[] = {
            client.Post(path, "units=0", "text/plain"), client.Put(path, "x", "text/plain"),
            client.Delete(path), client.Patch(path, "x", "text/plain"), client.Options(path)};
        for (const auto& res : answers) {
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 405) << path;
            EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
        }
    }
    const std::string trace =
        raw_request(server_->port(), "TRACE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(trace.rfind("HTTP/1.1 405", 0), 0u) << trace;
    // A body sent with a refused request is not read as a request of its
    // own: the connection ends with the refusal.
    const std::string smuggled = raw_request(
        server_->port(), "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n"
                         "helloGET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(smuggled.rfind("HTTP/1.1 405", 0), 0u) << smuggled;
    EXPECT_EQ(smuggled.find("HTTP/1.1", 1), std::string::npos) << smuggled;
    const std::string odd = raw_request(server_->port(), "BREW /api/summary HTTP/1.1\r\n\r\n");
    EXPECT_EQ(odd.rfind("HTTP/1.1 400", 0), 0u) << odd;
    EXPECT_EQ(raw_request(server_->port(), "garbage\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
}

TEST_F(ServeApiTest, HeadGivesTheHeadersOfGetWithoutTheBody) {
    add_morning();
    httplib::Client client = server_->client();
    for (const std::string& path : {std::string("/api/summary?") + SPAN, std::string("/")}) {
        const auto got = client.Get(path.c_str());
        const auto head = client.Head(path.c_str());
        ASSERT_TRUE(got && head) << path;
        EXPECT_EQ(head->status, 200);
        EXPECT_TRUE(head->body.empty());
        EXPECT_EQ(head->get_header_value("Content-Type"), got->get_header_value("Content-Type"));
        EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(got->body.size()));
    }
}

// A page elsewhere that points a name of its own at the loopback reaches
// nothing: the Host must be this machine.
TEST_F(ServeApiTest, OnTheLoopbackOnlyAHostOfThisMachineIsServed) {
    const int port = server_->port();
    const std::string elsewhere = raw_request(
        port, "GET /api/summary HTTP/1.1\r\nHost: records.example.com:" + std::to_string(port) +
                  "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(elsewhere.rfind("HTTP/1.1 400", 0), 0u) << elsewhere;
    EXPECT_NE(elsewhere.find("is not this machine"), std::string::npos) << elsewhere;
    for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
        const std::string here =
            raw_request(port, std::string("GET /api/config HTTP/1.1\r\nHost: ") + host + ":" +
                                  std::to_string(port) + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(here.rfind("HTTP/1.1 200", 0), 0u) << host << ": " << here;
    }
}

TEST_F(ServeApiTest, EveryAnswerCarriesThePagesSafetyHeaders) {
    httplib::Client client = server_->client();
    for (const char* path : {"/", "/page.js", "/api/config", "/nothing"}) {
        const auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        const std::string policy = res->get_header_value("Content-Security-Policy");
        EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << path;
        EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << path;
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << path;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    }
    const auto api = client.Get("/api/config");
    EXPECT_EQ(api->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(api->get_header_value("Cache-Control"), "no-store");
    const auto page = client.Get("/");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The page and its script load nothing from beyond the server.
    for (const char* path : {"/", "/page.js", "/page.css"}) {
        const std::string body = client.Get(path)->body;
        EXPECT_EQ(body.find("http:"), std::string::npos) << path;
        EXPECT_EQ(body.find("https:"), std::string::npos) << path;
        EXPECT_EQ(body.find("innerHTML"), std::string::npos) << path;
    }
    EXPECT_NE(client.Get("/chart.min.js")->body.find("Chart.js v3"), std::string::npos);
}

// The records' failure reaches the server's messages; the page learns only
// that they could not be read, never where they are.
TEST_F(ServeApiTest, ARecordsFailureNamesNoDatabase) {
    const std::string error =
        "connection to postgresql://line:s3cret@db.line7.example:5432/records refused";
    source_.fail_with(error);
    for (const char* path :
         {"/api/summary", "/api/days", "/api/white?colour=1&level=low", "/api/readings",
          "/api/models", "/api/units", "/api/unit/DTR1795/1", "/api/changes"}) {
        const json body = get(path, 503);
        const std::string text = body.dump();
        EXPECT_NE(text.find("could not be read"), std::string::npos) << path;
        for (const char* secret : {"s3cret", "db.line7", "postgresql", "5432"})
            EXPECT_EQ(text.find(secret), std::string::npos) << path;
    }
    ASSERT_FALSE(server_->told().empty());
    EXPECT_EQ(server_->told().front(), error);
}

TEST_F(ServeApiTest, ASecondServerCannotShareThePort) {
    FakeSource other;
    serve::Context context{other, {}, false};
    serve::Server second(context);
    std::string why;
    EXPECT_EQ(second.bind({"127.0.0.1", server_->port()}, why), -1);
    EXPECT_NE(why.find("cannot listen on 127.0.0.1:" + std::to_string(server_->port())),
              std::string::npos)
        << why;
}

// The server in a process of its own, as the program runs it, until a
// stopping signal; what it exits with is the signal that ended it.
int serve_in_child(int signal, bool before_serving) {
    int ports[2];
    if (pipe(ports) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        serve::hold_stopping_signals();
        FakeSource source;
        serve::Context context{source, {}, false};
        serve::read_shifts(serve::DEFAULT_SHIFTS, context.shifts, *std::make_unique<std::string>());
        serve::Server server(context);
        std::string why;
        const int port = server.bind({"127.0.0.1", 0}, why);
        if (before_serving) kill(getpid(), signal);
        (void)!write(ports[1], &port, sizeof port);
        _exit(serve::serve_until_signal(server));
    }
    close(ports[1]);
    int port = -1;
    const bool read_port = read(ports[0], &port, sizeof port) == sizeof port;
    close(ports[0]);
    if (read_port && !before_serving) {
        httplib::Client client("127.0.0.1", port);
        const auto res = client.Get("/api/config");
        EXPECT_TRUE(res && res->status == 200);
        kill(pid, signal);
    }
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -2;  // it did not end
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServeSignals, SigintAndSigtermEndTheServerCleanly) {
    EXPECT_EQ(serve_in_child(SIGTERM, false), SIGTERM);
    EXPECT_EQ(serve_in_child(SIGINT, false), SIGINT);
    // Also one that came before the server ran.
    EXPECT_EQ(serve_in_child(SIGTERM, true), SIGTERM);
}

}  // namespace
