#include <cstring>

#include "gs/gs.h"
#include "gs/state.h"

// Placeholder until image transfers exist: nothing moves and reads give zeros.
namespace ps2::gs {

void start_transfer(u64) {}
void write_image(const u8*, u32) {}
void write_image_bytes(const u8*, u64) {}
void read_local(u8* destination, u32 quadwords) { std::memset(destination, 0, std::size_t{16} * quadwords); }
void read_image(void* destination, u32 quadwords) { std::memset(destination, 0, std::size_t{16} * quadwords); }

}  // namespace ps2::gs
