// The HTTP server over cpp-httplib: every request checked (its method, the
// Host it names), the page's files and the JSON answered, every error with
// its reason and nothing of the records' whereabouts.
#include "server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "assets.h"

namespace serve {

namespace {

// Workers: each takes one connection at a time.  A connection carries one
// request and is closed after its answer, so that no viewer holds one (and
// a worker) between the page's polls, and the body of a refused request is
// never read as the next one.
constexpr size_t WORKERS = 16;
constexpr time_t READ_TIMEOUT_S = 5;
// No request has a body.
constexpr size_t BODY_MAX = 4096;

// What every answer carries: the page runs only its own files and reaches
// only its server; nothing may frame it, sniff a type or learn where it
// came from.
const httplib::Headers SAFETY_HEADERS = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
     "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};

// The address, without a port, that a Host header names.
std::string host_of(const std::string& header) {
    if (!header.empty() && header[0] == '[') return header.substr(1, header.find(']') - 1);
    return header.substr(0, header.find(':'));
}

// SO_REUSEADDR, so that a restarted server binds at once; never
// SO_REUSEPORT, which would let a second server share the port unseen.
void socket_options(int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why httplib itself refused a request, by its status.
std::string refusal_reason(int status) {
    switch (status) {
    case 400: return "the request could not be read as HTTP";
    case 413: return "the request carries a body: the page takes none";
    case 414: return "the request's path is too long";
    default: return "the request was refused (HTTP " + std::to_string(status) + ")";
    }
}

// An answer of the JSON, never kept by a cache.
void send_json(httplib::Response& res, const Answer& answer) {
    res.status = answer.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(answer.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

// A refusal with its reason: JSON under /api/, text elsewhere.
void send_error(httplib::Response& res, int status, const std::string& why, bool api) {
    if (api) return send_json(res, {status, {{"error", why}}});
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

}  // namespace

struct Server::Parts {
    const Context& context;
    httplib::Server http;
    bool loopback = true;
    std::atomic<bool> stopped{false}, in_run{false};

    explicit Parts(const Context& c) : context(c) {}
    httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res);
    void answer(const httplib::Request& req, httplib::Response& res);
    void set_up();
};

// Only GET and HEAD; on the loopback, only a Host of this machine, so that
// a page elsewhere cannot reach the records through a name it points here.
httplib::Server::HandlerResponse Server::Parts::check(const httplib::Request& req,
                                                      httplib::Response& res) {
    const bool api = req.path.rfind("/api/", 0) == 0;
    if (req.method != "GET" && req.method != "HEAD") {
        res.set_header("Allow", "GET, HEAD");
        send_error(res, 405, req.method + " is not served: the page is read-only (GET, HEAD)", api);
        return httplib::Server::HandlerResponse::Handled;
    }
    const std::string host = host_of(req.get_header_value("Host"));
    if (loopback && req.has_header("Host") && !loopback_host(host)) {
        send_error(res, 400,
                   "Host '" + host.substr(0, 64) +
                       "' is not this machine: the page is served on the loopback alone",
                   api);
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// The JSON under /api/, the page's files, 404 for anything else.
void Server::Parts::answer(const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) == 0) {
        Params params(req.params.begin(), req.params.end());
        return send_json(res, answer_api(context, req.path, params));
    }
    if (const Asset* asset = find_asset(req.path)) {
        res.set_header("Cache-Control", "no-cache");
        res.set_content(reinterpret_cast<const char*>(asset->bytes), asset->size, asset->type);
        return;
    }
    send_error(res, 404, "no such page: " + req.path.substr(0, 64), false);
}

// The server's limits, headers and handlers.
void Server::Parts::set_up() {
    http.new_task_queue = [] { return new httplib::ThreadPool(WORKERS); };
    http.set_socket_options(socket_options);
    http.set_keep_alive_max_count(1);
    http.set_read_timeout(READ_TIMEOUT_S, 0);
    http.set_write_timeout(READ_TIMEOUT_S, 0);
    http.set_payload_max_length(BODY_MAX);
    http.set_default_headers(SAFETY_HEADERS);
    http.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return check(req, res); });
    http.Get(".*",
             [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    http.set_exception_handler(
        [this](const httplib::Request&, httplib::Response& res, std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& what) {
                context.tell(what.what());
            } catch (...) {}
            send_error(res, 500, "the server failed on this request; its messages say why", true);
        });
    // httplib's own refusals (a request it cannot parse, a body too long)
    // with their reason.
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content(refusal_reason(res.status) + "\n", "text/plain; charset=utf-8");
    });
}

Server::Server(const Context& context) : parts_(std::make_unique<Parts>(context)) {
    parts_->set_up();
}

Server::~Server() = default;

int Server::bind(const Listen& listen, std::string& why) {
    parts_->loopback = loopback_host(listen.host);
    errno = 0;
    const int port = listen.port == 0 ? parts_->http.bind_to_any_port(listen.host)
                     : parts_->http.bind_to_port(listen.host, listen.port) ? listen.port
                                                                           : -1;
    if (port < 0)
        why = "cannot listen on " + listen.host + ":" + std::to_string(listen.port) +
              (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : "");
    return port;
}

bool Server::run() {
    parts_->in_run = true;
    const bool ran = parts_->stopped || parts_->http.listen_after_bind();
    parts_->in_run = false;
    return ran;
}

void Server::stop() {
    parts_->stopped = true;
    // Until httplib runs, its stop would do nothing.
    while (parts_->in_run && !parts_->http.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    parts_->http.stop();
}

}  // namespace serve
