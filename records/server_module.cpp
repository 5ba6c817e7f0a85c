// The line server's client loaded: the module found in the folders the
// caller hands in (from the program's own path, never a search path),
// opened by its absolute path, and asked for a connection.  The static
// programs of the kernel test have a stand-in for this file.
#include <dlfcn.h>
#include <sys/stat.h>

#include "pg_module.h"

namespace rec {

std::string server_module_path(const std::vector<std::string>& folders, std::string& looked) {
    looked.clear();
    for (const std::string& folder : folders) {
        const std::string path = folder + "/" + SERVER_MODULE;
        looked += (looked.empty() ? "" : ", ") + path;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    if (looked.empty()) looked = "(the program's own path, /proc/self/exe, could not be read)";
    return "";
}

namespace {

// The module's entry, opened once for the process and kept.
OpenServer* module_entry(const std::vector<std::string>& folders, std::string& error) {
    static OpenServer* entry = nullptr;
    if (entry != nullptr) return entry;
    std::string looked;
    const std::string path = server_module_path(folders, looked);
    if (path.empty()) {
        error = std::string("the line's server needs its client, ") + SERVER_MODULE +
                ", which is not installed: looked for " + looked;
        return nullptr;
    }
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        error = std::string("the line server's client ") + path +
                " could not be loaded: " + ::dlerror();
        return nullptr;
    }
    entry = reinterpret_cast<OpenServer*>(::dlsym(module, SERVER_MODULE_ENTRY));
    if (entry == nullptr)
        error = std::string("the line server's client ") + path + " is not one of this iicadjust's";
    return entry;
}

}  // namespace

std::unique_ptr<Server> open_postgresql(const ServerLink& link, std::string& error) {
    OpenServer* open = module_entry(link.folders, error);
    if (open == nullptr) return nullptr;
    return std::unique_ptr<Server>(open(SERVER_MODULE_ABI, link, error));
}

}  // namespace rec
