/*
 * Turns a status and a detail text into a JSON error answer, with allow_get set for 405.
 */
#include "http/answer.hpp"

#include "core/json.hpp"

namespace nimbrel::http {

Answer detail_answer(unsigned status, std::string_view detail) {
    core::JsonObject body;
    body["detail"] = detail;
    return {status, core::to_json_text(body), status == 405};
}

}  // namespace nimbrel::http
