// Reading back every packet of a recording, for the tests and fuzz targets that check what a
// writer or converter produced.
#pragma once

#include <cstdint>
#include <vector>

#include "rimvaultpi/psfile/PSFile.h"

namespace pstest {

// Reads every packet of `file` in file order into `buffer` and hands each to `each`; false as
// soon as one cannot be read (or does not fit the buffer).
template <typename Each>
bool ReadEveryPacket(CPSFile& file, std::vector<uint8_t>& buffer, Each each) {
    const uint32_t count = file.Count(PSFILE_ALL_SLOTS);
    for (uint32_t i = 0; i < count; ++i) {
        _PSFILE_PACKET packet = {};
        packet.channel = PSFILE_ALL_SLOTS;
        packet.index = i;
        packet.data = buffer.data();
        packet.size = static_cast<uint32_t>(buffer.size());
        if (file.Read(packet) != PSFILE_OK) return false;
        each(packet);
    }
    return true;
}

}  // namespace pstest
