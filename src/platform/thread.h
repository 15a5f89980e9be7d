#pragma once
#include <cstddef>
#include <functional>
#include <memory>

namespace ps2::platform {

// A host thread with a stack of a chosen size. std::thread cannot set one, and the emulation thread
// needs far more than the default for nested guest calls.
class HostThread {
public:
    ~HostThread();
    void join();

private:
    friend std::unique_ptr<HostThread> start_thread(std::function<void()> body, std::size_t stack_bytes);
    struct Handle;
    std::unique_ptr<Handle> handle_;
    bool joined_ = false;
};

// Throws std::system_error when the thread cannot be created.
std::unique_ptr<HostThread> start_thread(std::function<void()> body, std::size_t stack_bytes);

}  // namespace ps2::platform
