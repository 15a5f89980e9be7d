#include "ee/store.h"

#include <cstring>

namespace ps2::ee {

void store128(u32 address, const u8 (&value)[16]) {
    if (watched(address)) watch_write(address, load_le<u32>(value), "store");
    if (address < kRamSize) {
        std::memcpy(ram + address, value, 16);
    } else if ((address & 0xFFFFC000) == 0x70000000) {
        std::memcpy(scratchpad + (address & 0x3FFF), value, 16);
    } else {
        write128(address, value);
    }
}

}  // namespace ps2::ee
