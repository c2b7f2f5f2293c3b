#pragma once

#include "core/json.hpp"

#include <functional>
#include <memory>

// How an answer that has to wait for something slow (a child process) is
// handed over, between the server and the code that waits.

// The answer when called, or throws its failure (HttpError or any other) as a
// handler would. Each call throws a failure of its own, so that requests on
// several threads never share one exception object.
using Outcome = std::function<HandlerAnswer()>;

// Gives a waiting request its outcome; called once, from any thread.
using Reply = std::function<void(Outcome)>;

// Runs blocking work off the I/O threads (the server's waiting pool).
using RunBlocking = std::function<void(std::function<void()>)>;

// Withdraws a waiting request whose client has left. Its reply may still come
// if the outcome was already on its way.
using Withdraw = std::function<void()>;
