/*
 * Makes record ids: 16 bytes from the kernel's random source, written as 32 lowercase hex digits.
 */
#include <sys/random.h>

#include <cstdio>

#include "backend.h"

namespace rec {

std::string make_record_id() {
    uint8_t bytes[16] = {};
    size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        // A short read keeps its bytes; an interrupted one goes round again.
        if (n > 0) have += static_cast<size_t>(n);
    }
    char text[2 * sizeof bytes + 1];
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

}  // namespace rec
