#pragma once
#include "common/types.h"
#include "ee/decoder.h"

namespace ps2::ee {

struct Cpu;

// Runs guest code from the context's pc until it reaches translated code or must leave; the same
// shape and conventions as a translated unit.
void interpret(Cpu* context, u32 entry, u32 depth);
// One instruction that is not a control transfer; false to stop interpreting (the pc is already set).
bool execute(Cpu& context, const Instruction& instruction);
bool branch_taken(const Cpu& context, u32 word, u32 kind);

}  // namespace ps2::ee
