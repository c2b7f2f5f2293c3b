#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace nimbrel::core {

// The value made from an input (a file's bytes), remembered for the next call:
// while the input is equal to the remembered one, the remembered value is given
// again rather than made, which is the same value. Only the last input's value
// is remembered. Called from any thread.
template <typename Value, typename Input = std::string>
class Memo {
public:
    // What `make(input)` gives, or the same remembered: the very object given
    // before for an equal input, as long as it is remembered. A make that throws
    // leaves the memo as it was.
    template <typename Key, typename Make>
    std::shared_ptr<const Value> get(const Key& input, const Make& make) {
        std::shared_ptr<const Entry> last;
        {
            std::lock_guard lock(mutex_);
            last = last_;
        }
        // Compared outside the lock: an entry is never changed, only replaced.
        if (last && last->input == input) return {last, &last->value};
        auto fresh = std::make_shared<const Entry>(Entry{Input(input), make(input)});
        {
            std::lock_guard lock(mutex_);
            last_ = fresh;
        }
        return {fresh, &fresh->value};
    }

private:
    struct Entry {
        Input input;
        Value value;
    };
    std::mutex mutex_;
    std::shared_ptr<const Entry> last_;
};

}  // namespace nimbrel::core
