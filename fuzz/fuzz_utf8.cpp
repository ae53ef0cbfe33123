// is_valid_utf8 on any bytes, against a decoder written differently: each
// sequence is decoded to its code point, which must need exactly that many
// bytes, lie outside the surrogates and not exceed U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.hpp"
#include "check.hpp"

namespace {

bool decodes(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[length]) return false;               // overlong
        if (point >= 0xD800 && point <= 0xDFFF) return false;  // surrogate
        if (point > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = vesk::fuzz::as_text(data, size);
    vesk::fuzz::require(vesk::is_valid_utf8(text) == decodes(text),
                        "is_valid_utf8 agrees with decoding");
    // The ASCII words skipped first must not hide what follows them.
    if (size > 0) {
        const std::string shifted = std::string(8 + size % 8, 'a') + std::string(text);
        vesk::fuzz::require(vesk::is_valid_utf8(shifted) == decodes(text),
                            "an ASCII prefix changes nothing");
    }
    return 0;
}
