// The page's HTTP server: read-only (GET and HEAD), the page's own files
// and the JSON, on the loopback unless asked to listen beyond it, ended
// cleanly by SIGINT or SIGTERM.
#pragma once
#include <memory>
#include <string>

#include "api.h"

namespace serve {

// Where to listen: --listen ADDR:PORT.
struct Listen {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
};

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:8080", "localhost:8080".
bool read_listen(const std::string& text, Listen& listen, std::string& why);
// Whether a host (an address or "localhost") is this machine's alone.
bool loopback_host(const std::string& host);
// "http://127.0.0.1:8080/".
std::string page_address(const Listen& listen, int port);

class Server {
public:
    explicit Server(const Context& context);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds to the address: the port bound (the one chosen for port 0), or
    // -1 with why.
    int bind(const Listen& listen, std::string& why);
    // Serves until stop(); false when it could not.
    bool run();
    // Ends run(): the requests under way are answered first.  Safe from any
    // thread, also before run() has begun (it then returns at once).
    void stop();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Holds SIGINT and SIGTERM for the process from now on, so that one that
// comes before the server runs is kept for serve_until_signal.
void hold_stopping_signals();
// Runs the server until SIGINT or SIGTERM (held before); the signal that
// ended it, 0 when the server ended by itself, -1 when it failed.
int serve_until_signal(Server& server);

}  // namespace serve
