/*
 * Puts the emulated machine into a known state for a test and gives ways to drive and observe it,
 * inside this process or in a child run. In-process tests share the emulator's globals: they are
 * reset, guest words or GIF packets go in, and render records are drained by the caller or by a
 * background thread. Child runs and stderr capture both write to files named by temp_path, which
 * are read back as text and removed afterwards.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "common/guest_word.h"
#include "dma/ring.h"
#include "ee/clock.h"
#include "ee/cpu.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/memory.h"
#include "frontend/host.h"
#include "frontend/run_options.h"
#include "gs/gs.h"

extern char** environ;

namespace test {

// The machine lives in globals, so tests in one process see each other's leftovers unless this
// runs first. State that neither these lines nor the called resets touch carries over.
void reset_machine() {
    ps2::options = ps2::RunOptions{};
    std::memset(ps2::ee::ram, 0, sizeof ps2::ee::ram);
    std::memset(ps2::ee::scratchpad, 0, sizeof ps2::ee::scratchpad);
    std::memset(ps2::vu::micro_memory, 0, sizeof ps2::vu::micro_memory);
    std::memset(ps2::vu::data_memory, 0, sizeof ps2::vu::data_memory);
    std::memset(&ps2::ee::cpu, 0, sizeof ps2::ee::cpu);
    ps2::ee::watch = {};
    ps2::hw::clock_base = 0;
    ps2::hw::slice_length = 0;
    ps2::hw::iop_clock = 0;
    ps2::hw::events.clear();
    ps2::hw::io_values.clear();
    ps2::hw::io_logged.clear();
    ps2::hw::reset();
    ps2::hw::gs_crt = {};
    ps2::kernel::reset();
    ps2::kernel::ready_counter = 0;
    ps2::kernel::boot_argc = 0;
    ps2::kernel::boot_argv = 0;
    ps2::kernel::handler_stack.clear();
    ps2::kernel::vsync_flag_address = 0;
    ps2::kernel::vsync_csr_address = 0;
}

void put_words(ps2::u32 address, std::initializer_list<ps2::u32> words) {
    for (ps2::u32 w : words) {
        // The mask drops the segment bits, keeps the address inside 32 MB and aligns it down to a
        // word: 0x80100006 lands at 0x00100004. It is applied to each word, so a run past the end
        // wraps to offset 0.
        ps2::store_le<ps2::u32>(ps2::ee::ram + (address & 0x1FFFFFC), w);
        address += 4;
    }
}

ps2::u32 word_at(ps2::u32 address) { return ps2::load_le<ps2::u32>(ps2::ee::ram + (address & 0x1FFFFFC)); }

void send_gif_registers(std::initializer_list<std::pair<ps2::u32, ps2::u64>> writes) {
    // A PACKED tag with one register descriptor, 0xE (A+D), and end-of-packet set. The loop count
    // is the number of writes, so two writes give a low half of 0x1000000000008002. The count
    // field has 15 bits; a longer list would run into the EOP bit.
    const ps2::u64 tag[2] = {writes.size() | ps2::u64{1} << 15 | ps2::u64{1} << 60, 0xE};
    ps2::hw::write128(0x10006000, tag);
    for (auto [reg, value] : writes) {
        // In A+D form the value fills the low 64 bits and the register number sits in the high
        // half.
        const ps2::u64 item[2] = {value, reg};
        ps2::hw::write128(0x10006000, item);
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(text)) {
        // Searching backwards from position 0 can match only at the start of the line, so a prefix
        // further in does not count.
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// Turns "[peek] 00100000 1 2" into {0x100000: 1, 0x100004: 2}. A later line for the same address
// overwrites the earlier word, and text that is not hexadecimal makes stoul throw.
std::map<ps2::u32, ps2::u32> peeked_words(const std::string& err) {
    std::map<ps2::u32, ps2::u32> words;
    for (const std::string& line : lines_starting(err, "[peek] ")) {
        std::istringstream in(line.substr(7));
        std::string address;
        in >> address;
        auto at = static_cast<ps2::u32>(std::stoul(address, nullptr, 16));
        for (std::string word; in >> word; at += 4) words[at] = static_cast<ps2::u32>(std::stoul(word, nullptr, 16));
    }
    return words;
}

// Runs the consumer side of the ring on the calling thread, which stays marked as the render
// thread afterwards. It returns only once a record of stop_kind has come through, and that record
// is handled too.
void run_render_records(ps2::s32 stop_kind,
                        const std::function<void(ps2::s32 kind, ps2::s32 argument0, ps2::s32 argument1,
                                                 const ps2::u8* payload, ps2::u32 length)>& handle) {
    ps2::hw::GsRing& ring = ps2::hw::render_ring();
    ps2::hw::thread_kind() = ps2::hw::kRenderThread;
    for (;;) {
        ps2::hw::GsRingHeader header;
        const ps2::u8* payload = nullptr;
        if (!ps2::hw::gs_ring_peek(ring, header, payload)) {
            ps2::hw::gs_ring_wait(ring, -1);
            continue;
        }
        // The payload pointer comes from the peek, so the handler has to finish with it before the
        // pop gives the record up.
        handle(header.kind, header.argument0, header.argument1, payload, header.length);
        const bool stop = header.kind == stop_kind;
        ps2::hw::gs_ring_pop(ring, header);
        if (stop) break;
    }
}

std::string guest(const std::string& name) { return std::string(GUEST_DIR) + "/" + name; }

std::string temp_path(const std::string& name) {
    static std::atomic<int> counter{0};
    std::string path = std::string(TEST_TMP_DIR) + "/" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + name;
    // Process ids come round again over many runs: a file an earlier test process left under this name
    // must not leak into this test (a stale misses file once failed a dispatch test).
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    return path;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

RunResult run_velomar(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::string err_path = temp_path("stderr.txt");
    std::string out_path = temp_path("stdout.txt");
    std::vector<std::string> argv_text = {VELOMAR_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_text, so no string may be added to it from here on. The same
    // holds for env_text and envp.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A given entry replaces the inherited variable of its name; a bare name only removes it.
    auto given = [&env](const char* inherited) {
        const std::string_view name(inherited, std::strcspn(inherited, "="));
        for (const std::string& e : env) {
            if (e.substr(0, e.find('=')) == name) return true;
        }
        return false;
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        // Inherited PS2_ variables are always dropped, so the developer's own settings cannot
        // change a test; the child sees only those in env.
        if (std::strncmp(*e, "PS2_", 4) != 0 && !given(*e)) env_text.emplace_back(*e);
    }
    for (const std::string& e : env) {
        if (e.find('=') != std::string::npos) env_text.push_back(e);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files rather than pipes let the parent block in waitpid: a child with much output cannot
    // stall on a full pipe.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    RunResult result;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal reports as shells do: signal 11 gives 139.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.err = read_text(err_path);
    result.out = read_text(out_path);
    std::remove(err_path.c_str());
    std::remove(out_path.c_str());
    return result;
}

// The first loop waits briefly whenever a drain finds nothing. The second runs after the stop
// request, so records queued before it are still consumed.
RenderThread::RenderThread()
    : thread_([this] {
          while (!stop_.load()) {
              if (ps2::gs::drain_render_ring({}, 8.0) == 0) ps2::wait_for_gs_work(1);
          }
          while (ps2::gs::drain_render_ring({}, 8.0) != 0) {
          }
      }) {}

RenderThread::~RenderThread() { stop(); }

void RenderThread::stop() {
    // Makes a second call harmless, as when a test stops the thread itself and the destructor
    // follows.
    if (!thread_.joinable()) return;
    // Set ahead of the wake, so a loop woken by it finds the flag already up.
    stop_ = true;
    ps2::wake_window();
    thread_.join();
}

StderrCapture::StderrCapture() : path_(temp_path("capture.txt")) {
    // Text still buffered belongs to the old target and must leave before descriptor 2 is
    // switched. Switching the descriptor also catches output that bypasses stdio.
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture() {
    if (saved_ >= 0) {
        // Flushed while descriptor 2 still points at the file, or captured text would spill onto
        // the restored stderr.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    std::remove(path_.c_str());
}

// Can be called repeatedly while the capture lasts; each call returns everything since its start.
std::string StderrCapture::text() {
    std::fflush(stderr);
    return read_text(path_);
}

std::vector<ps2::u8> make_elf(ps2::u32 entry, const std::vector<ElfSegment>& segments) {
    constexpr ps2::u32 kHeader = 52;
    constexpr ps2::u32 kPh = 32;
    // Zero-filled, so header fields not written below stay 0. With one segment its data starts at
    // offset 84, with two the first starts at 116.
    std::vector<ps2::u8> image(kHeader + kPh * segments.size());
    ps2::store_le<ps2::u32>(image.data(), 0x464C457F);
    image[4] = 1;  // ELFCLASS32
    image[5] = 1;  // little-endian
    image[6] = 1;
    ps2::store_le<ps2::u16>(image.data() + 16, 2);  // ET_EXEC
    ps2::store_le<ps2::u16>(image.data() + 18, 8);  // EM_MIPS
    ps2::store_le<ps2::u32>(image.data() + 24, entry);
    ps2::store_le<ps2::u32>(image.data() + 28, kHeader);
    ps2::store_le<ps2::u16>(image.data() + 40, kHeader);
    ps2::store_le<ps2::u16>(image.data() + 42, kPh);
    ps2::store_le<ps2::u16>(image.data() + 44, static_cast<ps2::u16>(segments.size()));
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ElfSegment& s = segments[i];
        ps2::u8* ph = image.data() + kHeader + kPh * i;
        // Taken before the data is appended, so it is where this segment's bytes will begin. The
        // append may move the buffer, which is why ph is worked out anew on each pass.
        ps2::u32 offset = static_cast<ps2::u32>(image.size());
        ps2::store_le<ps2::u32>(ph + 0, s.type);
        ps2::store_le<ps2::u32>(ph + 4, offset);
        ps2::store_le<ps2::u32>(ph + 8, s.vaddr);
        ps2::store_le<ps2::u32>(ph + 12, s.vaddr);
        ps2::store_le<ps2::u32>(ph + 16, static_cast<ps2::u32>(s.data.size()));
        // A memsz of 0 means the same size as the data; a larger one describes a tail with no
        // bytes in the file.
        ps2::store_le<ps2::u32>(ph + 20, s.memsz ? s.memsz : static_cast<ps2::u32>(s.data.size()));
        image.insert(image.end(), s.data.begin(), s.data.end());
    }
    return image;
}

}  // namespace test
