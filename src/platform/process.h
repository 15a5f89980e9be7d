#pragma once

namespace ps2::platform {

// Flushes every output stream and ends the process at once, without global destructors:
// device threads and guest memories never need tearing down.
[[noreturn]] void exit_now(int code);

// Standard error goes nowhere while one of these lives: for a library that reports what it probes
// on standard error when the probe's result is all that matters.
class StderrSilenced {
public:
    StderrSilenced();
    ~StderrSilenced();
    StderrSilenced(const StderrSilenced&) = delete;
    StderrSilenced& operator=(const StderrSilenced&) = delete;

private:
    int saved_;
};

}  // namespace ps2::platform
