#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A map that iterates in the order its keys first occurred. Assigning a key
// that is already there replaces the value in the key's first place.
// Small maps (a section's entries) are searched in order; larger ones (a file's
// sections) get a hash index, so that a file of many sections or keys is still
// read in linear time.
template <typename Value>
struct OrderedMap {
    std::vector<std::pair<std::string, Value>> entries;

    void assign(std::string_view key, Value value) {
        if (std::size_t i = position(key); i != npos) {
            entries[i].second = std::move(value);
            return;
        }
        entries.emplace_back(std::string(key), std::move(value));
        if (!index_.empty()) {
            index_.emplace(entries.back().first, entries.size() - 1);
        } else if (entries.size() > kLinearSearchLimit) {
            for (std::size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].first, i);
        }
    }

    const Value* find(std::string_view key) const {
        std::size_t i = position(key);
        return i == npos ? nullptr : &entries[i].second;
    }

    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries == b.entries; }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr std::size_t kLinearSearchLimit = 16;

    std::size_t position(std::string_view key) const {
        if (index_.empty()) {
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (entries[i].first == key) return i;
            return npos;
        }
        auto it = index_.find(key);
        return it == index_.end() ? npos : it->second;
    }

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// Entry key to value text, in file order.
using EntryMap = OrderedMap<std::string>;

// Section name (as written between the brackets, quotes included) to its entries, in file order.
using SectionMap = OrderedMap<EntryMap>;
