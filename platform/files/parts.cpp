// The program's own parts, found from /proc/self/exe.
#include "parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace plat {

namespace {

// The folder of the running executable, "" when it cannot be read.
std::string executable_folder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    // readlink adds no terminating NUL, so the length comes from its count.
    const std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    // Gives "/usr/bin" for "/usr/bin/x", without the slash, but keeps "/" for "/x", since an empty
    // result would mean failure.
    return slash == std::string::npos ? "" : exe.substr(0, slash == 0 ? 1 : slash);
}

bool regular_file(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts; a folder of that name does not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> part_folders() {
    const std::string here = executable_folder();
    if (here.empty()) return {};
    return {here + "/../lib/iicadjust", here};
}

std::string find_part(const std::string& name, std::string& looked) {
    looked.clear();
    for (const std::string& folder : part_folders()) {
        const std::string path = folder + "/" + name;
        // Noted before the test, so a part that is found has its own path last in the list.
        looked += (looked.empty() ? "" : ", ") + path;
        if (regular_file(path)) return path;
    }
    // Each folder adds a path, so an empty list means part_folders gave none.
    if (looked.empty()) looked = "(the program's own path, /proc/self/exe, could not be read)";
    return "";
}

}  // namespace plat
