#include "http/answer.hpp"

#include "core/json.hpp"

Answer detail_answer(unsigned status, std::string_view detail) {
    JsonObject body;
    body["detail"] = detail;
    return {status, to_json_text(body), status == 405};
}
