/*
 * Decodes Basic credentials and checks them against bcrypt hashes, with a memory of recent
 * verdicts in front. A caller asks `recall` first and runs `verify` for a pair without a verdict;
 * `verify` stores what it finds under the pair's digest, where the next `recall` sees it. The user
 * table is fixed by the constructor and read without a lock, while the mutex guards the two
 * memories, each a look-up table with a queue giving the order of forgetting.
 */
#include "http/basic_auth.hpp"

#include "http/settings.hpp"

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <regex>

namespace nimbrel::http {

namespace {

// "$2y$10$" and 53 characters of salt and hash: what htpasswd -B and the
// usual libraries write; libxcrypt checks all three forms.
bool is_bcrypt_hash(const std::string& hash) {
    // Two cost digits from 04 to 31, at a fixed place, are what `bcrypt_cost` relies on.
    static const std::regex form(R"(\$2[aby]\$(0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53})");
    return std::regex_match(hash, form);
}

int bcrypt_cost(const std::string& hash) {
    // For "$2y$10$..." the two characters from index 4 are "10". The hash must have passed
    // `is_bcrypt_hash`, or substr and stoi may throw.
    return std::stoi(hash.substr(4, 2));
}

// crypt(3) of `password` with the salt and cost of `setting`, or "" on failure.
std::string crypt_of(const std::string& password, const std::string& setting) {
    // On the heap because crypt_data takes tens of kilobytes, and one per call so that checks on
    // several threads share no state.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
    return out && out[0] != '*' ? std::string(out) : std::string();
}

std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes");
    return bytes;
}

// Compares in a time that depends on the lengths only.
bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char differs = 0;
    // Differences gather in one byte with no early exit, so the time does not show where the first
    // wrong character stands.
    for (std::size_t i = 0; i < a.size(); ++i) differs |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differs == 0;
}

}  // namespace

std::optional<Credentials> parse_basic_authorization(std::string_view header) {
    constexpr std::string_view scheme = "basic ";
    if (header.size() <= scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return std::nullopt;
    std::string_view encoded = header.substr(scheme.size());
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
    // Base64 comes in groups of four, so a value without its padding is refused; the upper limit
    // bounds what a client can make us decode.
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return std::nullopt;
    std::string decoded(encoded.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(n);
    // "dTpwdw==" decodes to a count of 6; its two "=" bring that down to 4, the length of "u:pw".
    // Without this the password would end in zero bytes and never match.
    for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && size > 0; --i) --size;
    decoded.resize(size);
    // The first colon divides, so a password may contain colons and a user name cannot: "a:b:c" is
    // user "a" with password "b:c".
    auto colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return Credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

BasicAuth::BasicAuth(const std::vector<std::pair<std::string, std::string>>& users,
                     std::chrono::milliseconds failure_memory)
    : salt_(random_bytes(16)), failure_memory_(failure_memory) {
    // The lowest cost bcrypt takes, kept when no users are configured.
    int cost = 4;
    for (const auto& [user, hash] : users) {
        if (!is_bcrypt_hash(hash))
            throw SettingError(SettingError::Setting::user,
                               "not a bcrypt hash (\"$2y$\", \"$2b$\" or \"$2a$\", e.g. from htpasswd -nBC 10 " +
                                   user + ")",
                               user);
        cost = std::max(cost, bcrypt_cost(hash));
        // A user listed twice keeps the first hash, as emplace does not overwrite.
        hashes_.emplace(user, hash);
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, libxcrypt draws the salt from the system itself.
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting))
        throw std::runtime_error("crypt_gensalt failed");
    dummy_setting_ = setting;
}

std::string BasicAuth::digest(const Credentials& credentials) const {
    // The zero byte keeps user "ab" with password "c" apart from user "a" with password "bc".
    std::string input = salt_ + credentials.user + '\0' + credentials.password;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(input.data(), input.size(), out, &size, EVP_sha256(), nullptr);
    return {reinterpret_cast<const char*>(out), size};
}

std::optional<bool> BasicAuth::recall(const Credentials& credentials) const {
    auto key = digest(credentials);
    // Taken after the digest is made, so that hashing holds up no other thread.
    std::lock_guard lock(mutex_);
    if (hashes_.contains(credentials.user) && remembered_.contains(key)) return true;
    // An expired failure stays in the map but reads as unknown, which sends the pair to a new
    // bcrypt.
    if (auto failed = failures_.find(key); failed != failures_.end() && Clock::now() < failed->second) return false;
    return std::nullopt;
}

bool BasicAuth::verify(const Credentials& credentials) {
    // crypt(3) would end the password at a zero byte.
    if (credentials.password.find('\0') != std::string::npos) return false;
    auto found = hashes_.find(credentials.user);
    // Made at the first unknown user, in the checks' lane: a configuration read
    // again on an I/O thread costs no bcrypt there.
    if (found == hashes_.end())
        std::call_once(dummy_made_, [this] { dummy_hash_ = crypt_of(random_bytes(12), dummy_setting_); });
    const std::string& hash = found == hashes_.end() ? dummy_hash_ : found->second;
    // The bcrypt stands left of && so that it runs for an unknown user too; the other way round it
    // would be skipped and the answer would come early. The test on the right also refuses an
    // unknown user when crypt failed and both texts are empty.
    const bool right = same_text(crypt_of(credentials.password, hash), hash) && found != hashes_.end();
    auto key = digest(credentials);
    // Locked only now: holding the mutex during the bcrypt would stall every `recall` meanwhile.
    std::lock_guard lock(mutex_);
    if (!right) {
        auto [failed, added] = failures_.insert_or_assign(key, Clock::now() + failure_memory_);
        // A repeated failure gets a new deadline but keeps its place in the queue. Queuing it
        // twice would let the older entry erase a digest that the newer one still stands for. The
        // 257th distinct failure pushes out the first.
        if (added) {
            failures_order_.push_back(std::move(key));
            if (failures_order_.size() > kRememberedFailures) {
                failures_.erase(failures_order_.front());
                failures_order_.pop_front();
            }
        }
        return false;
    }
    // Queued only when new, so set and queue hold the same digests; the 101st pair drops the
    // oldest, which then costs one bcrypt again.
    if (remembered_.insert(key).second) {
        remembered_order_.push_back(std::move(key));
        if (remembered_order_.size() > kRememberedPairs) {
            remembered_.erase(remembered_order_.front());
            remembered_order_.pop_front();
        }
    }
    return true;
}

}  // namespace nimbrel::http
