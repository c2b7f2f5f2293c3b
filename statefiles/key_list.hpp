#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nimbrel::statefiles {

// A summary's keys, looked up by a small hash of their length, first and last
// bytes: most keys of a state file land on a slot that none of them has, and
// cost no comparison. (bench/small_maps_bench: a quarter of the time of
// comparing each key with the list's, some 3.5 us of an /api/disks answer.)
template <std::size_t N>
class KeyList {
public:
    constexpr explicit KeyList(std::array<std::string_view, N> keys) : keys_(keys) {
        static_assert(N <= 16, "a slot holds a bit for each key");
        for (std::size_t k = 0; k < N; ++k) slots_[slot(keys[k])] |= static_cast<std::uint16_t>(1u << k);
    }

    // Where `key` stands in the list, or N.
    std::size_t index_of(std::string_view key) const {
        if (key.empty()) return N;
        for (unsigned mask = slots_[slot(key)]; mask != 0; mask &= mask - 1) {
            const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
            if (same_bytes(key, keys_[k])) return k;
        }
        return N;
    }

    const std::array<std::string_view, N>& keys() const { return keys_; }

private:
    static constexpr std::size_t kSlots = 128;
    std::array<std::string_view, N> keys_;
    std::array<std::uint16_t, kSlots> slots_{};

    static constexpr std::size_t slot(std::string_view key) {
        return (key.size() * 8 + static_cast<unsigned char>(key.front()) * 3 + static_cast<unsigned char>(key.back())) %
               kSlots;
    }

    // Keys are a few bytes long: a loop costs less than a call of memcmp.
    static bool same_bytes(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
};

}  // namespace nimbrel::statefiles
