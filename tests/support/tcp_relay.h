// A TCP relay on the loopback for the tests of a network that fails: it
// accepts on a port of its own and forwards each connection to a target,
// until told to go silent (it keeps every connection open and forwards
// nothing more, as a network that drops packets without a word: no reset,
// no end), to speak again, or to cut (close every connection).
//
//   TcpRelay relay(5432);      // forwards 127.0.0.1:relay.port() to :5432
//   relay.go_silent();         // the stations' waits now have no answer
//   relay.speak();             // and the held bytes go on
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

class TcpRelay {
public:
    explicit TcpRelay(int target_port) : target_(target_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 64);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::pipe2(wake_, O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~TcpRelay() {
        stop_ = true;
        wake();
        thread_.join();
        for (const Pair& p : pairs_) close_pair(p);
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return port_; }
    // Nothing is forwarded any more, nothing is closed: the bytes wait.
    void go_silent() {
        silent_ = true;
        wake();
    }
    void speak() {
        silent_ = false;
        wake();
    }
    // Every connection closed at once; new ones are taken as before.
    void cut() {
        cut_ = true;
        wake();
    }

private:
    struct Pair {
        int client, server;
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void wake() { (void)!::write(wake_[1], "x", 1); }
    static void close_pair(const Pair& p) {
        ::close(p.client);
        ::close(p.server);
    }

    // A new client, joined to a new connection to the target.
    void accept_one() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(target_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        pairs_.push_back({client, server});
    }
    // Moves what one side sent to the other; false when either side ended.
    static bool forward(int from, int to) {
        char buf[16384];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
            if (w <= 0) return false;
            done += w;
        }
        return true;
    }
    void run() {
        while (!stop_) {
            if (cut_.exchange(false)) {
                for (const Pair& p : pairs_) close_pair(p);
                pairs_.clear();
            }
            const bool quiet = silent_;  // one view of it for the whole round
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            if (!quiet)
                for (const Pair& p : pairs_) {
                    fds.push_back({p.client, POLLIN, 0});
                    fds.push_back({p.server, POLLIN, 0});
                }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) {
                char drain[64];
                (void)!::read(wake_[0], drain, sizeof drain);
                continue;
            }
            const bool incoming = fds[1].revents != 0;
            std::vector<Pair> kept;
            for (size_t i = 0; !quiet && i < pairs_.size(); ++i) {
                const Pair& p = pairs_[i];
                bool alive = true;
                if (fds[2 + 2 * i].revents != 0) alive = forward(p.client, p.server);
                if (alive && fds[3 + 2 * i].revents != 0) alive = forward(p.server, p.client);
                if (alive) kept.push_back(p);
                else close_pair(p);
            }
            if (!quiet) pairs_ = std::move(kept);
            if (incoming) accept_one();
        }
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false}, silent_{false}, cut_{false};
    std::vector<Pair> pairs_;  // the relay's thread alone touches them
    std::thread thread_;
};
