// The built program watched from outside, as the records' fault tests need
// it: killed with SIGKILL at a moment of its run, the seed of random
// moments, and its memory while its output is read.
//
//   kill_after(dir, env, args, us)  the program in dir, killed after us
//                                   microseconds unless it ended first
//   test_seed()                     IICADJUST_TEST_SEED, else a new seed,
//                                   printed so that a run can be repeated
//   peak_kb(dir, args)              the program's highest resident memory
//                                   while its output is read, in kB
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Its outputs go to kill.out and kill.err in dir; `env` is as env(1) takes
// it.  The wait status.
inline int kill_after(const std::filesystem::path& dir, const std::string& env,
                      const std::string& args, long us) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const std::string command = "exec env " + env + " '" IIC_EXECUTABLE "' " + args +
                                    " </dev/null >kill.out 2>kill.err";
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline)
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

// How long a whole run of the program takes, in microseconds: the span the
// random moments are drawn from.
inline long whole_run_us(const std::filesystem::path& dir, const std::string& env,
                         const std::string& args) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kill_after(dir, env, args, 60'000'000), 0) << "a whole run failed";
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

inline unsigned test_seed() {
    const char* given = std::getenv("IICADJUST_TEST_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : std::random_device{}();
    std::printf("random moments: seed %u (IICADJUST_TEST_SEED=%u repeats them)\n", seed, seed);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

// Read from /proc (VmHWM) as the output comes, since the process's own
// account would count the test's memory, which the child starts with; -1
// when the run failed.  The address sanitizer's quarantine, which keeps
// freed memory for a while, is made small, so that what is measured is
// what the program holds.  `env` is NAME=VALUE settings for it.
inline long peak_kb(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
    int out[2];
    if (pipe(out) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(127);
        setenv("ASAN_OPTIONS", "quarantine_size_mb=1:thread_local_quarantine_size_kb=64", 1);
        unsetenv("IICADJUST_RECORDS");
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv = {const_cast<char*>(IIC_EXECUTABLE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    long peak = -1;
    char buf[65536];
    while (read(out[0], buf, sizeof buf) > 0) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) peak = std::max(peak, std::stol(line.substr(6)));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
}
