// The page's files by path.  Their bytes are made from serve/page/ and the
// system's Chart.js at build time (embed.cmake).
#include "assets.h"

namespace serve {

// The files' bytes, in the generated source.
extern const unsigned char PAGE_HTML[], PAGE_CSS[], PAGE_JS[], CHART_JS[];
extern const size_t PAGE_HTML_SIZE, PAGE_CSS_SIZE, PAGE_JS_SIZE, CHART_JS_SIZE;

namespace {

// clang-format off
const Asset ASSETS[] = {
    {"/",             "text/html; charset=utf-8",       PAGE_HTML, PAGE_HTML_SIZE},
    {"/page.css",     "text/css; charset=utf-8",        PAGE_CSS,  PAGE_CSS_SIZE},
    {"/page.js",      "text/javascript; charset=utf-8", PAGE_JS,   PAGE_JS_SIZE},
    {"/chart.min.js", "text/javascript; charset=utf-8", CHART_JS,  CHART_JS_SIZE},
};
// clang-format on

}  // namespace

const Asset* find_asset(const std::string& path) {
    for (const Asset& asset : ASSETS)
        if (path == asset.path) return &asset;
    return nullptr;
}

std::string asset_text(const Asset& asset) {
    return std::string(reinterpret_cast<const char*>(asset.bytes), asset.size);
}

}  // namespace serve
