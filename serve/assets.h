// The page's files, built into the program: its HTML, style and script,
// and the charting library, so that the page loads nothing from beyond the
// server (a factory's network reaches nothing else).
#pragma once
#include <cstddef>
#include <string>

namespace serve {

struct Asset {
    const char* path;  // as the page asks for it: "/", "/page.js"
    const char* type;  // its Content-Type
    const unsigned char* bytes;
    size_t size;
};

// The file the path names; nullptr for none.
const Asset* find_asset(const std::string& path);
// The bytes of a file as text.
std::string asset_text(const Asset& asset);

}  // namespace serve
