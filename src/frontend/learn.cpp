#include "frontend/learn.h"

#include <filesystem>
#include <fstream>
#include <set>

#include "common/file.h"
#include "common/log.h"
#include "frontend/command_line.h"
#include "frontend/run_options.h"

namespace ps2 {

namespace {

namespace fs = std::filesystem;

std::set<std::string> learned;
u64 appended = 0;

// The folder listing behind the count; false when the folder cannot be listed.
bool list_vu1_recordings(u64& count) {
    count = 0;
    if (options.vu1_record_dir.empty()) return true;
    std::error_code error;
    fs::directory_iterator it(options.vu1_record_dir, error);
    if (error) return false;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return false;
        if (it->path().extension() == ".bin") ++count;
    }
    return true;
}

}  // namespace

std::string game_folder_of(const std::string& disc_path) { return fs::path(disc_path).parent_path().string(); }

bool learn_in_game_folder(std::string& game_folder) {
    if (options.disc_path.empty()) return false;
    const fs::path folder = game_folder_of(options.disc_path);
    const fs::path entries = folder / "entries.txt";
    std::error_code error;
    // Any entry of that name switches learn mode on, also a link whose file the first miss creates.
    if (!fs::exists(fs::symlink_status(entries, error))) return false;
    options.learn = 1;
    if (fs::is_directory(folder / "vu1", error)) options.vu1_record_dir = (folder / "vu1").string();
    std::ifstream in(entries);
    for (std::string line; std::getline(in, line);) learned.insert(line);
    options.miss_callback = [path = entries.string()](const std::string& text) { record_learned_entry(path, text); };
    game_folder = folder.string();
    return true;
}

void record_learned_entry(const std::string& entries_path, const std::string& text) {
    if (!learned.insert(text).second) return;
    // Only a line that reached the file counts; one that did not may be written at a later miss.
    if (append_line(entries_path, text)) {
        ++appended;
    } else {
        learned.erase(text);
    }
}

u64 learned_count() { return appended; }

void forget_learned_entries() {
    learned.clear();
    appended = 0;
}

u64 count_vu1_recordings() {
    u64 count = 0;
    return list_vu1_recordings(count) ? count : 0;
}

void learn_report(u64 vu1_baseline, const std::string& game_folder) {
    u64 now = 0;
    // A folder that can no longer be listed, or lost recordings, count as nothing new.
    if (!list_vu1_recordings(now) || now < vu1_baseline) now = vu1_baseline;
    const u64 programs = now - vu1_baseline;
    if (programs == 0 && appended == 0) return;
    log("[learn] %zu entry points and %zu VU1 programs this build lacks were written to %s, port.sh translates "
        "them on its next run\n",
        static_cast<std::size_t>(appended), static_cast<std::size_t>(programs), game_folder.c_str());
}

}  // namespace ps2

std::function<int()> run_and_report(RunArgs* args, const ps2::u64* vu1_baseline, const std::string* game_folder) {
    return [args, vu1_baseline, game_folder] {
        const int code = run_emulation(args);
        ps2::learn_report(*vu1_baseline, *game_folder);
        return code;
    };
}
