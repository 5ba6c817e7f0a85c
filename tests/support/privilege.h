// Cases that depend on who runs the suite, which passes for root and for an
// ordinary user alike:
//
//   as_ordinary_user(fn)  what an ordinary user meets: as root, fn runs in a
//                         child that has become nobody; otherwise in a child
//                         as ourselves
//   as_root(fn)           root's own behaviour: as root, fn runs in a child;
//                         otherwise in a child that is root inside a user
//                         namespace of its own, over the files we own
//   ordinary_user_shell(command), give_to_ordinary_user(folder)
//                         the same user for a shell command, and a scratch
//                         folder of ours made theirs
//   SKIP_UNLESS_ROOT(why) first in a case that needs real root (a device
//                         node, files of other owners, a group we are not
//                         in): reported skipped, with why, for anyone else
//   SKIP_UNLESS_ROOT_CAN_BE_HAD()
//                         before as_root: for an ordinary user where the
//                         kernel refuses new user namespaces (EPERM or EINVAL
//                         from unshare, as in a chroot), the case is
//                         reported skipped with that reason; any other
//                         failure still fails the case
//
// fn runs in a forked child, so a failed expectation there would be lost:
// it returns 0 when all went as expected, or a number of its own that says
// what did not. The helpers return that number, kChildSetupFailed when the
// child could not take the user it needs (the reason on standard error), or
// kChildThrew.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

inline constexpr int kChildSetupFailed = 98;
inline constexpr int kChildThrew = 99;

inline bool running_as_root() { return geteuid() == 0; }

#define SKIP_UNLESS_ROOT(why)                                                                      \
    do {                                                                                           \
        if (!running_as_root()) GTEST_SKIP() << "needs root: " << (why);                           \
    } while (0)

// Runs fn in a child process; its exit status, -1 when it did not exit.
template <class Fn> int run_in_child(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        int status = kChildThrew;
        try {
            status = fn();
        } catch (...) {}
        _exit(status);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace privilege_detail {

inline int setup_failed(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return kChildSetupFailed;
}

inline bool write_proc(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace privilege_detail

// The user as_ordinary_user runs as: nobody when we are root, else ourselves.
inline uid_t ordinary_uid() {
    if (!running_as_root()) return geteuid();
    const passwd* nobody = getpwnam("nobody");
    return nobody != nullptr ? nobody->pw_uid : 65534;
}
inline gid_t ordinary_gid() {
    if (!running_as_root()) return getegid();
    const passwd* nobody = getpwnam("nobody");
    return nobody != nullptr ? nobody->pw_gid : 65534;
}

// A shell command line that runs `command` as that user: through setpriv
// when we are root, as it is otherwise.
inline std::string ordinary_user_shell(const std::string& command) {
    if (!running_as_root()) return command;
    std::string quoted = "'";
    for (const char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "setpriv --reuid=" + std::to_string(ordinary_uid()) +
           " --regid=" + std::to_string(ordinary_gid()) + " --clear-groups -- /bin/sh -c " +
           quoted + "'";
}

// Hands a folder and all in it to that user, so that a scratch folder of
// root's is theirs to work in; false when a file could not be handed over.
inline bool give_to_ordinary_user(const std::filesystem::path& top) {
    const uid_t uid = ordinary_uid();
    const gid_t gid = ordinary_gid();
    std::error_code ec;
    bool ok = lchown(top.c_str(), uid, gid) == 0;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ok = lchown(it->path().c_str(), uid, gid) == 0 && ok;
    return ok && !ec;
}

template <class Fn> int as_ordinary_user(Fn fn) {
    const bool root = running_as_root();
    const uid_t uid = ordinary_uid();
    const gid_t gid = ordinary_gid();
    return run_in_child([&] {
        if (root && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            return privilege_detail::setup_failed("becoming nobody");
        return fn();
    });
}

// Whether the machine refuses what a case needs in the way that only says
// it cannot give it (EPERM or EINVAL from unshare or mount: a chroot, a
// container's policy, a kernel without it): the reason for a skip, or ""
// for an error that is a failure.
inline std::string machine_refuses(const char* what, int error) {
    if (error != EPERM && error != EINVAL) return "";
    return std::string("this machine refuses ") + what + " (" + std::strerror(error) + ")";
}

// Why root cannot be had here for as_root, "" when it can: we are root, or
// a child may make a user namespace of its own.
inline std::string root_unavailable() {
    if (running_as_root()) return "";
    const int error = run_in_child([] { return unshare(CLONE_NEWUSER) == 0 ? 0 : errno; });
    if (error <= 0) return "";
    return machine_refuses("a user namespace, which an ordinary user needs to be root over its "
                           "own files: unshare(CLONE_NEWUSER)",
                           error);
}

#define SKIP_UNLESS_ROOT_CAN_BE_HAD()                                                              \
    do {                                                                                           \
        const std::string why_not_root = root_unavailable();                                       \
        if (!why_not_root.empty()) GTEST_SKIP() << why_not_root;                                   \
    } while (0)

template <class Fn> int as_root(Fn fn) {
    const bool root = running_as_root();
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    return run_in_child([&] {
        if (!root) {
            // Root inside the namespace is this user outside it: root's rules
            // over our own files, nothing beyond them.
            if (unshare(CLONE_NEWUSER) != 0)
                return privilege_detail::setup_failed("unshare(CLONE_NEWUSER), needed to be root");
            if (!privilege_detail::write_proc("/proc/self/setgroups", "deny") ||
                !privilege_detail::write_proc("/proc/self/uid_map",
                                              "0 " + std::to_string(uid) + " 1") ||
                !privilege_detail::write_proc("/proc/self/gid_map",
                                              "0 " + std::to_string(gid) + " 1"))
                return privilege_detail::setup_failed("mapping root in the user namespace");
        }
        return fn();
    });
}
