#pragma once

#include "core/memo.hpp"

#include <memory>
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
        return kept_.get(input, [&render](std::string_view bytes) {
            std::string text;
            render(bytes, text);
            return text;
        });
    }

    // Appends to `out` what `render(input, out)` appends, or the same kept.
    template <typename Render>
    void append(std::string& out, std::string_view input, const Render& render) {
        out += *text_for(input, render);
    }

private:
    Memo<std::string> kept_;
};

}  // namespace nimbrel::core
