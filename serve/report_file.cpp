// The report: the page's own files with the figures of a span put inside
// them, the same answers the server gives, for the whole range and for
// each model of it.
#include "report_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "assets.h"

namespace serve {

namespace {

using nlohmann::json;

// What the page's HTML names its files by, and what stands there in the
// report.
constexpr const char* STYLE_LINK = "<link rel=\"stylesheet\" href=\"page.css\">";
constexpr const char* CHART_SCRIPT = "<script src=\"chart.min.js\"></script>";
constexpr const char* PAGE_SCRIPT = "<script src=\"page.js\"></script>";
constexpr const char* CHARSET = "<meta charset=\"utf-8\">";

// One answer of the JSON, or why not.
bool fetch(const Context& context, const std::string& path, const Params& params, json& out,
           std::string& why) {
    const Answer answer = answer_api(context, path, params);
    if (answer.status == 200) {
        out = answer.body;
        return true;
    }
    why = answer.body.value("error", "HTTP " + std::to_string(answer.status));
    return false;
}

// The figures of the span for one model, or for all with "".
bool view_of(const Context& context, const Range& range, const std::string& model, json& view,
             std::string& why) {
    Params span = {{"since", utc_text(range.since)}, {"until", utc_text(range.until)}};
    if (!model.empty()) span.push_back({"model", model});
    for (const char* what : {"summary", "days", "readings", "units"})
        if (!fetch(context, std::string("/api/") + what, span, view[what], why)) return false;
    for (const char* colour : {"1", "2"})
        for (const char* level : {"high", "low"}) {
            Params p = span;
            p.push_back({"colour", colour});
            p.push_back({"level", level});
            if (!fetch(context, "/api/white", p, view["white"][std::string(colour) + "-" + level],
                       why))
                return false;
        }
    return true;
}

// The histories of the range's units, for the search box.
bool histories_of(const Context& context, const json& units, json& histories, std::string& why) {
    histories = json::object();
    for (const json& unit : units) {
        json answer;
        if (!fetch(context, "/api/unit/" + unit.get<std::string>(), {}, answer, why)) return false;
        histories[unit.get<std::string>()] = answer["records"];
    }
    return true;
}

// The JSON as a script element holds it: no '<', '>' or '&' that could
// end the element or start markup (each stands only inside a string).
std::string script_json(const json& data) {
    const std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out.push_back(c);
    }
    return out;
}

// A script as an inline element holds it: no "</script" that would end it.
std::string inline_script(std::string js) {
    std::string lower = js;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (size_t at = lower.rfind("</script"); at != std::string::npos;
         at = at == 0 ? std::string::npos : lower.rfind("</script", at - 1))
        js.replace(at, 2, "<\\/");
    return js;
}

// Puts `with` where `what` is; false when it is not there.
bool put_in(std::string& html, const std::string& what, const std::string& with) {
    const size_t at = html.find(what);
    if (at == std::string::npos) return false;
    html.replace(at, what.size(), with);
    return true;
}

// A page's file as text.
std::string asset(const char* path) { return asset_text(*find_asset(path)); }

// 'sha256-...': an inline element's text as a policy allows it.
std::string policy_hash(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

// The file runs its own scripts and style alone, by their hashes (an
// element or a handler that came from the records would not run), and
// reaches nothing.
std::string report_policy(const std::string& style, const std::string& chart,
                          const std::string& script) {
    return "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "script-src " +
           policy_hash(chart) + " " + policy_hash(script) + "; style-src " + policy_hash(style) +
           "; img-src data: blob:\">";
}

// The page's HTML with its files and the figures inside it.
bool assemble(const json& data, std::string& html, std::string& why) {
    html = asset("/");
    const std::string style = "\n" + asset("/page.css") + "\n";
    const std::string chart = inline_script(asset("/chart.min.js"));
    const std::string script = inline_script(asset("/page.js"));
    const bool whole =
        put_in(html, CHARSET, std::string(CHARSET) + "\n" + report_policy(style, chart, script)) &&
        put_in(html, STYLE_LINK, "<style>" + style + "</style>") &&
        put_in(html, CHART_SCRIPT, "<script>" + chart + "</script>") &&
        put_in(html, PAGE_SCRIPT,
               "<script type=\"application/json\" id=\"iic-report\">" + script_json(data) +
                   "</script>\n<script>" + script + "</script>");
    if (!whole) why = "the page's HTML does not name its files as the report expects";
    return whole;
}

// Holds the stopping signals while it lives: one that comes meanwhile ends
// the program after the file is in place, never with a part of it beside.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// Writes the whole text to a new file beside `path` and renames it over
// it; nothing is left behind on a failure.
bool replace_whole(const std::string& path, const std::string& text, std::string& why) {
    const SignalsHeld held;
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
    }
    return ok;
}

}  // namespace

bool report_page(const Context& context, const Range& range, std::string& html, std::string& why) {
    json data = {{"generated", local_text(context.now())},
                 {"label", range.label},
                 {"since", local_text(range.since)},
                 {"until", local_text(range.until)},
                 {"views", json::object()}};
    const Params span = {{"since", utc_text(range.since)}, {"until", utc_text(range.until)}};
    json config, models;
    if (!fetch(context, "/api/config", {}, config, why) ||
        !fetch(context, "/api/models", span, models, why) ||
        !view_of(context, range, "", data["views"][""], why) ||
        !histories_of(context, data["views"][""]["units"]["units"], data["histories"], why))
        return false;
    data["config"] = config;
    const json& names = models["models"];
    for (size_t i = 0; i < names.size() && i < REPORT_MODELS; ++i)
        if (!view_of(context, range, names[i], data["views"][names[i].get<std::string>()], why))
            return false;
    json shown = json::array();
    for (size_t i = 0; i < names.size() && i < REPORT_MODELS; ++i) shown.push_back(names[i]);
    data["models"] = shown;
    data["models_left_out"] = names.size() > REPORT_MODELS ? names.size() - REPORT_MODELS : 0;
    return assemble(data, html, why);
}

bool write_report(const Context& context, const Range& range, const std::string& path,
                  std::string& why) {
    std::string html;
    return report_page(context, range, html, why) && replace_whole(path, html, why);
}

}  // namespace serve
