// SIGINT and SIGTERM end the server cleanly: they are held from the start
// and read from a signalfd by a thread of their own, which stops the
// server; the requests under way are answered first.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "server.h"

namespace serve {

namespace {

// SIGINT and SIGTERM.
sigset_t stopping_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Waits for a stopping signal or for `done`; on a signal, stops the server
// until run() has returned.  The signal's number, 0 for none.
int wait_and_stop(Server& server, int signals, int done) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {done, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {}
    if (!(fds[0].revents & POLLIN)) return 0;
    signalfd_siginfo info{};
    if (read(signals, &info, sizeof info) != sizeof info) return 0;
    // A stop before the server runs is repeated until it has ended.
    do {
        server.stop();
    } while (poll(&fds[1], 1, 50) == 0);
    return static_cast<int>(info.ssi_signo);
}

}  // namespace

void hold_stopping_signals() {
    const sigset_t set = stopping_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int serve_until_signal(Server& server) {
    hold_stopping_signals();
    const sigset_t set = stopping_signals();
    const int signals = signalfd(-1, &set, SFD_CLOEXEC);
    const int done = eventfd(0, EFD_CLOEXEC);
    if (signals < 0 || done < 0) return -1;
    std::atomic<int> signal{0};
    std::thread waiter([&] { signal = wait_and_stop(server, signals, done); });
    const bool ran = server.run();
    const uint64_t one = 1;
    (void)!write(done, &one, sizeof one);
    waiter.join();
    close(signals);
    close(done);
    return ran ? signal.load() : -1;
}

}  // namespace serve
