#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A map that iterates in the order its keys first occurred. Assigning a key
// that is already there replaces the value in the key's first place. The hash
// index keeps a file with many sections or keys linear to build.
template <typename Value>
struct OrderedMap {
    std::vector<std::pair<std::string, Value>> entries;

    void assign(std::string_view key, Value value) {
        if (auto it = index_.find(key); it != index_.end()) {
            entries[it->second].second = std::move(value);
            return;
        }
        index_.emplace(std::string(key), entries.size());
        entries.emplace_back(std::string(key), std::move(value));
    }

    const Value* find(std::string_view key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries[it->second].second;
    }

    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries == b.entries; }

private:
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
