#pragma once

#include "core/kept_value.hpp"

#include <string>
#include <string_view>

namespace nimbrel::core {

// The text rendered from an input (a file's bytes), kept for the next call:
// while the input's bytes are the same, the kept text is written again rather
// than rendered, which is the same text. Called from any thread.
class KeptRendering {
public:
    // Appends to `out` what `render(input, out)` appends, or the same kept.
    // A render that throws keeps nothing.
    template <typename Render>
    void append(std::string& out, std::string_view input, const Render& render) {
        out += *kept_.get(input, [&render](std::string_view bytes) {
            std::string text;
            render(bytes, text);
            return text;
        });
    }

private:
    KeptValue<std::string> kept_;
};

}  // namespace nimbrel::core
