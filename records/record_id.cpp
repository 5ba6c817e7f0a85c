// A record's id: 128 random bits, made where the record is made, so that
// records from many stations never collide without anyone being asked.
#include <sys/random.h>

#include "backend.h"
#include "hex.h"

namespace rec {

std::string make_record_id() {
    uint8_t bytes[16] = {};
    size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n > 0) have += static_cast<size_t>(n);
    }
    return common::hex_bytes(bytes, sizeof bytes, "", true);
}

}  // namespace rec
