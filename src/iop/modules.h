#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/types.h"

namespace ps2::iop {

// Called when a module's start thread ends: (module id, start result).
using ModuleCompletion = std::function<void(s32, s32)>;

// Links and starts a module; the id, or -1 when no module could be made of the image.
s32 load_module(const std::vector<u8>& image, const std::string& name, const std::string& arguments,
                ModuleCompletion completion);
// Links only.
s32 load_irx(const std::vector<u8>& image, const std::string& name);
// False when the id names no module or the module has no entry; the completion then never runs.
bool start_module(s32 id, const std::string& arguments, ModuleCompletion completion);
std::string normalise_module_name(const std::string& name);

}  // namespace ps2::iop

namespace ps2::iop::kernel {

struct Module {
    s32 id = 0;
    std::string name;
    u32 base = 0;
    u32 size = 0;
    u32 entry = 0;
    u32 gp = 0;
};

constexpr u32 kImportMagic = 0x41E00000;
constexpr u32 kStubReturn = 0x03E00008;  // jr ra
constexpr u32 kStubNumber = 0x24000000;  // addiu zero, zero, n

extern std::map<s32, Module> modules;
extern std::map<s32, std::string> module_paths;
extern s32 next_module_id;
extern std::map<std::string, std::function<void()>> native_modules;

void add_native_module(const std::string& name, std::function<void()> function);
// Empties the module tables; part of the kernel boot.
void clear_modules();

}  // namespace ps2::iop::kernel
