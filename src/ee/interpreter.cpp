#include "ee/interpreter.h"

#include "ee/cpu.h"
#include "ee/dispatch.h"

namespace ps2::ee {

void interpret(Cpu* ctx, u32, u32) {
    // The instruction interpreter comes with the decoder; until then untranslated code stops the run.
    stop_at(ctx, ctx->pc, "no interpreter in this build");
}

}  // namespace ps2::ee
