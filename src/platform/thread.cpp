/*
 * Runs a std::function on a POSIX thread whose stack size the caller picks. start_thread puts the
 * body on the heap and passes its pointer to thread_entry, which owns it from then on. The
 * HostThread returned is either joined once or detached by its destructor.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <system_error>

namespace ps2::platform {

struct HostThread::Handle {
    pthread_t thread{};
};

namespace {

void* thread_entry(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

}  // namespace

HostThread::~HostThread() {
    // A thread nobody joined keeps running until the process ends.
    if (!joined_) pthread_detach(handle_->thread);
}

void HostThread::join() {
    if (joined_) return;
    pthread_join(handle_->thread, nullptr);
    joined_ = true;
}

std::unique_ptr<HostThread> start_thread(std::function<void()> body, std::size_t stack_bytes) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, stack_bytes);
    auto thread = std::unique_ptr<HostThread>(new HostThread);
    thread->handle_ = std::make_unique<HostThread::Handle>();
    auto* argument = new std::function<void()>(std::move(body));
    if (error == 0) error = pthread_create(&thread->handle_->thread, &attributes, thread_entry, argument);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // No thread took the body over, so it is still owned here.
        delete argument;
        // Keeps the destructor, which runs during the throw, from detaching a thread that was
        // never created.
        thread->joined_ = true;
        throw std::system_error(error, std::generic_category(), "cannot start a thread");
    }
    return thread;
}

}  // namespace ps2::platform
