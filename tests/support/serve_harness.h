// The records' page served in the test's own process: the server over a
// source (a FakeSource, or the records themselves) on a free port of the loopback, on a thread of its own, and a
// line's worth of records made up for it.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "fake_source.h"
#include "server.h"

// The local clock of a zone (TZ) while the object lives.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        const char* tz = std::getenv("TZ");
        had_ = tz != nullptr;
        if (had_) old_ = tz;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// A server running until the object goes.
class RunningServer {
public:
    RunningServer(serve::Source& source, bool with_sim = false, std::time_t now = 0)
        : context_{source, {}, with_sim} {
        std::string why;
        EXPECT_TRUE(serve::read_shifts(serve::DEFAULT_SHIFTS, context_.shifts, why)) << why;
        if (now != 0) context_.now = [now] { return now; };
        context_.tell = [this](const std::string& message) {
            const std::lock_guard<std::mutex> hold(lock_);
            told_.push_back(message);
        };
        server_ = std::make_unique<serve::Server>(context_);
        port_ = server_->bind({"127.0.0.1", 0}, why);
        EXPECT_GT(port_, 0) << why;
        thread_ = std::thread([this] { server_->run(); });
    }
    ~RunningServer() {
        server_->stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }
    // What the server told of records it could not read.
    std::vector<std::string> told() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return told_;
    }
    const serve::Context& context() const { return context_; }

private:
    serve::Context context_;
    std::unique_ptr<serve::Server> server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<std::string> told_;
};

// "2026-03-10T08:00:00Z" moved on by `seconds`.
inline std::string record_time(std::time_t base, long seconds) {
    return serve::utc_text(base + seconds);
}

// Numbers that look like a process's scatter, the same for every run: a
// normal deviate by Box and Muller over a small linear congruential
// generator.
class Scatter {
public:
    explicit Scatter(uint32_t seed) : state_(seed) {}
    double normal(double mean, double sigma) {
        const double u1 = (next() + 1.0) / 4294967297.0, u2 = next() / 4294967296.0;
        return mean + sigma * std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
    }
    uint32_t next() { return state_ = state_ * 1664525u + 1013904223u; }

private:
    uint32_t state_;
};

// One unit's alignment of a colour, as `align white` records it.
inline FakeRecord alignment(uint32_t serial, const std::string& time, const std::string& station,
                            int colour, double x, double y, bool aligned = true) {
    FakeRecord r;
    r.time = time;
    r.station = station;
    r.serial = serial;
    r.job = "align white";
    r.colour = colour;
    r.result = aligned ? "aligned" : "out of range";
    r.status = aligned ? 0 : 1;
    r.readings = 9 + serial % 5;
    r.final_white[0] = {x, y};
    r.final_white[1] = {x + 0.001, y - 0.001};
    return r;
}

// A line's shift: `units` units over three stations from `base` on, each
// with its EDID download and both colours aligned; every seventh unit's
// first alignment of colour 1 ends out of range and is aligned again, every
// eleventh download fails first, and a few jobs are refused.
inline std::vector<FakeRecord> sample_line(std::time_t base, int units, uint32_t seed = 1) {
    Scatter scatter(seed);
    std::vector<FakeRecord> records;
    for (int i = 0; i < units; ++i) {
        const uint32_t serial = 1000 + static_cast<uint32_t>(i);
        const std::string station = "station-" + std::to_string(i % 3 + 1);
        const long at = i * 60L;
        FakeRecord download;
        download.time = record_time(base, at);
        download.station = station;
        download.serial = serial;
        download.job = "download edid";
        download.result = i % 11 == 5 ? "verify failed" : "written";
        download.status = i % 11 == 5 ? 1 : 0;
        records.push_back(download);
        if (download.status == 1) {
            download.time = record_time(base, at + 5);
            download.result = "written";
            download.status = 0;
            records.push_back(download);
        }
        if (i % 7 == 3)
            records.push_back(
                alignment(serial, record_time(base, at + 10), station, 1, 0.2900, 0.3050, false));
        for (int colour = 1; colour <= 2; ++colour)
            records.push_back(alignment(serial, record_time(base, at + 20 + colour), station,
                                        colour, scatter.normal(0.2831, 0.0012),
                                        scatter.normal(0.2971, 0.0010)));
        if (i % 13 == 0) {
            FakeRecord refused;
            refused.time = record_time(base, at + 30);
            refused.station = station;
            refused.job = "set";
            refused.result = "port busy";
            refused.status = 3;
            records.push_back(refused);
        }
    }
    return records;
}

inline void add_all(FakeSource& source, const std::vector<FakeRecord>& records) {
    for (const FakeRecord& r : records) source.add(r);
}

// The JSON of a GET, expecting `status`.
inline nlohmann::json get_json(const RunningServer& server, const std::string& path,
                               int status = 200) {
    httplib::Client client = server.client();
    const auto res = client.Get(path.c_str());
    if (!res) {
        ADD_FAILURE() << "no answer to " << path;
        return {};
    }
    EXPECT_EQ(res->status, status) << path << ": " << res->body;
    const nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << path << ": " << res->body;
    return body;
}

// A request sent as written, and the answer as it came, up to the
// server's closing the connection or a second of silence.
inline std::string raw_request(int port, const std::string& request) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(sock, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        pollfd p{sock, POLLIN, 0};
        char chunk[4096];
        ssize_t n = 0;
        while (poll(&p, 1, 1000) > 0 && (n = recv(sock, chunk, sizeof chunk, 0)) > 0)
            answer.append(chunk, static_cast<size_t>(n));
    }
    close(sock);
    return answer;
}
