#include "tests/support/log_capture.hpp"

#include "core/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <sstream>

#include "tests/support/floors.hpp"

namespace {

class memory_sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string take_text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        std::string().swap(text_);  // its memory too: long tests measure what the process holds
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

memory_sink& shared_sink() {
    static std::shared_ptr<memory_sink> sink = [] {
        auto s = std::make_shared<memory_sink>();
        s->set_level(spdlog::level::warn);  // the server's own INFO lines are not the subject
        add_log_sink(s);
        return s;
    }();
    return *sink;
}

// Installed before main, so no server thread is logging while the sink list changes.
[[maybe_unused]] const bool sink_installed = (shared_sink(), true);

}  // namespace

LogCapture::LogCapture() {
    shared_sink().clear();
}

std::string LogCapture::text() const {
    return shared_sink().take_text();
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> result;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}
