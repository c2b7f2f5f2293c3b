#include "http/encoding.hpp"

#include "http/gzip.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nimbrel::http {

namespace {

// Bytes stored compressed, expanded once for the first client without gzip
// and held while the service runs: a few embedded files at most, and no copy
// per request after that.
std::string_view expanded(std::string_view compressed) {
    static std::mutex mutex;
    static std::map<const char*, std::unique_ptr<const std::string>> memo;
    std::lock_guard lock(mutex);
    auto& text = memo[compressed.data()];
    if (!text) text = std::make_unique<const std::string>(gunzip(compressed));
    return *text;
}

}  // namespace

Coding coding_of(std::string_view accept_encoding) {
    return accepts_gzip(accept_encoding) ? Coding::gzip : Coding::identity;
}

Answer encode(Answer answer, bool compresses, Coding coding) {
    const bool compressed = answer.content_encoding == "gzip";
    if (answer.status != 200 || (!compresses && !compressed)) return answer;
    answer.varies_with_encoding = true;
    if (coding == Coding::gzip && !compressed) {
        answer.body = gzip(answer.bytes());
        answer.static_body = {};
        answer.content_encoding = "gzip";
    } else if (coding == Coding::identity && compressed) {
        if (!answer.static_body.empty()) answer.static_body = expanded(answer.static_body);
        else answer.body = gunzip(answer.body);
        answer.content_encoding = {};
    }
    return answer;
}

}  // namespace nimbrel::http
