#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::http {

// Whether an Accept-Encoding value takes gzip ("gzip" or "*" without q=0).
bool accepts_gzip(std::string_view accept_encoding);

// The content of a gzip member as gzip -n writes it (no name, no extra fields).
std::string gunzip(std::string_view compressed);

// A gzip member of `content` (no name, no time), compressed at `level` (1 to 12).
std::string gzip(std::string_view content, int level = 1);

// One part of a text to compress. `shared` is the same text when it is a
// string shared from one text to the next (a source's families unchanged
// since the last scrape): a part held from that same string is known to be
// unchanged without its bytes being compared.
struct TextPart {
    std::string_view text;
    std::shared_ptr<const std::string> shared = {};
};

// Gzip members of texts that come again and again made of the same parts, most
// of them unchanged from one text to the next (a scrape's sources). Each part
// is compressed on its own, into deflate blocks that end on a byte, so that a
// part's compressed form is the same wherever it stands; it is held, with its
// CRC, and used again while that part's text is the same. Called from any thread.
class PartedGzip {
public:
    explicit PartedGzip(int level = 1) : level_(level) {}

    // A gzip member of the parts' texts, one after the other; the same bytes
    // as ungzipped text, whatever was held.
    std::string compress(std::span<const TextPart> parts);

private:
    struct Part {
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const std::string> deflated;
        unsigned long crc;
        bool last;  // ends in the final block
    };
    const int level_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<const Part>> parts_;  // by position
};

}  // namespace nimbrel::http
