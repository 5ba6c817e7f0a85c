// Random keys through the whole program.  Many short runs ("episodes"), each
// on a fresh copy of the demo model with the simulated monitor, some with a
// fault of the monitor.  A run must never crash, hang or touch memory outside
// the screen buffer or a table (the sanitizers of the test build watch that),
// and after every run the model file must hold exactly the record in memory:
// the record as loaded, or the one the last accepted change saved.
//
// IICADJUST_SOAK_KEYS sets how many keys in all (default 30000), and
// IICADJUST_SOAK_SEED the seed (default: a random one, printed).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>

#include "fixture.h"
#include "simmonitor.h"

namespace {

namespace fs = std::filesystem;
using namespace key;

// One kind of key and how often it comes.  A typed character has ch set;
// otherwise code is the BIOS code.  The weights lean on the keys the screens
// use, with Esc and Enter common enough to open and leave every screen.
struct WeightedKey {
    uint16_t code;
    char ch;
    int weight;
};

const WeightedKey KEY_MIX[] = {
    {Esc, 0, 14},      {Enter, 0, 14}, {Up, 0, 6},     {Down, 0, 6},   {Left, 0, 6}, {Right, 0, 8},
    {F10, 0, 3},       {Home, 0, 2},   {End, 0, 2},    {PgUp, 0, 2},   {PgDn, 0, 2}, {Space, 0, 2},
    {Backspace, 0, 2}, {0, 'y', 3},    {0, 'Y', 1},    {0, 'n', 2},    {0, 'N', 1},  {0, '-', 1},
    {0, '0', 1},       {0, '1', 2},    {0, '2', 2},    {0, '3', 1},    {0, '4', 1},  {0, '5', 1},
    {0, '6', 1},       {0, '7', 1},    {0, '8', 1},    {0, '9', 1},    {0, 'a', 1},  {0, 'b', 1},
    {0, 'c', 1},       {0, 'd', 2},    {0, 'e', 2},    {0, 'f', 2},    {0, 'A', 1},  {0, 'F', 1},
    {0, 'm', 2},       {0, 'q', 2},    {0, 'r', 1},    {0, 's', 1},    {0, 't', 1},  {0, 'k', 1},
    {0, 'X', 1},       {F1, 0, 1},     {Insert, 0, 1}, {Delete, 0, 1}, {Tab, 0, 1},
};
// Besides the mix: now and then any character at all, control codes and
// bytes with the high bit set included.
constexpr int ANY_CHARACTER_WEIGHT = 2;

// Now and then a key is held down: the keyboard repeats it 5 to 40 times.
// That is how an operator runs a value to its end or pages through a table.
constexpr int HELD_PERCENT = 5;

// After the random keys, Esc and Y in turns lead out of every screen, prompt
// and question back to the menu bar, so that a run ends where the program
// holds no screen buffer of its own (the leak check at the end then means
// something) and a screen that cannot be left shows up.
constexpr int WALK_OUT_PAIRS = 12;

// The simulated monitor's faults for one run; most runs have none.
std::string random_faults(std::mt19937& rng) {
    const int pick = std::uniform_int_distribution<int>(0, 99)(rng);
    char buf[64];
    if (pick < 50) return "";
    if (pick < 62) {
        std::snprintf(buf, sizeof buf, "stretch=%d", std::uniform_int_distribution<int>(1, 6)(rng));
        return buf;
    }
    if (pick < 74) {
        std::snprintf(buf, sizeof buf, "nack-byte=%d",
                      std::uniform_int_distribution<int>(0, 23)(rng));
        return buf;
    }
    if (pick < 86) {
        const bool edid = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        const int addr = edid ? std::uniform_int_distribution<int>(0x0280, 0x02FF)(rng)
                              : std::uniform_int_distribution<int>(0x05F0, 0x05FF)(rng);
        std::snprintf(buf, sizeof buf, "flip=0x%04X", addr);
        return buf;
    }
    if (pick < 93) return "absent";
    if (pick < 97) return "stuck-scl";
    return "stretch=2,flip=0x0280";
}

class KeyPicker {
public:
    KeyPicker() {
        for (const WeightedKey& k : KEY_MIX) total_ += k.weight;
        total_ += ANY_CHARACTER_WEIGHT;
    }
    uint16_t pick(std::mt19937& rng) const {
        int w = std::uniform_int_distribution<int>(0, total_ - 1)(rng);
        for (const WeightedKey& k : KEY_MIX) {
            if (w < k.weight) return k.ch != 0 ? plat::key_for_char(k.ch) : k.code;
            w -= k.weight;
        }
        const auto ch = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(rng));
        return plat::key_for_char(ch);
    }

private:
    int total_ = 0;
};

long env_long(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 0) : fallback;
}

// What a watchdog prints when one run takes far too long: the program hangs.
char watchdog_note[256];
constexpr unsigned EPISODE_TIMEOUT_S = 120;

void on_watchdog(int) {
    const char head[] = "\nsoak: a run did not end (hang): ";
    (void)!write(2, head, sizeof head - 1);
    (void)!write(2, watchdog_note, std::strlen(watchdog_note));
    _exit(3);
}

// The model file the program saves to: workname less its last four
// characters, with ".SFD".
std::string model_file_name() {
    const size_t len = std::strlen(workname);
    return std::string(workname, len > 4 ? len - 4 : 0) + ".SFD";
}

class SoakTest : public ProgramTest {
protected:
    static std::string screen_dump() {
        std::string s;
        for (int y = 0; y < plat::ROWS; ++y) s += plat::row_text(y) + '\n';
        return s;
    }

    // Empties the scratch folder and copies the demo model into it.
    void fresh_demo_copy() {
        for (const auto& entry : fs::directory_iterator(dir())) fs::remove_all(entry.path());
        for (const auto& entry : fs::directory_iterator(fs::path(IIC_SOURCE_DIR) / "demo")) {
            const std::string ext = entry.path().extension().string();
            if (ext == ".WRK" || ext == ".SFD")
                fs::copy_file(entry.path(), dir() / entry.path().filename());
        }
    }
};

struct Totals {
    long keys = 0;
    long episodes = 0;
    long exits = 0;        // runs that ended through EXIT
    long saved_runs = 0;   // runs after which the model file had changed
    long faulty_runs = 0;  // runs with a monitor fault
    long sets = 0;         // set commands the monitor took
    long writes = 0;       // memory writes the monitor took
    long reads = 0;        // memory read-backs the monitor took
};

// Faults that leave every message whole: without them, and with them, the
// monitor must never see a message that is malformed or badly summed.
bool bus_stays_clean(const std::string& faults) {
    return faults.empty() || faults.rfind("stretch=", 0) == 0 || faults.rfind("flip=", 0) == 0;
}

TEST_F(SoakTest, RandomKeysNeverBreakTheProgramOrTheModelFile) {
    const fs::path demo = fs::path(IIC_SOURCE_DIR) / "demo";
    ASSERT_TRUE(fs::exists(demo / "MNT.WRK")) << "the demo model is missing: " << demo;

    const long key_budget = env_long("IICADJUST_SOAK_KEYS", 30000);
    const auto seed = static_cast<uint32_t>(
        env_long("IICADJUST_SOAK_SEED", static_cast<long>(std::random_device{}())));
    std::printf("soak: seed %" PRIu32 " (IICADJUST_SOAK_SEED=%" PRIu32 " repeats this run)\n", seed,
                seed);
    std::fflush(stdout);

    struct sigaction sa {};
    sa.sa_handler = on_watchdog;
    sigaction(SIGALRM, &sa, nullptr);

    const KeyPicker picker;
    Totals totals;
    const auto started = std::chrono::steady_clock::now();

    while (totals.keys < key_budget) {
        const long episode = totals.episodes++;
        std::seed_seq seq{seed, static_cast<uint32_t>(episode)};
        std::mt19937 rng(seq);
        const std::string faults = random_faults(rng);
        const int length = std::uniform_int_distribution<int>(100, 2000)(rng);
        std::snprintf(watchdog_note, sizeof watchdog_note,
                      "seed %" PRIu32 ", episode %ld, %d keys, faults \"%s\"\n", seed, episode,
                      length, faults.c_str());
        SCOPED_TRACE(watchdog_note);

        plat::reset_for_tests();
        reset_globals();
        fresh_demo_copy();
        plat::PortSettings settings;
        settings.port = "sim";
        settings.sim_faults = faults;
        plat::configure_port(settings);
        if (!faults.empty()) ++totals.faulty_runs;

        for (int i = 0; i < length;) {
            const uint16_t k = picker.pick(rng);
            const bool held = std::uniform_int_distribution<int>(0, 99)(rng) < HELD_PERCENT;
            const int repeats = held ? std::uniform_int_distribution<int>(5, 40)(rng) : 1;
            for (int r = 0; r < repeats && i < length; ++r, ++i) plat::push_key(k);
        }
        for (int i = 0; i < WALK_OUT_PAIRS; ++i) plat::push_keys({Esc, plat::key_for_char('y')});

        alarm(EPISODE_TIMEOUT_S);
        try {
            iicadjust_main();
            ADD_FAILURE() << "the program returned from its main loop";
        } catch (const plat::KeysExhausted&) {
            EXPECT_EQ(plat::text_at(56, 23, 13), "MENU Select :")
                << "Esc and Y did not lead back to the menu bar:\n"
                << screen_dump();
        } catch (const plat::ProgramExit& e) {
            EXPECT_EQ(e.status, 1) << "only EXIT ends a soak run";
            ++totals.exits;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
        alarm(0);
        for (const std::string& line : sim::sim_log_lines()) {
            if (line.rfind("set ", 0) == 0) ++totals.sets;
            if (line.rfind("write ", 0) == 0) ++totals.writes;
            if (line.rfind("read ", 0) == 0) ++totals.reads;
            if (bus_stays_clean(faults)) {
                EXPECT_TRUE(line.rfind("bad-", 0) != 0 && line.rfind("unknown", 0) != 0)
                    << "the monitor got a broken message: " << line;
            }
        }
        plat::close_port();
        totals.keys += length + 2 * WALK_OUT_PAIRS - static_cast<long>(plat::keys_pending());

        // The file holds the record in memory, whole.
        const std::string name = model_file_name();
        const std::string file = read_file(name);
        ASSERT_EQ(file.size(), static_cast<size_t>(SFD_SIZE)) << "model file " << name;
        ASSERT_EQ(std::memcmp(file.data(), &FDATA, SFD_SIZE), 0)
            << "the model file " << name << " differs from the record in memory";

        std::ifstream demo_file(demo / name, std::ios::binary);
        const std::string before(std::istreambuf_iterator<char>(demo_file), {});
        if (before != file) ++totals.saved_runs;
        if (HasFailure()) break;
    }

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("soak: %ld keys, %ld runs (%ld with a monitor fault, %ld ended by EXIT, "
                "%ld changed the model file) in %.1f s\n",
                totals.keys, totals.episodes, totals.faulty_runs, totals.exits, totals.saved_runs,
                seconds);
    std::printf("soak: the monitor took %ld set commands, %ld memory writes, %ld read-backs\n",
                totals.sets, totals.writes, totals.reads);
}

}  // namespace
