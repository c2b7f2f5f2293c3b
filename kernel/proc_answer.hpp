#pragma once

#include <string>
#include <string_view>

namespace nimbrel::kernel {

// Reads a /proc file and turns its text into an answer. A missing file is
// HttpError 500 {failure_detail} with no log line; any other failure (reading,
// decoding, parsing) is logged once as "{failure_detail}: {e}" and then
// answered HttpError 500 {failure_detail}.
std::string answer_from_proc_file(const std::string& path, std::string_view failure_detail,
                                  std::string (*parse)(std::string_view));

}  // namespace nimbrel::kernel
