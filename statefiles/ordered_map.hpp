#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::statefiles {

// A map that iterates in the order its keys first occurred. Assigning a key
// that is already there replaces the value in the key's first place.
// Small maps (a section's entries) are searched in order; larger ones (a file's
// sections) get a hash index, so that a file of many sections or keys is still
// read in linear time (bench/small_maps_bench: 14k sections take 1 ms, 250 ms
// searched in order; at the 30 disks of a real array both are the same).
// `Key` is std::string for maps that own their text, or std::string_view for
// maps of views into a text that outlives them (a state file's scan).
template <typename Value, typename Key = std::string>
struct OrderedMap {
    std::vector<std::pair<Key, Value>> entries;

    void assign(std::string_view key, Value value) {
        if (std::size_t i = position(key); i != npos) {
            entries[i].second = std::move(value);
            return;
        }
        entries.emplace_back(Key(key), std::move(value));
        if (!slots_.empty()) {
            if (entries.size() * 2 > slots_.size()) rebuild_index(slots_.size() * 2);
            else add_to_index(entries.size() - 1);
        } else if (entries.size() > kLinearSearchLimit) {
            rebuild_index(4 * kLinearSearchLimit);
        }
    }

    const Value* find(std::string_view key) const {
        std::size_t i = position(key);
        return i == npos ? nullptr : &entries[i].second;
    }

    void reserve(std::size_t size) { entries.reserve(size); }
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries == b.entries; }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr std::size_t kLinearSearchLimit = 16;

    // Open addressing: each slot holds an entry's position plus one, or 0 when
    // free; at most half of the slots are taken, so probes stay short.
    std::vector<std::uint32_t> slots_;

    static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

    std::size_t position(std::string_view key) const {
        if (slots_.empty()) {
            // Names in a file tend to differ at their ends (disk1, disk2): look there first.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                std::string_view name = entries[i].first;
                if (name.size() == key.size() && (key.empty() || name.back() == key.back()) && name == key) return i;
            }
            return npos;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
            if (slots_[slot] == 0) return npos;
            if (entries[slots_[slot] - 1].first == key) return slots_[slot] - 1;
        }
    }

    void add_to_index(std::size_t i) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = hash(entries[i].first) & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }

    void rebuild_index(std::size_t slot_count) {
        slots_.assign(slot_count, 0);
        for (std::size_t i = 0; i < entries.size(); ++i) add_to_index(i);
    }
};

}  // namespace nimbrel::statefiles
