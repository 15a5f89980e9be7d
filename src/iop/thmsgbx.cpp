#include "iop/bus.h"
#include "iop/native.h"
#include "iop/objects.h"

namespace ps2::iop::kernel {

std::map<s32, MessageBox> message_boxes;

namespace {

MessageBox* find_box(Cpu& c, u32 id) { return find_object(message_boxes, c, id, kErrorUnknownMessageBox); }

// A message goes straight to the first receiver still waiting; with none it is queued, never dropped.
void send(Cpu& c, bool interrupt) {
    MessageBox* b = find_box(c, c.gpr[kA0]);
    if (b == nullptr) return;
    const u32 message = c.gpr[kA1];
    c.gpr[kV0] = 0;
    if (Thread* t = take_waiter(b->waiters)) {
        if (t->message_result_address != 0) write32(t->message_result_address, message);
        release_wait(t, 0);
        if (!interrupt) request_reschedule();
        return;
    }
    b->messages.push_back(message);
}

// Takes the oldest message into the word at a0; false when the box is empty.
bool take_message(Cpu& c, MessageBox& b) {
    if (b.messages.empty()) return false;
    write32(c.gpr[kA0], b.messages.front());
    b.messages.pop_front();
    c.gpr[kV0] = 0;
    return true;
}

}  // namespace

void install_thmsgbx() {
    message_boxes.clear();
    register_native_library("thmsgbx", 0x101);
    def("thmsgbx", 4, "CreateMbx", [](Cpu& c) {
        MessageBox b;
        b.attr = read32(c.gpr[kA0]);
        b.option = read32(c.gpr[kA0] + 4);
        insert_object(message_boxes, std::move(b), c);
    });
    def("thmsgbx", 5, "DeleteMbx", [](Cpu& c) {
        auto it = message_boxes.find(static_cast<s32>(c.gpr[kA0]));
        if (it != message_boxes.end()) {
            // Receivers learn that the box is gone instead of waiting for a message that cannot come.
            release_all(it->second.waiters, kErrorWaitDeleted);
            message_boxes.erase(it);
        }
        c.gpr[kV0] = 0;
    });
    def("thmsgbx", 6, "SendMbx", [](Cpu& c) { send(c, false); });
    def("thmsgbx", 7, "iSendMbx", [](Cpu& c) { send(c, true); });
    def("thmsgbx", 8, "ReceiveMbx", [](Cpu& c) {
        const s32 id = static_cast<s32>(c.gpr[kA1]);
        MessageBox* b = find_box(c, c.gpr[kA1]);
        if (b == nullptr || take_message(c, *b)) return;
        c.gpr[kV0] = 0;
        // Where no thread can wait, the caller learns that the box is empty: no message was written.
        std::optional<Waiter> w;
        if (current_thread() != nullptr) w = join_wait(c, kWaitMessageBox, id);
        if (!w) {
            c.gpr[kV0] = kErrorMessageBoxEmpty;
            return;
        }
        current_thread()->message_result_address = c.gpr[kA0];
        drop_stale(b->waiters);
        b->waiters.push_back(*w);
    });
    def("thmsgbx", 9, "PollMbx", [](Cpu& c) {
        MessageBox* b = find_box(c, c.gpr[kA1]);
        if (b != nullptr && !take_message(c, *b)) c.gpr[kV0] = kErrorMessageBoxEmpty;
    });
}

}  // namespace ps2::iop::kernel
