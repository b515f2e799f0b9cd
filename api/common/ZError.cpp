/*
 * Builds ZError values from codes or from a received Error, optionally with the header of the
 * frame concerned. It renders them as the text that ZDetailedException caches.
 */
#include "api/common/ZError.h"

#include <sstream>
#include <utility>

#include "api/common/HeaderWords.h"

namespace Tamrix {
namespace Api {

ZError::ZError(ErrorCodes code, SubErrorCodes subCode, std::string text)
    : headerInfoPresent(false), error(fillError(code, subCode, std::move(text))) {}

ZError::ZError(HeaderInfo const& header, ErrorCodes code, SubErrorCodes subCode, std::string text)
    : headerInfoPresent(true),
      headerInfo(header),
      error(fillError(code, subCode, std::move(text))) {}

ZError::ZError(Error const& e) : headerInfoPresent(false), error(e) {}

ZError::ZError(HeaderInfo const& header, Error const& e)
    : headerInfoPresent(true), headerInfo(header), error(e) {}

// Shared by both code-based constructors, so an error built from codes and one received as an
// Error end up as the same message type.
Error ZError::fillError(ErrorCodes code, SubErrorCodes subCode, std::string text) {
    Error e;
    e.set_error_code(code);
    e.set_sub_error_code(subCode);
    e.set_description(std::move(text));
    return e;
}

char const* ErrorCodeText(int code) {
    switch (code) {
        case ERROR_NONE:
            return "Success";
        case ERROR_PROTOCOL_SERVER:
            return "Server protocol error";
        case ERROR_PROTOCOL_CLIENT:
            return "Client protocol error";
        case ERROR_DEVICE:
            return "Device error";
        case ERROR_INTERNAL:
            return "Internal error";
        // Out-of-range codes fall through to here instead of failing, which keeps toString from
        // throwing on any value.
        default:
            return "Unknown main error code";
    }
}

std::string ZError::toString() const {
    std::ostringstream out;
    out << ErrorCodeText(error.error_code());
    // The descriptor lookup yields an empty name for a value without enumerator.
    out << ", Error sub type=" << SubErrorCodes_Name(error.sub_error_code());
    // Only errors that carry a header get the <srv, fct, msgType> part, and HeaderWords decodes
    // all three from the two header words.
    if (headerInfoPresent) {
        out << " => <srv: " << HeaderWords::ServiceId(headerInfo.serviceInfo)
            << ", fct: " << HeaderWords::FunctionId(headerInfo.serviceInfo)
            << ", msgType: " << HeaderWords::FrameType(headerInfo.frameInfo) << ">";
    }
    out << "\n";
    // The description line is left out when the text is empty, so such a string ends with the
    // newline.
    if (!error.description().empty()) out << "description: " << error.description();
    return out.str();
}

}  // namespace Api
}  // namespace Tamrix
