#pragma once
#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"

namespace test {

// Puts the global machine state the runtime keeps between calls back to process start.
void reset_machine();

struct RunResult {
    int exit_code = -1;
    std::string err;  // everything velomar wrote to standard error
    std::string out;
};

// Little-endian words in EE RAM, for guest parameter blocks and results.
void put_words(ps2::u32 address, std::initializer_list<ps2::u32> words);
ps2::u32 word_at(ps2::u32 address);

// One PACKED A+D packet of register writes through the GIF FIFO.
void send_gif_registers(std::initializer_list<std::pair<ps2::u32, ps2::u64>> writes);

// Lines of a run's log, those that start with a prefix, and the guest words of its "[peek]" lines.
std::vector<std::string> lines_of(const std::string& text);
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);
std::map<ps2::u32, ps2::u32> peeked_words(const std::string& err);

// Runs the real velomar with the arguments; env holds "NAME=value" entries that replace inherited
// ones, or a bare "NAME" that removes the variable.
RunResult run_velomar(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Path of a guest program built from guest/ ("sum.elf").
std::string guest(const std::string& name);
// A fresh path under the test build's scratch folder.
std::string temp_path(const std::string& name);
void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);

// Captures what the code under test writes to standard error.
// A thread that drains the render ring as the window thread does; stop() (or the destructor) lets it
// drain what is left and joins it.
// A stand-in render loop on the calling thread: takes each record of the render ring as the render
// thread, hands it to handle and pops it, until the record of kind stop_kind has been handled.
void run_render_records(ps2::s32 stop_kind,
                        const std::function<void(ps2::s32 kind, ps2::s32 argument0, ps2::s32 argument1,
                                                 const ps2::u8* payload, ps2::u32 length)>& handle);

class RenderThread {
public:
    RenderThread();
    ~RenderThread();
    void stop();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();

private:
    int saved_ = -1;
    std::string path_;
};

struct ElfSegment {
    ps2::u32 type = 1;
    ps2::u32 vaddr = 0;
    std::vector<ps2::u8> data;  // p_filesz = data.size()
    ps2::u32 memsz = 0;         // 0: same as the data
};
// A minimal little-endian ELF32 image with the program headers right after the ELF header.
std::vector<ps2::u8> make_elf(ps2::u32 entry, const std::vector<ElfSegment>& segments);

}  // namespace test
