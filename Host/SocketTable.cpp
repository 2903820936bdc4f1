/*
 * Finds the inode of a TCP connection's socket by its four-tuple. ParseSocketRow reads the slot,
 * both endpoints and the tenth field (the inode) of one row. ParseEndpoint splits
 * "hexaddress:hexport", and ParseAddress turns the kernel's word-wise hex into bytes. Plain puts
 * the caller's endpoints into the same form the rows take. SystemSocketInode searches the IPv4
 * table, then the IPv6 one.
 */
#include "SocketTable.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// An address as the kernel prints it: each 32-bit word of the address in
// network order, printed as a number in the machine's own order.
std::optional<asio::ip::address> ParseAddress(const std::string& inHex) {
    // Eight hex digits for IPv4, 32 for IPv6; any other length is refused.
    if (inHex.size() != 8 && inHex.size() != 32) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    for (size_t word = 0; word * 8 < inHex.size(); ++word) {
        uint32_t value = 0;
        for (size_t i = word * 8; i < word * 8 + 8; ++i) {
            const char c = inHex[i];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                            : c >= 'a' && c <= 'f'   ? c - 'a' + 10
                                                                                     : -1;
            if (digit < 0) return std::nullopt;
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        // Copying the native integer back reverses the kernel's printing. On a little-endian
        // machine "0100007F" gives value 0x0100007F, stored as the bytes 7F 00 00 01, which is
        // 127.0.0.1.
        std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    if (inHex.size() == 8) return asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    const asio::ip::address_v6 v6(bytes);
    // Converted to IPv4 so a tcp6 row of an IPv4 connection equals the IPv4 endpoint.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return v6;
}

std::optional<asio::ip::tcp::endpoint> ParseEndpoint(const std::string& inText) {
    const size_t colon = inText.find(':');
    // The hex address holds no colon, so the first colon is the separator, and exactly four port
    // digits must follow it.
    if (colon == std::string::npos || colon + 5 != inText.size()) return std::nullopt;
    const std::optional<asio::ip::address> address = ParseAddress(inText.substr(0, colon));
    if (!address) return std::nullopt;
    char* end = nullptr;
    const std::string portText = inText.substr(colon + 1);
    // Read in base 16, so "0050" gives port 80. The end check rejects any character that is not a
    // hex digit.
    const unsigned long port = std::strtoul(portText.c_str(), &end, 16);
    if (end != portText.c_str() + portText.size()) return std::nullopt;
    return asio::ip::tcp::endpoint(*address, static_cast<unsigned short>(port));
}

// The form rows are compared in: IPv4 for an IPv4-mapped address.
asio::ip::tcp::endpoint Plain(const asio::ip::tcp::endpoint& inEndpoint) {
    const asio::ip::address address = inEndpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), inEndpoint.port()};
    return inEndpoint;
}

}  // namespace

std::optional<SocketRow> ParseSocketRow(const std::string& inRow) {
    std::istringstream fields(inRow);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // Ten fields are read; queues and timer each take one "a:b" field. The heading fails here: its
    // slot "sl" lacks the trailing colon, and its tenth word is not a number.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (fields.fail() || slot.empty() || slot.back() != ':') return std::nullopt;
    const std::optional<asio::ip::tcp::endpoint> own = ParseEndpoint(local);
    const std::optional<asio::ip::tcp::endpoint> other = ParseEndpoint(remote);
    if (!own || !other) return std::nullopt;
    return SocketRow{*own, *other, inode};
}

unsigned long FindSocketInode(std::istream& inTable, const asio::ip::tcp::endpoint& inLocal,
                              const asio::ip::tcp::endpoint& inRemote) {
    const asio::ip::tcp::endpoint local = Plain(inLocal);
    const asio::ip::tcp::endpoint remote = Plain(inRemote);
    std::string line;
    std::getline(inTable, line);  // the heading
    while (std::getline(inTable, line)) {
        const std::optional<SocketRow> row = ParseSocketRow(line);
        // A row with inode 0 is passed over, because 0 is also this function's "not found".
        if (row && row->inode != 0 && row->local == local && row->remote == remote) return row->inode;
    }
    return 0;
}

unsigned long SystemSocketInode(const asio::ip::tcp::endpoint& inLocal, const asio::ip::tcp::endpoint& inRemote) {
    // A table that cannot be opened yields no lines and so contributes 0.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        if (const unsigned long inode = FindSocketInode(file, inLocal, inRemote)) return inode;
    }
    return 0;
}
