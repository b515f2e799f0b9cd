// ZError: an error of the remote interface (code, sub-code, text) with, optionally, the header
// words of the frame it concerns. A plain value; copy freely.
//
// toString() gives the readable form, e.g. for code 1 / sub-code 5 with a response header of
// service 2, function 146:
//   "Server protocol error, Error sub type=UNSUPPORTED_METHOD => <srv: 2, fct: 146, msgType: 3>\n"
// followed by "description: <text>" when the text is not empty. It never throws, whatever the
// code values (unknown codes read "Unknown main error code", unknown sub-codes as an empty name).
#pragma once

#include <string>

#include "api/common/HeaderInfo.h"
#include "schemas/Error.pb.h"

namespace Tamrix {
namespace Api {

class ZError {
public:
    ZError(ErrorCodes code, SubErrorCodes subCode, std::string text);
    ZError(HeaderInfo const& header, ErrorCodes code, SubErrorCodes subCode, std::string text);
    explicit ZError(Error const& e);
    ZError(HeaderInfo const& header, Error const& e);

    // A new Error {code, subCode, text}.
    static Error fillError(ErrorCodes code, SubErrorCodes subCode, std::string text);

    bool isThereHeaderInfo() const { return headerInfoPresent; }
    HeaderInfo getHeader() const { return headerInfo; }
    Error getError() const { return error; }

    std::string toString() const;

private:
    bool headerInfoPresent;
    HeaderInfo headerInfo;
    Error error;
};

// The text of a main error code as toString writes it.
char const* ErrorCodeText(int code);

}  // namespace Api
}  // namespace Tamrix
