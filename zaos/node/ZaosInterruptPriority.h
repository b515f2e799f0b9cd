// Interrupt priorities taken by the drivers' interrupt operations. The host has no interrupts:
// its drivers accept these values and ignore them.
#pragma once

enum eZaosInterruptPriority {
    kZaosInterruptPriority0 = 0,  // highest
    kZaosInterruptPriority1,
    kZaosInterruptPriority2,
    kZaosInterruptPriority3,
    kZaosInterruptPriority4,
    kZaosInterruptPriority5,
    kZaosInterruptPriority6,
    kZaosInterruptPriority7,
    kZaosInterruptPriority8,
    kZaosInterruptPriority9,
    kZaosInterruptPriority10,
    kZaosInterruptPriority11,
    kZaosInterruptPriority12,
    kZaosInterruptPriority13,
    kZaosInterruptPriority14,
    kZaosInterruptPriority15,  // lowest
};
