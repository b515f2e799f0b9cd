/*
 * Checks ZError, the error record, and the two exception types built on it. ZError's text form is
 * checked for known, unknown and described codes, with the header part present only when a header
 * was given. The generated enums are checked for their valid ranges. ZBasicException and
 * ZDetailedException must give the same text through what(), toString() and copies. ResponseHeader
 * builds the header words that the header-carrying cases print.
 */
#include "api/common/ZError.h"

#include <gtest/gtest.h>

#include "api/common/HeaderWords.h"
#include "api/common/ZBasicException.h"
#include "api/common/ZDetailedException.h"

using namespace Tamrix::Api;
namespace HW = Tamrix::Api::HeaderWords;

namespace {
// Response header words with error code 1, sub code 5, session 3 and message 9, for the given
// service and function.
HeaderInfo ResponseHeader(uint32_t service, uint32_t function) {
    HeaderInfo h;
    h.frameInfo = HW::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 0, 1, 5);
    h.messageInfo = HW::ComposeMessageInfo(3, 9);
    h.serviceInfo = HW::ComposeServiceInfo(service, function);
    return h;
}
}  // namespace

TEST(ZError, ToStringTable) {
    struct Case {
        ZError error;
        char const* text;
    };
    // The header part follows the sub-code name only when the ZError was built with a header. A
    // description is appended as written, with no newline added. An unknown main code or sub code
    // gives the fallback main text and an empty sub name.
    Case const cases[] = {
        {ZError(ResponseHeader(2, 146), ERROR_PROTOCOL_SERVER, UNSUPPORTED_METHOD, ""),
         "Server protocol error, Error sub type=UNSUPPORTED_METHOD => <srv: 2, fct: 146, "
         "msgType: 3>\n"},
        {ZError(ErrorCodes(7), SubErrorCodes(999), ""),
         "Unknown main error code, Error sub type=\n"},
        {ZError(ERROR_NONE, SUB_ERROR_NONE, ""), "Success, Error sub type=SUB_ERROR_NONE\n"},
        {ZError(ERROR_PROTOCOL_CLIENT, PAYLOAD_DECODING_ERR, "bad bytes"),
         "Client protocol error, Error sub type=PAYLOAD_DECODING_ERR\ndescription: bad bytes"},
        {ZError(ERROR_DEVICE, ROUTER_UNVAILABLE, ""),
         "Device error, Error sub type=ROUTER_UNVAILABLE\n"},
        {ZError(ERROR_INTERNAL, METHOD_FAILED, "x\n"),
         "Internal error, Error sub type=METHOD_FAILED\ndescription: x\n"},
        {ZError(ErrorCodes(-1), SubErrorCodes(77), ""),
         "Unknown main error code, Error sub type=\n"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.error.toString(), c.text);
}

TEST(ZError, ConstructorsAndAccessors) {
    // fillError builds the plain Error record. A ZError made from it without a header reports no
    // header and a zero frameInfo.
    Error e = ZError::fillError(ERROR_DEVICE, DEVICE_DISCONNECTED, "x");
    EXPECT_EQ(e.error_code(), ERROR_DEVICE);
    EXPECT_EQ(e.sub_error_code(), DEVICE_DISCONNECTED);
    EXPECT_EQ(e.description(), "x");

    ZError const plain(e);
    EXPECT_FALSE(plain.isThereHeaderInfo());
    EXPECT_EQ(plain.getHeader().frameInfo, 0u);
    EXPECT_EQ(plain.getError().SerializeAsString(), e.SerializeAsString());

    ZError const withHeader(ResponseHeader(2, 146), e);
    EXPECT_TRUE(withHeader.isThereHeaderInfo());
    EXPECT_EQ(withHeader.getHeader().serviceInfo, HW::ComposeServiceInfo(2, 146));
    EXPECT_EQ(withHeader.getError().description(), "x");

    // A default-constructed Error has code 0, sub code 0 and an empty description.
    Error const none;
    EXPECT_EQ(none.error_code(), 0);
    EXPECT_EQ(none.sub_error_code(), 0);
    EXPECT_TRUE(none.description().empty());
}

// Main codes run from 0 to 4 without gaps. Sub codes are sparse: exactly 100 valid values between
// -1 and 199, with gaps such as 77, 109 and 142 lying next to the valid 108 and 141.
TEST(ZError, CodeValidity) {
    for (int v = 0; v <= 4; ++v) EXPECT_TRUE(ErrorCodes_IsValid(v));
    EXPECT_FALSE(ErrorCodes_IsValid(5));
    int valid = 0;
    for (int v = -1; v < 200; ++v) valid += SubErrorCodes_IsValid(v) ? 1 : 0;
    EXPECT_EQ(valid, 100);
    EXPECT_FALSE(SubErrorCodes_IsValid(77));
    EXPECT_FALSE(SubErrorCodes_IsValid(142));
    EXPECT_TRUE(SubErrorCodes_IsValid(141));
    EXPECT_TRUE(SubErrorCodes_IsValid(108));
    EXPECT_FALSE(SubErrorCodes_IsValid(109));
    EXPECT_EQ(SubErrorCodes_Name(ROUTER_UNVAILABLE), "ROUTER_UNVAILABLE");
}

// Caught as std::runtime_error, the exception still downcasts to ZBasicException, and a copy keeps
// the text for toString.
TEST(ZBasicException, CarriesItsTextThroughCopiesAndCatchSites) {
    try {
        throw ZBasicException("There is already a service registered for service id 2");
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "There is already a service registered for service id 2");
        auto const* basic = dynamic_cast<ZBasicException const*>(&e);
        ASSERT_NE(basic, nullptr);
        ZBasicException const copy(*basic);
        EXPECT_EQ(copy.toString(), "There is already a service registered for service id 2");
    }
}

// what(), toString() and the std::runtime_error base's what() all give the ZError's text, in the
// original and in a copy alike, and the error record keeps its sub code.
TEST(ZDetailedException, TextEqualsTheErrorTextAlsoAfterCopy) {
    ZError const error(ResponseHeader(2, 146), ERROR_DEVICE, DEVICE_DISCONNECTED, "gone");
    std::string const text = error.toString();
    ZDetailedException const original(error);
    ZDetailedException const copy(original);
    for (ZDetailedException const* ex : {&original, &copy}) {
        EXPECT_EQ(std::string(ex->what()), text);
        EXPECT_EQ(ex->toString(), text);
        EXPECT_EQ(std::string(ex->std::runtime_error::what()), text);
        EXPECT_EQ(ex->getErrorRecord().getError().sub_error_code(), DEVICE_DISCONNECTED);
        // Through the base class, the virtual calls still give the detailed text.
        ZBasicException const& base = *ex;
        EXPECT_EQ(base.toString(), text);
    }
}
