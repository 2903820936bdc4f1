// Reaching the host from a tablet: the addresses other devices can open,
// and the tokened address as a QR code to point a tablet's camera at, drawn
// for the terminal and for the page.
#pragma once

#include <string>
#include <vector>

// The addresses pages reach a host listening on `inListenAddress` at:
// every address of this machine's network interfaces when it listens on all
// of them (0.0.0.0 or ::), IPv4 first, else that address alone.
std::vector<std::string> ReachableAddresses(const std::string& inListenAddress);

// A QR code of `inText`, rows of true for dark modules, without the quiet
// zone; empty when the text does not fit.
std::vector<std::vector<bool>> QrModules(const std::string& inText);
// For a terminal: two rows of modules per line in half blocks, with a quiet zone.
std::string QrForTerminal(const std::string& inText);
// For the page: an SVG image, dark on light, with a quiet zone.
std::string QrSvg(const std::string& inText);
