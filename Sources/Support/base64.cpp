/*
 * Converts bytes to Base64 text and back. Encoding maps each 3 bytes to 4 characters of the table
 * and pads a last 1 or 2 bytes with "==" or "=". Decoding packs 6-bit values from the same table,
 * stops at the first character outside it, and emits the whole bytes of a trailing partial group.
 */
#include "base64.h"

namespace {

const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_base64(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

}  // namespace

std::string base64_encode(unsigned char const* bytes, unsigned int length) {
    std::string out;
    // Exact output size: a length of 5 gives (7 / 3) * 4 = 8 characters.
    out.reserve(((length + 2) / 3) * 4);
    unsigned int i = 0;
    for (; i + 3 <= length; i += 3) {
        // Bytes 0x4D 0x61 0x6E give the group 0x4D616E. Its 6-bit fields are 19, 22, 5 and 46,
        // which give "TWFu".
        const unsigned int group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += base64_chars[(group >> 18) & 0x3F];
        out += base64_chars[(group >> 12) & 0x3F];
        out += base64_chars[(group >> 6) & 0x3F];
        out += base64_chars[group & 0x3F];
    }
    const unsigned int rest = length - i;
    if (rest == 1) {
        // One leftover byte fills 8 of 12 bits, so two characters are written and then "==".
        const unsigned int group = bytes[i] << 16;
        out += base64_chars[(group >> 18) & 0x3F];
        out += base64_chars[(group >> 12) & 0x3F];
        out += "==";
    } else if (rest == 2) {
        const unsigned int group = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += base64_chars[(group >> 18) & 0x3F];
        out += base64_chars[(group >> 12) & 0x3F];
        out += base64_chars[(group >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

std::string base64_decode(std::string const& text) {
    std::string out;
    unsigned int group = 0;
    int count = 0;
    for (unsigned char c : text) {
        // "=", whitespace and a line break all end decoding. A trailing single character adds no
        // byte.
        if (!is_base64(c)) break;
        // The lookup always succeeds, as the check above admits only table characters.
        group = (group << 6) | static_cast<unsigned int>(base64_chars.find(static_cast<char>(c)));
        if (++count == 4) {
            out += static_cast<char>((group >> 16) & 0xFF);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // A trailing group of k characters carries k - 1 whole bytes.
    if (count == 2) {
        // Two characters hold 12 bits: the top 8 are the byte and the low 4 are padding. Three
        // characters hold 18 bits: bytes at shifts 10 and 2.
        out += static_cast<char>((group >> 4) & 0xFF);
    } else if (count == 3) {
        out += static_cast<char>((group >> 10) & 0xFF);
        out += static_cast<char>((group >> 2) & 0xFF);
    }
    return out;
}
