// The Base64 codec on any text and any bytes: decoding never fails and reads
// only up to the first character outside the alphabet; encoding gives padded
// text of the standard alphabet that decodes to the same bytes.
#include "Support/base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void Broken(const char* inWhat) {
    std::fprintf(stderr, "base64 invariant broken: %s\n", inWhat);
    std::abort();
}

std::string Encode(const std::string& inBytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(inBytes.data()),
                         static_cast<unsigned int>(inBytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The input as text.
    const std::string decoded = base64_decode(input);
    const size_t prefix = input.find_first_not_of(kAlphabet);
    const std::string readable = input.substr(0, prefix);
    if (base64_decode(readable) != decoded) Broken("decoding reads past the first character outside the alphabet");
    const size_t groups = readable.size() / 4;
    const size_t rest = readable.size() % 4;
    if (decoded.size() != groups * 3 + (rest > 0 ? rest - 1 : 0)) Broken("decoded length");
    const std::string whole = readable.substr(0, groups * 4);
    if (Encode(base64_decode(whole)) != whole) Broken("whole groups do not encode back to the same text");

    // The input as bytes.
    const std::string encoded = Encode(input);
    if (encoded.size() != (size + 2) / 3 * 4) Broken("encoded length");
    const size_t padding = encoded.find('=');
    const size_t expectedPadding = size % 3 == 0 ? 0 : 3 - size % 3;
    if (encoded.find_first_not_of(kAlphabet) != (expectedPadding == 0 ? std::string::npos : encoded.size() - expectedPadding) ||
        (expectedPadding > 0 && (padding != encoded.size() - expectedPadding ||
                                 encoded.find_first_not_of('=', padding) != std::string::npos)))
        Broken("encoded text is not the alphabet followed by its padding");
    if (base64_decode(encoded) != input) Broken("bytes do not survive the round trip");
    return 0;
}
