// The screen of a moment in the middle of a run: the code under test runs in
// a child process until it waits for a key that never comes, and the child
// sends back the screen memory of that moment.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testhooks.h"

// A screen as a test sees it: characters and attributes by position from 1.
struct Screen {
    std::vector<uint8_t> bytes;
    uint8_t ch(int x, int y) const { return bytes[((y - 1) * 80 + x - 1) * 2]; }
    uint8_t attr(int x, int y) const { return bytes[((y - 1) * 80 + x - 1) * 2 + 1]; }
    std::string text(int x, int y, int len) const {
        std::string s;
        for (int i = 0; i < len; ++i) s += static_cast<char>(ch(x + i, y));
        return s;
    }
};

// Runs `run` in a child process until it waits for a key that never comes
// and returns the screen of that moment.  The child ends with _exit, so the
// save buffers the code under test still holds are not reported.
inline Screen screen_while_waiting(const std::function<void()>& run) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        try {
            run();
        } catch (const plat::KeysExhausted&) {}
        const ssize_t n = write(fds[1], plat::screen_mem, plat::SCREEN_BYTES);
        _exit(n == plat::SCREEN_BYTES ? 0 : 1);
    }
    close(fds[1]);
    Screen s{std::vector<uint8_t>(plat::SCREEN_BYTES)};
    size_t got = 0;
    while (got < s.bytes.size()) {
        const ssize_t n = read(fds[0], s.bytes.data() + got, s.bytes.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, s.bytes.size());
    return s;
}
