// JSON for the front end's machine-readable output, one object a line.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "front/commands.h"

namespace upfw::front {

using Json = nlohmann::ordered_json;

// Writes one object on a line of its own to the JSON stream and flushes it, so that a program
// reading events sees each as it happens. Text that is not valid UTF-8 is written with
// replacement characters rather than failing the command.
inline void emit(const Json &j) {
    const std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fputs(line.c_str(), json_out());
    std::fputc('\n', json_out());
    std::fflush(json_out());
}

}  // namespace upfw::front
