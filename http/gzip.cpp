#include "http/gzip.hpp"

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>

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

std::string gunzip(std::string_view compressed) {
    // Header: magic 1f 8b, method 8 (deflate), no flags, then mtime, xfl, os.
    // Trailer: CRC-32, then the content's length modulo 2^32, little-endian.
    constexpr std::size_t kHeader = 10, kTrailer = 8;
    if (compressed.size() < kHeader + kTrailer || static_cast<unsigned char>(compressed[0]) != 0x1f ||
        static_cast<unsigned char>(compressed[1]) != 0x8b || compressed[2] != 8 || compressed[3] != 0)
        throw std::runtime_error("not a plain gzip member");
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i)
        size = size << 8 | static_cast<unsigned char>(compressed[compressed.size() - kTrailer + 4 + i]);

    namespace zlib = boost::beast::zlib;
    zlib::inflate_stream inflater;
    inflater.reset(15);
    zlib::z_params z;
    z.next_in = compressed.data() + kHeader;
    z.avail_in = compressed.size() - kHeader - kTrailer;
    std::string out;
    boost::beast::error_code ec;
    while (!ec) {
        const std::size_t done = out.size();
        out.resize(done + 64 * 1024);
        z.next_out = out.data() + done;
        z.avail_out = out.size() - done;
        inflater.write(z, zlib::Flush::sync, ec);
        out.resize(out.size() - z.avail_out);
        if (!ec && z.avail_out != 0 && z.avail_in == 0) break;  // input used up before its end
    }
    if (ec != zlib::error::end_of_stream || static_cast<std::uint32_t>(out.size()) != size)
        throw std::runtime_error("damaged gzip member");
    return out;
}

std::string gzip(std::string_view content, int level) {
    namespace zlib = boost::beast::zlib;
    // Kept per thread: a fresh deflater maps, zeroes and unmaps its few hundred KiB of
    // state for every answer, which cost four times the compression itself.
    thread_local zlib::deflate_stream deflater;
    deflater.reset(level, 15, 8, zlib::Strategy::normal);
    // Header: magic, deflate, no flags, no time, no extra flags, Unix.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    const std::size_t header = out.size();
    out.resize(header + deflater.upper_bound(content.size()));
    zlib::z_params z;
    z.next_in = content.data();
    z.avail_in = content.size();
    z.next_out = out.data() + header;
    z.avail_out = out.size() - header;
    boost::beast::error_code ec;
    deflater.write(z, zlib::Flush::finish, ec);
    if (ec != zlib::error::end_of_stream) throw std::runtime_error("gzip: " + ec.message());
    out.resize(out.size() - z.avail_out);
    boost::crc_32_type crc;
    crc.process_bytes(content.data(), content.size());
    for (std::uint32_t word : {static_cast<std::uint32_t>(crc.checksum()), static_cast<std::uint32_t>(content.size())})
        for (int i = 0; i < 4; ++i) out += static_cast<char>(word >> (8 * i) & 0xFF);
    return out;
}

}  // namespace nimbrel::http
