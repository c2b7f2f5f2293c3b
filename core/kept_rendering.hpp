#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nimbrel::core {

// The text rendered from an input (a file's bytes), kept for the next call:
// while the input's bytes are the same, the kept text is used again rather
// than rendered, which is the same text. Called from any thread.
class KeptRendering {
public:
    // What `render(input, text)` appends to an empty text, or the same kept:
    // shared, never changed. A render that throws keeps nothing.
    template <typename Render>
    std::shared_ptr<const std::string> text_for(std::string_view input, const Render& render) {
        std::shared_ptr<const Kept> kept;
        {
            std::lock_guard lock(mutex_);
            kept = kept_;
        }
        // Compared outside the lock: a kept rendering is never changed, only replaced.
        if (!kept || kept->input != input) {
            std::string text;
            render(input, text);
            kept = std::make_shared<const Kept>(Kept{std::string(input), std::move(text)});
            std::lock_guard lock(mutex_);
            kept_ = kept;
        }
        return {kept, &kept->text};
    }

    // Appends to `out` what `render(input, out)` appends, or the same kept.
    template <typename Render>
    void append(std::string& out, std::string_view input, const Render& render) {
        out += *text_for(input, render);
    }

private:
    struct Kept {
        std::string input;
        std::string text;
    };
    std::mutex mutex_;
    std::shared_ptr<const Kept> kept_;
};

}  // namespace nimbrel::core
