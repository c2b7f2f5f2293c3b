#include "http/gzip.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace nimbrel::http {

namespace {

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// A q value of zero: "0", "0.", "0.0" up to "0.000".
bool is_zero_weight(std::string_view q) {
    if (q.empty() || q[0] != '0') return false;
    if (q.size() == 1) return true;
    return q[1] == '.' && q.find_first_not_of('0', 2) == std::string_view::npos;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
    bool gzip = false, any = false, gzip_named = false;
    while (!accept_encoding.empty()) {
        auto comma = accept_encoding.find(',');
        std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);

        auto semicolon = item.find(';');
        std::string_view coding = trim(item.substr(0, semicolon));
        bool refused = false;
        for (std::string_view params = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
             !params.empty();) {
            auto next = params.find(';');
            std::string_view param = trim(params.substr(0, next));
            params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                refused = is_zero_weight(trim(param.substr(2)));
        }
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
            gzip_named = true;
            gzip = !refused;
        } else if (coding == "*") {
            any = !refused;
        }
    }
    return gzip_named ? gzip : any;
}

namespace {

// The header of every member: magic, deflate, no flags, no time, no extra flags, Unix.
constexpr std::string_view kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

// zlib's deflater, one per thread: a fresh one allocates and frees its few
// hundred KiB of state for every answer, which cost more than the compression.
class Deflater {
public:
    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() {
        if (level_ >= 0) deflateEnd(&z_);
    }

    // Appends the raw deflate blocks of `text` to `out`, compressed afresh
    // (nothing refers to what came before): the final block if `last`, else
    // blocks that end on a byte boundary, which what follows may continue.
    void append(std::string& out, std::string_view text, int level, bool last) {
        if (text.empty() && !last) return;  // no blocks at all
        reset(level);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z_.avail_in = static_cast<uInt>(text.size());
        const std::size_t start = out.size();
        // The bound holds for one flush; the margin is the flush's empty block.
        std::size_t room = deflateBound(&z_, text.size()) + 16;
        for (;;) {
            const std::size_t at = out.size();
            out.resize(at + room);
            z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
            z_.avail_out = static_cast<uInt>(room);
            const int rc = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
            out.resize(out.size() - z_.avail_out);
            if (last ? rc == Z_STREAM_END : rc == Z_OK && z_.avail_out != 0) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("gzip: deflate failed");
            room = out.size() - start + 64;  // out of room: more, and on
        }
    }

private:
    void reset(int level) {
        if (level_ < 0) {
            if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::runtime_error("gzip: no memory for the deflater");
            level_ = level;
            return;
        }
        deflateReset(&z_);
        if (level != level_ && deflateParams(&z_, level, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("gzip: deflateParams failed");
        level_ = level;
    }

    z_stream z_{};
    int level_ = -1;
};

thread_local Deflater deflater;

unsigned long crc_of(std::string_view text) {
    return crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
}

// Trailer: CRC-32, then the content's length modulo 2^32, little-endian.
void append_trailer(std::string& out, unsigned long crc, std::size_t size) {
    for (std::uint32_t word : {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(size)})
        for (int i = 0; i < 4; ++i) out += static_cast<char>(word >> (8 * i) & 0xFF);
}

std::uint32_t little_endian_word(std::string_view bytes) {
    std::uint32_t word = 0;
    for (int i = 3; i >= 0; --i) word = word << 8 | static_cast<unsigned char>(bytes[i]);
    return word;
}

// A whole text is compressed by libdeflate: two to three times as fast as
// zlib at the same size, or smaller at the same time. zlib stays for what
// libdeflate does not do: blocks that end on a byte, which parts are made of.
class WholeCompressor {
public:
    explicit WholeCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {
        if (!compressor_) throw std::runtime_error("gzip: no memory for the compressor");
    }
    WholeCompressor(const WholeCompressor&) = delete;
    WholeCompressor& operator=(const WholeCompressor&) = delete;
    ~WholeCompressor() { libdeflate_free_compressor(compressor_); }

    void append(std::string& out, std::string_view text) {
        const std::size_t at = out.size();
        const std::size_t bound = libdeflate_deflate_compress_bound(compressor_, text.size());
        out.resize(at + bound);
        const std::size_t size = libdeflate_deflate_compress(compressor_, text.data(), text.size(), out.data() + at, bound);
        if (size == 0) throw std::runtime_error("gzip: deflate failed");
        out.resize(at + size);
    }

private:
    libdeflate_compressor* compressor_;
};

// The one level that answers made for one client take is held per thread (200
// KiB); a stronger one (652 KiB for levels 2 to 9, 8.6 MiB past them) is made
// for its text and let go, a remembered answer being made once a minute at most.
constexpr int kHeldLevel = 1;
constexpr int kMostLevel = 12;
thread_local std::unique_ptr<WholeCompressor> held_compressor;

}  // namespace

std::string gunzip(std::string_view compressed) {
    constexpr std::size_t kTrailer = 8;
    if (compressed.size() < kHeader.size() + kTrailer || static_cast<unsigned char>(compressed[0]) != 0x1f ||
        static_cast<unsigned char>(compressed[1]) != 0x8b || compressed[2] != 8 || compressed[3] != 0)
        throw std::runtime_error("not a plain gzip member");
    const std::uint32_t crc = little_endian_word(compressed.substr(compressed.size() - kTrailer));
    const std::uint32_t size = little_endian_word(compressed.substr(compressed.size() - 4));

    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("gunzip: no memory for the inflater");
    const std::string_view deflated = compressed.substr(kHeader.size(), compressed.size() - kHeader.size() - kTrailer);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    z.avail_in = static_cast<uInt>(deflated.size());
    std::string out;
    int rc = Z_OK;
    while (rc == Z_OK) {
        const std::size_t done = out.size();
        out.resize(done + 64 * 1024);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
        z.avail_out = static_cast<uInt>(out.size() - done);
        rc = inflate(&z, Z_NO_FLUSH);
        out.resize(out.size() - z.avail_out);
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // input used up before its end
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || z.avail_in != 0 || static_cast<std::uint32_t>(out.size()) != size ||
        static_cast<std::uint32_t>(crc_of(out)) != crc)
        throw std::runtime_error("damaged gzip member");
    return out;
}

std::string gzip(std::string_view content, int level) {
    if (level < 1 || level > kMostLevel) throw std::invalid_argument("gzip: a level from 1 to 12");
    std::string out(kHeader);
    if (level == kHeldLevel) {
        if (!held_compressor) held_compressor = std::make_unique<WholeCompressor>(level);
        held_compressor->append(out, content);
    } else {
        WholeCompressor(level).append(out, content);
    }
    append_trailer(out, libdeflate_crc32(0, content.data(), content.size()), content.size());
    return out;
}

std::string PartedGzip::compress(std::span<const TextPart> text_parts) {
    std::vector<std::shared_ptr<const Part>> parts;
    {
        std::lock_guard lock(mutex_);
        parts = parts_;
    }
    parts.resize(text_parts.size());
    std::size_t size = 0, deflated_size = 0;
    unsigned long crc = crc32(0, nullptr, 0);
    bool changed = false;
    for (std::size_t i = 0; i < text_parts.size(); ++i) {
        const TextPart& part = text_parts[i];
        const bool last = i + 1 == text_parts.size();
        auto& held = parts[i];
        // Compared outside the lock: the held parts are never changed, only replaced.
        const bool same_string = held && part.shared && held->text == part.shared;
        if (!held || held->last != last || (!same_string && *held->text != part.text)) {
            auto deflated = std::make_shared<std::string>();
            deflater.append(*deflated, part.text, level_, last);
            auto text = part.shared ? part.shared : std::make_shared<const std::string>(part.text);
            held = std::make_shared<const Part>(Part{std::move(text), std::move(deflated), crc_of(part.text), last});
            changed = true;
        } else if (part.shared && !same_string) {
            // The same bytes in another string (made again): held as that one, known by it next time.
            held = std::make_shared<const Part>(Part{part.shared, held->deflated, held->crc, last});
            changed = true;
        }
        size += part.text.size();
        deflated_size += held->deflated->size();
        crc = crc32_combine(crc, held->crc, static_cast<z_off_t>(part.text.size()));
    }
    std::string out;
    out.reserve(kHeader.size() + deflated_size + 8);
    out += kHeader;
    for (const auto& part : parts) out += *part->deflated;
    append_trailer(out, crc, size);
    if (changed) {
        std::lock_guard lock(mutex_);
        parts_ = std::move(parts);
    }
    return out;
}

}  // namespace nimbrel::http
