/*
 * Works out the addresses at which other devices can reach the host, and draws text as a QR code.
 * ReachableAddresses walks the network interfaces only when the listen address is a wildcard.
 * QrModules encodes with libqrencode into rows of dark flags, and QrForTerminal and QrSvg render
 * those rows with the same quiet zone of kQuietZone modules.
 */
#include "Tablet.h"

#include <qrencode.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>
#include <sstream>

namespace {

// Width of the light border on each side, counted in modules.
constexpr int kQuietZone = 2;

bool ListensEverywhere(const std::string& inAddress) { return inAddress == "0.0.0.0" || inAddress == "::"; }

}  // namespace

std::vector<std::string> ReachableAddresses(const std::string& inListenAddress) {
    // A specific listen address is returned as given, without being checked against the
    // interfaces.
    if (!ListensEverywhere(inListenAddress)) return {inListenAddress};
    std::vector<std::string> v4, v6;
    ifaddrs* interfaces = nullptr;
    // If the interface list cannot be read, the result is empty rather than the wildcard.
    if (getifaddrs(&interfaces) != 0) return {};
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        // Interfaces with no address, interfaces that are down, and loopback interfaces are
        // skipped.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
            v4.push_back(text);
        } else if (entry->ifa_addr->sa_family == AF_INET6 && inListenAddress == "::") {
            const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            // A link-local address needs its interface named: no use in a browser's address bar.
            if (IN6_IS_ADDR_LINKLOCAL(&address)) continue;
            inet_ntop(AF_INET6, &address, text, sizeof(text));
            // Brackets let the address be followed by a port in a URL.
            v6.push_back(std::string("[") + text + "]");
        }
    }
    freeifaddrs(interfaces);
    // All IPv4 addresses come first, then IPv6, each group in interface order.
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

std::vector<std::vector<bool>> QrModules(const std::string& inText) {
    // Version 0 lets the library pick the smallest symbol that fits, at error correction level M.
    // The unique_ptr frees the code on every return path; a null result means encoding failed.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(inText.c_str(), 0, QR_ECLEVEL_M),
                                                      QRcode_free);
    std::vector<std::vector<bool>> rows;
    if (!code) return rows;
    const int width = code->width;
    for (int y = 0; y < width; ++y) {
        std::vector<bool> row;
        // Only the lowest bit of each byte marks a dark module; the library's other bits are
        // ignored.
        for (int x = 0; x < width; ++x) row.push_back((code->data[y * width + x] & 1) != 0);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string QrForTerminal(const std::string& inText) {
    const auto modules = QrModules(inText);
    if (modules.empty()) return "";
    const int width = static_cast<int>(modules.size());
    // Positions outside the grid count as light. This draws the quiet zone and fills the missing
    // half of the last text line.
    const auto dark = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < width && y < width && modules[static_cast<size_t>(y)][static_cast<size_t>(x)];
    };
    // Light modules are drawn (full block) and dark ones left blank, so the
    // code reads on a dark terminal; the quiet zone is light too.
    std::string out;
    // Each text line covers two module rows. For example, a 21-module code spans y from -2 to 22,
    // which is 25 rows, so it takes 13 lines; the last line pairs row 22 with an outside row that
    // is drawn light.
    for (int y = -kQuietZone; y < width + kQuietZone; y += 2) {
        for (int x = -kQuietZone; x < width + kQuietZone; ++x) {
            const bool top = !dark(x, y), bottom = !dark(x, y + 1);
            // Both light gives a full block, only the top light gives an upper half block, only
            // the bottom light gives a lower half block, and both dark gives a space.
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += '\n';
    }
    return out;
}

std::string QrSvg(const std::string& inText) {
    const auto modules = QrModules(inText);
    // If encoding fails, this still gives a plain white square four units wide.
    const int size = static_cast<int>(modules.size()) + 2 * kQuietZone;
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " << size << ' ' << size
        << "\" shape-rendering=\"crispEdges\"><rect width=\"" << size << "\" height=\"" << size
        << "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    for (size_t y = 0; y < modules.size(); ++y)
        for (size_t x = 0; x < modules[y].size(); ++x)
            if (modules[y][x]) svg << 'M' << x + kQuietZone << ',' << y + kQuietZone << "h1v1h-1z";
    svg << "\"/></svg>";
    return svg.str();
}
