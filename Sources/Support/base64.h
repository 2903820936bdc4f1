// Standard Base64 (RFC 4648 section 4 alphabet, "=" padding, no line breaks).
#pragma once

#include <string>

std::string base64_encode(unsigned char const* bytes, unsigned int length);

// Decodes up to the first "=" or character outside the alphabet; what follows
// is ignored. Never fails.
std::string base64_decode(std::string const& text);
