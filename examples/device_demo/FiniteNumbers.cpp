/*
 * Checks a protobuf message through reflection for any float or double that is NaN or infinite,
 * and builds the error a service answers when it finds one. AllFinite lists the fields that are
 * set and hands each to FieldFinite. FieldFinite checks each element of a repeated field and calls
 * AllFinite again for sub-messages, so the two walk the whole message tree between them.
 */
#include "examples/device_demo/FiniteNumbers.h"

#include <cmath>
#include <vector>

#include "api/common/ZError.h"

namespace device_demo {

namespace {

using google::protobuf::FieldDescriptor;

bool FieldFinite(google::protobuf::Message const& message, FieldDescriptor const* field) {
    google::protobuf::Reflection const* reflection = message.GetReflection();
    // A singular field is checked once, through the non-repeated getter. An empty repeated field
    // gives a count of 0 and passes.
    int const count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
        bool const repeated = field->is_repeated();
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_FLOAT:
                if (!std::isfinite(repeated ? reflection->GetRepeatedFloat(message, field, i)
                                            : reflection->GetFloat(message, field)))
                    return false;
                break;
            case FieldDescriptor::CPPTYPE_DOUBLE:
                if (!std::isfinite(repeated ? reflection->GetRepeatedDouble(message, field, i)
                                            : reflection->GetDouble(message, field)))
                    return false;
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE:
                if (!AllFinite(repeated ? reflection->GetRepeatedMessage(message, field, i)
                                        : reflection->GetMessage(message, field)))
                    return false;
                break;
            default:
                // Any other type holds no float, so the whole field passes at once without its
                // other elements being visited.
                return true;
        }
    }
    return true;
}

}  // namespace

bool AllFinite(google::protobuf::Message const& message) {
    std::vector<FieldDescriptor const*> fields;  // the fields set
    message.GetReflection()->ListFields(message, &fields);
    for (FieldDescriptor const* field : fields) {
        if (!FieldFinite(message, field)) return false;
    }
    return true;
}

Tamrix::Api::Error NotFiniteError() {
    return Tamrix::Api::ZError::fillError(Tamrix::Api::ERROR_DEVICE, Tamrix::Api::INVALID_PARAM,
                                          "a number of the request is not finite (NaN or "
                                          "infinity): nothing was changed");
}

}  // namespace device_demo
