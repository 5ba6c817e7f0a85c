// The line's server as its URI names it: the name messages give it (no
// password), and libpq's and the server's reasons on one line with the
// URI's passwords masked.  Built into the program and into the server's
// module alike.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "postgresql.h"

namespace rec {

namespace {

bool is_uri(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// The parts of a URI that matter here: where its user information ends and
// where its parameters begin (npos when it has none).
struct UriParts {
    size_t authority = 0;           // just past "://"
    size_t at = std::string::npos;  // the '@' ending the user information
    size_t query = std::string::npos;
};

UriParts split_uri(const std::string& uri) {
    UriParts p;
    p.authority = uri.find("://") + 3;
    p.query = uri.find('?', p.authority);
    const size_t end = std::min(uri.find('/', p.authority), p.query);
    const size_t at = uri.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at != std::string::npos && at >= p.authority) p.at = at;
    return p;
}

// The URI's parameters as "key=value" texts.
std::vector<std::string> uri_parameters(const std::string& uri, const UriParts& p) {
    std::vector<std::string> params;
    if (p.query == std::string::npos) return params;
    for (size_t from = p.query + 1; from <= uri.size();) {
        size_t amp = uri.find('&', from);
        if (amp == std::string::npos) amp = uri.size();
        if (amp > from) params.push_back(uri.substr(from, amp - from));
        from = amp + 1;
    }
    return params;
}

bool is_key(const std::string& param, const std::string& key) {
    return param.rfind(key + "=", 0) == 0;
}

std::string percent_decoded(const std::string& r) {
    std::string decoded;
    for (size_t i = 0; i < r.size(); ++i) {
        unsigned byte = 0;
        if (r[i] == '%' && i + 2 < r.size() && std::sscanf(r.c_str() + i + 1, "%2x", &byte) == 1) {
            decoded += static_cast<char>(byte);
            i += 2;
        } else {
            decoded += r[i];
        }
    }
    return decoded;
}

// The passwords a connection string carries, as given and percent-decoded.
std::vector<std::string> passwords_in(const std::string& uri) {
    std::vector<std::string> raw;
    if (!is_uri(uri)) return raw;
    const UriParts p = split_uri(uri);
    if (p.at != std::string::npos) {
        const size_t colon = uri.find(':', p.authority);
        if (colon < p.at) raw.push_back(uri.substr(colon + 1, p.at - colon - 1));
    }
    for (const std::string& param : uri_parameters(uri, p))
        if (is_key(param, "password")) raw.push_back(param.substr(9));
    std::vector<std::string> all;
    for (const std::string& r : raw) {
        if (r.empty()) continue;
        all.push_back(r);
        if (const std::string decoded = percent_decoded(r); decoded != r) all.push_back(decoded);
    }
    return all;
}

}  // namespace

// libpq quotes the parts of a URI it cannot parse: its passwords are
// masked too.
std::string clean_reason(const std::string& text, const std::string& uri) {
    std::string line;
    bool space = false;
    for (const char c : text) {
        if (c == '\n' && !line.empty() && line.back() != ';') {
            line += ";";
            space = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            space = !line.empty();
        } else {
            if (space) line += ' ';
            line += c;
            space = false;
        }
    }
    if (!line.empty() && line.back() == ';') line.pop_back();
    for (const std::string& password : passwords_in(uri))
        for (size_t at = line.find(password); at != std::string::npos;
             at = line.find(password, at + 3))
            line.replace(at, password.size(), "***");
    return line;
}

std::string postgresql_server_name(const std::string& uri) {
    if (!is_uri(uri)) return "(a connection string that is not a postgresql:// URI)";
    const UriParts p = split_uri(uri);
    std::string name = uri.substr(0, p.query);
    if (p.at != std::string::npos) {
        const size_t colon = uri.find(':', p.authority);
        if (colon < p.at) name.erase(colon, p.at - colon);
    }
    std::string kept;
    for (const std::string& param : uri_parameters(uri, p))
        if (!is_key(param, "password")) kept += (kept.empty() ? "?" : "&") + param;
    return name + kept;
}

}  // namespace rec
