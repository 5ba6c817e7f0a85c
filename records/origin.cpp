// Who, where and when: the clock, the host and the login, the week, and the
// test hook.
#include "origin.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace rec {

std::string utc_now() { return utc_before(0); }

// The text is 20 characters in a fixed layout, such as 2024-12-30T08:05:09Z, so times compare in
// order as plain strings.
std::string utc_before(int seconds) {
    const std::time_t now = std::time(nullptr) - seconds;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string station_name() {
    // Zeroed and offered one byte short, so a name cut to fit still ends in a NUL.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string user_name() {
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    // A login without an entry gives 0 with found left null; that and a failed lookup both fall
    // through to the numeric id.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(::getuid());
}

void this_week(int& week, int& year) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[16];
    // %G is the year the ISO week belongs to: 30 December 2024 gives "2025 01", week 1 of 2025.
    std::strftime(text, sizeof text, "%G %V", &tm);
    if (std::sscanf(text, "%d %d", &year, &week) != 2) year = 1990, week = 1;
}

void test_hook_kill_at(const char* point) {
    const char* at = std::getenv(KILL_HOOK_SETTING);
    if (at != nullptr && std::strcmp(at, point) == 0) ::kill(::getpid(), SIGKILL);
}

}  // namespace rec
