#pragma once
// Learn mode: a window run whose game folder (the disc image's folder) holds "entries.txt" collects what
// the build lacks for the translation tool: missed EE entry points appended to "entries.txt", and VU1
// programs recorded into the "vu1" folder beside it. The interpreter fallback is on while it lasts.
#include <functional>
#include <string>

#include "common/types.h"

struct RunArgs;

namespace ps2 {

// The disc image's folder; empty when the path has no folder part (the learn files are then looked
// for in the current directory).
std::string game_folder_of(const std::string& disc_path);
// Switches learn mode on when the game folder holds "entries.txt" and remembers the folder for the
// report; true when on.
bool learn_in_game_folder(std::string& game_folder);
// The miss callback: appends a missed-entry text not yet known to the entries file.
void record_learned_entry(const std::string& entries_path, const std::string& text);
// Entry points appended to the entries file during this run.
u64 learned_count();
void forget_learned_entries();
// ".bin" files directly in the VU1 recording folder; 0 without one.
u64 count_vu1_recordings();
// The line that tells what this run collected, when it collected anything.
void learn_report(u64 vu1_baseline, const std::string& game_folder);

}  // namespace ps2

// A window run's run function: the emulation, then the learn report.
std::function<int()> run_and_report(RunArgs* args, const ps2::u64* vu1_baseline, const std::string* game_folder);
