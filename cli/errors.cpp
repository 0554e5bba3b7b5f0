/*
 * Turns numeric error codes into CommandError objects, and those into the JSON error document.
 * engine_error sorts an engine code into exit status, stable name and message, and hands codes
 * without a case of their own to refusal_error. error_document later reads back whatever optional
 * parts were attached to the error on its way up.
 */
#include "errors.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "user_text.hpp"

namespace kvat {

namespace {

std::string with_code(const std::string &what, uint32_t code) {
    return what + " [" + code_text(code) + "]";
}

} // namespace

CommandError engine_error(const std::string &what, uint32_t last_error) {
    switch (last_error) {
    case AT_ERR_TIMEOUT:
        return CommandError(kExitNoAnswer, "timeout", what + ": the writer did not answer",
                            last_error);
    case AT_ERR_WRITE_FAILED:
        return CommandError(kExitPort, "write_failed", what + ": writing to the port failed",
                            last_error);
    case AT_ERR_LINK_LOST:
        return CommandError(kExitPort, "link_lost", what + ": the port went away", last_error);
    case AT_ERR_BAD_FRAME:
        return CommandError(kExitRefused, "bad_frame", what + ": the reply was not a valid frame",
                            last_error);
    // The operation failed although the engine recorded no error, so the reply itself was the
    // wrong one. No code is attached, and the document then has no "code" field; the default case
    // would have reported a refusal with 0x00000000.
    case AT_ERR_NONE:
        return CommandError(kExitRefused, "unexpected_reply",
                            what + ": the writer answered something else");
    default:
        return refusal_error(what, last_error);
    }
}

CommandError refusal_error(const std::string &what, uint32_t code) {
    return CommandError(kExitRefused, "writer_refused",
                        with_code(what + ": the writer refused", code), code);
}

std::string code_text(uint32_t code) {
    return hex_number(code, 8);
}

nlohmann::ordered_json error_document(const CommandError &error) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    if (error.code()) {
        fields["code"] = code_text(*error.code());
    }
    fields["name"] = error.name();
    fields["message"] = error.what();
    if (!error.step().empty()) {
        fields["step"] = error.step();
    }
    if (error.address()) {
        fields["address"] = *error.address();
    }
    // These bytes, like the address above, become JSON numbers and not hex text: address
    // 0x08000100 is written as 134217984.
    if (const std::optional<Mismatch> &mismatch = error.mismatch()) {
        fields["expected"] = mismatch->expected;
        fields["read"] = mismatch->read;
    }
    return {{"error", fields}};
}

} // namespace kvat
