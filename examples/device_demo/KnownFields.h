// KnownFields: what a device service stores of a request - a new message holding the fields the
// schema knows, and nothing else the request carried.
//
// A request may carry any number of fields no schema knows. Dropping them from the request is not
// enough to store it: a cleared list keeps its capacity, and a message moved or assigned from the
// request takes that memory along (half a mebibyte of tiny unknown fields leaves megabytes held).
// The copy made here is sized to its values alone, so what a store counts (SpaceUsedLong) is what
// it holds. The request's unknown fields are dropped on the way (it is the handler's to change).
#pragma once

namespace device_demo {

template <class Message>
Message KnownFields(Message* request) {
    request->DiscardUnknownFields();  // so that the copy below has none to take
    Message stored;
    stored.CopyFrom(*request);
    return stored;
}

}  // namespace device_demo
