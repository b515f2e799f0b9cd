// ZoSixense: reader of a Sixense motion controller, a thin object over the driver class
// ZoSixenseDrv and the descriptor it holds.
//
// This build has no Sixense device access: `Init` succeeds but the reader never connects, and
// `Update` hands out the descriptor's state record, which stays all zero. An application can be
// written against the reader now; a driver that fills the record keeps its size (104 bytes,
// thirteen 64-bit words) and the results of the operations.
// Thread rules: none; one thread uses a reader. Nothing is printed, nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

class ZoSixenseDrv {
public:
    // The controller's state: thirteen 64-bit words whose layout belongs to the device driver.
    struct tZaosSixenseState {
        uint64_t words[13];
    };

    struct tSixenseDescriptor {
        int index;
        tZaosSixenseState state;
    };

    // Zeroes the descriptor and stores the index; true.
    static bool Init(int index, tSixenseDescriptor& descriptor);
    static void Exit(tSixenseDescriptor& descriptor);
    // False: there is no device to connect.
    static bool IsConnected(tSixenseDescriptor& descriptor);
    // Refreshes the descriptor's state from the device; nothing to read here.
    static void Update(tSixenseDescriptor& descriptor);
};

static_assert(sizeof(ZoSixenseDrv::tZaosSixenseState) == 104, "the Sixense state is 104 bytes");
static_assert(offsetof(ZoSixenseDrv::tSixenseDescriptor, state) == 8,
              "the state follows the index at its 64-bit alignment");

class ZoSixense {
public:
    ZoSixense() : m_Descriptor{} {}
    virtual ~ZoSixense() = default;

    bool Init(int index) { return ZoSixenseDrv::Init(index, m_Descriptor); }
    void Exit() { ZoSixenseDrv::Exit(m_Descriptor); }
    bool IsConnected() { return ZoSixenseDrv::IsConnected(m_Descriptor); }
    // Copies the descriptor's state into `state`.
    void Update(ZoSixenseDrv::tZaosSixenseState& state);

private:
    ZoSixenseDrv::tSixenseDescriptor m_Descriptor;
};
