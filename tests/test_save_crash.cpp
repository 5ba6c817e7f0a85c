// A save killed at any moment leaves the model file whole: the old record or
// the new one, never a mixture or a cut file.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "fileio.h"
#include "fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string pattern(uint8_t seed) {
    std::string bytes(SFD_SIZE, '\0');
    std::mt19937 rng(seed);
    for (char& b : bytes) b = static_cast<char>(rng());
    return bytes;
}

void set_record(const std::string& bytes) { std::memcpy(&FDATA, bytes.data(), SFD_SIZE); }

// The child: saves the two records in turn for ever and reports each save
// done with one byte on `done`.
[[noreturn]] void save_forever(int done, const std::string& a, const std::string& b) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (unsigned i = 0;; ++i) {
        set_record(i % 2 ? b : a);
        data_save_auto();
        if (write(done, "s", 1) != 1) _exit(1);
    }
}

// Busy-waits: the kill must land at a real moment inside the child's work.
void spin_for(Clock::duration d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {}
}

// Removes the temporaries that killed saves left behind; returns how many.
int sweep_temporaries(const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != "CRASH.SFD") {
            fs::remove(e.path());
            ++n;
        }
    return n;
}

using SaveCrashTest = ProgramTest;

TEST_F(SaveCrashTest, KilledSaverLeavesOldOrNewRecordWhole) {
    const std::string a = pattern(1), b = pattern(2);
    std::strcpy(workname, "CRASH.SFD");

    // One save's time, to spread the kills over it.
    const auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i) {
        set_record(i % 2 ? b : a);
        data_save_auto();
    }
    const auto one_save = (Clock::now() - t0) / 5;
    ASSERT_EQ(read_file("CRASH.SFD"), a);

    // At least MIN_KILLS kills however slow the machine is; more, up to
    // MAX_KILLS, while the time allows.
    constexpr int MIN_KILLS = 50, MAX_KILLS = 300;
    std::mt19937 rng(20240601);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int kills = 0, whole_a = 0, whole_b = 0, cut_short = 0;
    while (kills < MIN_KILLS || (kills < MAX_KILLS && Clock::now() < deadline)) {
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipe_fds[0]);
            save_forever(pipe_fds[1], a, b);
        }
        close(pipe_fds[1]);

        // A few whole saves, then a kill somewhere into the next one.
        const int saves = static_cast<int>(rng() % 3);
        char c;
        for (int i = 0; i < saves; ++i) ASSERT_EQ(read(pipe_fds[0], &c, 1), 1) << "child died";
        spin_for(one_save * static_cast<int>(rng() % 150) / 100);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(pipe_fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself";
        ++kills;

        const std::string now = read_file("CRASH.SFD");
        ASSERT_TRUE(now == a || now == b)
            << "after kill " << kills << " the file holds " << now.size() << " bytes of neither";
        (now == a ? whole_a : whole_b)++;
        cut_short += sweep_temporaries(dir());
    }
    EXPECT_GT(whole_a, 0);
    EXPECT_GT(whole_b, 0);
    std::printf("%d kills: %d old, %d new, %d mid-save (one save %lld us)\n", kills, whole_a,
                whole_b, cut_short,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(one_save).count()));
}

}  // namespace
