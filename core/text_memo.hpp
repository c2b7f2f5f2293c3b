#pragma once

#include "core/memo.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace nimbrel::core {

// The text rendered from an input (a file's bytes), remembered for the next
// call: while the input's bytes are the same, the remembered text is used again
// rather than rendered, which is the same text. Called from any thread.
class TextMemo {
public:
    // What `render(input, text)` appends to an empty text, or the same
    // remembered: shared, never changed. A render that throws leaves the memo as it was.
    template <typename Render>
    std::shared_ptr<const std::string> text_for(std::string_view input, const Render& render) {
        return memo_.get(input, [&render](std::string_view bytes) {
            std::string text;
            render(bytes, text);
            return text;
        });
    }

private:
    Memo<std::string> memo_;
};

}  // namespace nimbrel::core
