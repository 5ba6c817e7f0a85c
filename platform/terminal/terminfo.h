// What terminfo says of the terminal on standard output, read once for the
// tool's display and the terminal's life.
#pragma once
#include <string>

#include "screenwriter.h"

namespace plat {

struct Terminfo {
    bool addressable = true;  // it can place the cursor
    int colours = -1;         // -1: terminfo does not say
    TermCaps caps;            // the line-drawing set and the cursor's shapes
    // Back to the terminal's own cursor; empty where it cannot be set.
    std::string cursor_default = "\x1b[0 q";
};
// TERM's entry: a terminal terminfo does not know counts as an ANSI terminal
// with no colour count; "dumb" cannot place the cursor.
Terminfo read_terminfo();

// The terminal's way into and out of its alternate screen: empty where its
// entry has none, so that they are not sent; xterm's for a terminal
// terminfo does not know.  The entry read_terminfo or terminfo_colours read
// is not read again while TERM and terminfo's folders stay the same.
void terminfo_alternate_screen(std::string& enter, std::string& leave);

}  // namespace plat
