#pragma once

#include "http/dispatch.hpp"
#include "http/reply.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>

namespace nimbrel::http {

// A session as its replies reach it.
class AnswerSink {
public:
    // The request's answer, given on the connection's own thread.
    virtual void take(Result result) = 0;

protected:
    ~AnswerSink() = default;
};

// A session's replies: given at once on its own thread (within its handler),
// posted to that thread from any other. The session is looked up there, so no
// other thread ever holds it.
class SessionReplies final : public ReplyTarget {
public:
    SessionReplies(boost::asio::io_context::executor_type executor, std::weak_ptr<AnswerSink> sink) : executor_(executor), sink_(std::move(sink)) {}

    void give(Result result) override {
        if (executor_.running_in_this_thread()) return take(sink_, std::move(result));
        boost::asio::post(executor_, [sink = sink_, result = std::move(result)]() mutable { take(sink, std::move(result)); });
    }

    // `make` runs only for a session that is still there.
    void give(std::function<Result()> make) override {
        if (executor_.running_in_this_thread()) return take(sink_, make);
        boost::asio::post(executor_, [sink = sink_, make = std::move(make)] { take(sink, make); });
    }

private:
    static void take(const std::weak_ptr<AnswerSink>& sink, Result result) {
        if (auto session = sink.lock()) session->take(std::move(result));
    }
    static void take(const std::weak_ptr<AnswerSink>& sink, const std::function<Result()>& make) {
        if (auto session = sink.lock()) session->take(result_of(make));
    }

    const boost::asio::io_context::executor_type executor_;
    const std::weak_ptr<AnswerSink> sink_;
};

}  // namespace nimbrel::http
