// The guest of the kernel test has no group database and no NSS modules, so
// a group lookup there finds nothing.  The static programs get this answer
// directly instead of glibc's lookup, which the static link would otherwise
// pull in with its warning that it needs glibc's shared libraries at run time.
#include <grp.h>

extern "C" group* getgrgid(gid_t) { return nullptr; }
