#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace nimbrel::core {

// The value made from an input (a file's bytes), kept for the next call: while
// the input is equal to the kept one, the kept value is given again rather than
// made, which is the same value. Only the last input's value is kept. Called
// from any thread.
template <typename Value, typename Input = std::string>
class KeptValue {
public:
    // What `make(input)` gives, or the same kept: the very object given before
    // for an equal input, as long as it is kept. A make that throws keeps nothing.
    template <typename Key, typename Make>
    std::shared_ptr<const Value> get(const Key& input, const Make& make) {
        std::shared_ptr<const Kept> kept;
        {
            std::lock_guard lock(mutex_);
            kept = kept_;
        }
        // Compared outside the lock: a kept value is never changed, only replaced.
        if (kept && kept->input == input) return {kept, &kept->value};
        auto fresh = std::make_shared<const Kept>(Kept{Input(input), make(input)});
        {
            std::lock_guard lock(mutex_);
            kept_ = fresh;
        }
        return {fresh, &fresh->value};
    }

private:
    struct Kept {
        Input input;
        Value value;
    };
    std::mutex mutex_;
    std::shared_ptr<const Kept> kept_;
};

}  // namespace nimbrel::core
