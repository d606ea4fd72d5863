/*
 * Converts text between UTF-16 and UTF-8, one code point per turn of the loop, with nothing kept
 * between calls. Both directions first decode the input to a 32-bit code point and then encode
 * that in the other form. A malformed piece becomes U+FFFD and the loop goes on, so neither
 * function reports a failure, and damaged text does not come back unchanged from a round trip.
 */
#include "platform/text_conversion.h"

#include <cstdint>

namespace platform {

std::string toUtf8(const std::u16string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t code = text[i];
        // A high surrogate counts only with a low one right behind it. The test of i + 1 against
        // the size has to come before the reads of text[i + 1].
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i
            // then skips the low half, which would otherwise come out as a second character.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

std::u16string fromUtf8(const std::string &text)
{
    std::u16string out;
    const auto byteAt = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const auto isContinuation = [&](std::size_t i) { return i < text.size() && (byteAt(i) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < text.size();) {
        const std::uint8_t lead = byteAt(i);
        std::uint32_t code = 0xFFFD;
        // Holds for whatever no branch below accepts, such as a stray continuation byte or a lead
        // of C0, C1 or F5 and above: one byte is used up and one U+FFFD written, so the loop still
        // advances.
        std::size_t length = 1;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF && isContinuation(i + 1)) {
            code = ((lead & 0x1Fu) << 6) | (byteAt(i + 1) & 0x3Fu);
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF && isContinuation(i + 1) && isContinuation(i + 2)) {
            code = ((lead & 0x0Fu) << 12) | ((byteAt(i + 1) & 0x3Fu) << 6) | (byteAt(i + 2) & 0x3Fu);
            length = 3;
            // Refuses values that fit a shorter form, and encoded surrogates. E0 80 80 decodes to
            // 0 and gives a single U+FFFD, because length stays 3.
            if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))
                code = 0xFFFD;
        } else if (lead >= 0xF0 && lead <= 0xF4 && isContinuation(i + 1) && isContinuation(i + 2) && isContinuation(i + 3)) {
            code = ((lead & 0x07u) << 18) | ((byteAt(i + 1) & 0x3Fu) << 12) | ((byteAt(i + 2) & 0x3Fu) << 6)
                | (byteAt(i + 3) & 0x3Fu);
            length = 4;
            if (code < 0x10000 || code > 0x10FFFF)
                code = 0xFFFD;
        }
        // The way back for 0x1F600: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give D83D
        // and lower ten bits 0x200 give DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

} // namespace platform
