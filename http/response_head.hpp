#pragma once

#include "http/answer.hpp"

#include <ctime>
#include <string>
#include <string_view>

namespace nimbrel::http {

// The status line and headers of `answer` for a request of HTTP `version`
// (10 or 11), into `out`; the body is written after them as it is. `date` is
// the Date header's value.
void format_head(const Answer& answer, unsigned version, bool keep_alive, std::string_view date, std::string& out);

// The Date header's value for `now`: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t now);

// The same for the current second, formatted once a second per thread.
std::string_view http_date_now();

}  // namespace nimbrel::http
