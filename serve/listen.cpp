// Where the server listens, and whether that is this machine alone.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "server.h"

namespace serve {

namespace {

// An address of each family as written.
bool ipv4(const std::string& host, in_addr& a) { return inet_pton(AF_INET, host.c_str(), &a) == 1; }

bool ipv6(const std::string& host, in6_addr& a) {
    return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// A host name as a resolver takes it: letters, digits, dots and hyphens.
bool host_name(const std::string& host) {
    return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
}

}  // namespace

bool read_listen(const std::string& text, Listen& listen, std::string& why) {
    // Filled in before the checks, so each early return below already carries its reason; on
    // success the text stays behind and means nothing.
    why = "--listen takes ADDR:PORT (127.0.0.1:8080, [::1]:8080, 0.0.0.0:8080 for every "
          "address of this machine), not '" +
          text.substr(0, 64) + "'";
    // The last colon, since an IPv6 address has its own: "[::1]:8080" splits at 5 into "[::1]" and
    // "8080". A colon at 0 is refused, so host.front() below has a character to read.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    in6_addr a6{};
    in_addr a4{};
    if (host.front() == '[') {
        if (host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
        if (!ipv6(host, a6)) return false;
    } else if (!ipv4(host, a4) && !host_name(host)) {
        return false;
    }
    // Five digits at most keep std::stoi from overflowing; 99999 gets past this and is refused by
    // the range check. Port 0 passes.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int number = std::stoi(port);
    if (number > 65535) return false;
    listen = {host, number};
    return true;
}

bool loopback_host(const std::string& host) {
    in_addr a4{};
    in6_addr a6{};
    if (ipv4(host, a4)) return (ntohl(a4.s_addr) >> 24) == 127;
    if (ipv6(host, a6)) return IN6_IS_ADDR_LOOPBACK(&a6);
    std::string lower = host;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Nothing is resolved: another name for this machine counts as beyond it.
    return lower == "localhost" || lower == "localhost.";
}

std::string page_address(const Listen& listen, int port) {
    in6_addr a6{};
    // read_listen keeps an IPv6 host without its brackets; a URL needs them to tell address from
    // port.
    const bool bracket = ipv6(listen.host, a6);
    return "http://" + (bracket ? "[" + listen.host + "]" : listen.host) + ":" +
           std::to_string(port) + "/";
}

}  // namespace serve
