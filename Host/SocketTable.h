// The system's table of TCP sockets (/proc/net/tcp and /proc/net/tcp6), read
// to find which socket is the other end of one of our connections. TCP
// sockets carry no peer credentials, and all of 127/8 is loopback: only the
// whole four-tuple (both addresses, both ports) names one connection.
//
// The parsing is pure, so tests feed it literal rows.
#pragma once

#include <asio/ip/tcp.hpp>

#include <istream>
#include <optional>
#include <string>

struct SocketRow {
    asio::ip::tcp::endpoint local;
    asio::ip::tcp::endpoint remote;
    unsigned long inode = 0;
};

// One data row of either table; nothing for the heading or a damaged row.
// IPv4-mapped IPv6 addresses come back as IPv4 ones, so that a row of
// tcp6 compares equal to the IPv4 endpoint of the same connection.
std::optional<SocketRow> ParseSocketRow(const std::string& inRow);

// The inode of the socket whose own end is `inLocal` and other end is
// `inRemote`, in a table read from `inTable` (heading first); 0 if none.
unsigned long FindSocketInode(std::istream& inTable, const asio::ip::tcp::endpoint& inLocal,
                              const asio::ip::tcp::endpoint& inRemote);

// The same, in the system's tables of both families.
unsigned long SystemSocketInode(const asio::ip::tcp::endpoint& inLocal, const asio::ip::tcp::endpoint& inRemote);
