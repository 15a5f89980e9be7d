// scripts/demo.sh on this build: a newcomer's first run must say plainly whether the demo came out right
// and where the scene's pictures are.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The exit code stays -1 unless the script started and ended by exiting, and no case expects that
// value.
struct ScriptRun {
    int exit_code = -1;
    std::string out;
};

// The path up to its last slash: "/b/velomar" gives "/b".
std::string build_folder() {
    const std::string velomar = VELOMAR_BIN;
    return velomar.substr(0, velomar.rfind('/'));
}

// The options go into the shell command unquoted so that it splits them into words; a path among
// them must therefore hold no spaces. Only standard output is captured.
ScriptRun run_demo_script(const std::string& options) {
    const std::string command = std::string(SOURCE_DIR) + "/scripts/demo.sh --run '" + build_folder() + "' " + options;
    ScriptRun run;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    // A line longer than 255 characters arrives in pieces, which appending joins again.
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) run.out += chunk;
    // Waits for the script to end and yields a wait status, whose exit code may be taken only when
    // the script exited rather than died from a signal.
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The script's output with the colour count of its picture line taken out, which depends on the
// renderer's rounding rather than on whether the scene was drawn.
std::vector<std::string> output_lines(const std::string& out) {
    std::vector<std::string> lines = test::lines_of(out);
    // "picture of 1234 colours" becomes "picture of N colours". The video line's "at least 1000
    // colours" lacks the words before the number and stays as it is, since that bound is fixed.
    for (std::string& line : lines) line = std::regex_replace(line, std::regex("picture of [0-9]+ colours"), "picture of N colours");
    return lines;
}

TEST(DemoScript, SaysWhatEachGuestDidAndWhetherItIsRight) {
    const std::string build = build_folder();
    // A patch applied every frame overwrites the guest's sum, as a broken translation would.
    const std::string patches = test::temp_path("demo_patches.txt");
    // The second case passes this file on, and its sum must then read 0 instead of 5050.
    test::write_text(patches, "1 00180000 4 0\n");
    // The frame count here is fixed: even the cases that pass --frames 60 or 30 expect 3, because
    // that option changes only the scene's lines.
    const std::string ran = "demo: ran the demo guest program headless for 3 frames";
    const std::string sum_right = "demo: the guest program summed 1..100 in translated code: 5050 (right)";
    const std::string log = "demo: the run's own log is in " + build + "/demo.log";
    const auto drew_for = [&](int frames) {
        return "demo: drew the scene for " + std::to_string(frames) + " frames; frame images are in " + build +
               "/demo-frames (frame_00060.ppm shows it best)";
    };
    const std::string every_frame = "demo: the scene drew a new picture every frame: 180 (right)";
    // The N is what output_lines puts in place of the real count, so this line matches only after
    // that replacement.
    const std::string picture = "demo: frame_00060.ppm is a 640x448 picture of N colours (right)";
    const std::string no_picture = "demo: no frame_00060.ppm was written (wrong: a 640x448 picture expected)";
    const std::string scene_log = "demo: the scene's own log is in " + build + "/demo-scene.log";
    // Takes the verdict along with the count, because a run that failed reports "nothing (wrong:
    // 180 expected)" where others give a number.
    const auto vu1_drew = [](const std::string& result) {
        return "demo: VU1 drew the turning square fed through VIF1 in every frame: " + result;
    };
    // The same distance is expected whether the scene runs for 180, 60 or 30 frames, so it must
    // not depend on the length chosen by the options.
    const std::string pad_moved = "demo: the pad moved the scene's triangle to the right by: 32 (right)";
    const std::string pad_log = "demo: the pad run's own log is in " + build + "/demo-pad.log";
    const std::string sound_format = "demo: the scene's sound was dumped as 16-bit stereo at 48 kHz: pcm_s16le 48000 2 (right)";
    const std::string sound_made = "demo: the scene's sound module made sound: yes (right)";
    const std::string sound_at = "demo: the scene's sound is in " + build + "/demo-sound.wav";
    const auto decoded = [](const std::string& outcome) {
        return "demo: the IPU decoded a picture of the video every frame: " + outcome;
    };
    const std::string video_changed = "demo: the video's corner changed from frame_00060.ppm to frame_00120.ppm: ";
    const std::string video_colours = "demo: the video's corner in frame_00060.ppm shows at least 1000 colours: ";
    // The result of a yes-or-no check whose picture was never written. With 60 frames this holds
    // for the comparison with frame_00120.ppm; with 30 frames frame_00060.ppm is absent too, so
    // the colour and GPU-only checks end this way as well.
    const std::string no_frames = "nothing (wrong: yes expected)";
    const std::string gpu_drew = "demo: the scene also drew on the GPU renderer (WebGPU on lavapipe): ";
    const std::string gpu_differs = "demo: frames whose GPU picture differs from the software renderer's: ";
    const std::string gpu_log = "demo: the GPU run's own log is in " + build + "/demo-gpu.log";
    const std::string gpu_only = "demo: the GPU-only run's frame_00060.ppm is the software renderer's, byte for byte: ";
    const std::string gpu_only_log = "demo: the GPU-only run's own log is in " + build + "/demo-gpu-only.log";
    // Each case lists the whole output in the order printed. The vectors are compared exactly, so
    // a line added to, dropped from or moved in the script needs the same change in all four
    // cases.
    const struct {
        const char* what;
        std::string options;
        int exit_code;
        std::vector<std::string> lines;
    } cases[] = {
        {"as built", "", 0,
         {ran, sum_right, log, drew_for(180), every_frame, picture, scene_log, vu1_drew("180 (right)"), pad_moved, pad_log,
          sound_format, sound_made, sound_at, decoded("180 (right)"), video_changed + "yes (right)",
          video_colours + "yes (right)", gpu_drew + "yes (right)", gpu_differs + "0 (right)", gpu_log,
          gpu_only + "yes (right)", gpu_only_log}},
        // Shorter runs keep the test quick; the scene still reaches the picture the script looks at.
        {"sum overwritten", "--patches " + patches + " --frames 60", 1,
         {ran, "demo: the guest program summed 1..100 in translated code: 0 (wrong: 5050 expected)", log,
          drew_for(60), "demo: the scene drew a new picture every frame: 60 (right)", picture, scene_log,
          vu1_drew("60 (right)"), pad_moved, pad_log, sound_format, sound_made, sound_at, decoded("60 (right)"),
          video_changed + no_frames, video_colours + "yes (right)", gpu_drew + "yes (right)", gpu_differs + "0 (right)",
          gpu_log, gpu_only + "yes (right)", gpu_only_log}},
        {"stopped before the picture the script looks at", "--frames 30", 1,
         {ran, sum_right, log, drew_for(30), "demo: the scene drew a new picture every frame: 30 (right)", no_picture,
          scene_log, vu1_drew("30 (right)"), pad_moved, pad_log, sound_format, sound_made, sound_at, decoded("30 (right)"),
          video_changed + no_frames, video_colours + no_frames, gpu_drew + "yes (right)", gpu_differs + "0 (right)",
          gpu_log, gpu_only + no_frames, gpu_only_log}},
        // Neither run gets going: no count may pass for a match of two missing ones.
        {"options velomar refuses", "--bogus", 1,
         {ran, "demo: the guest program summed 1..100 in translated code: nothing (wrong: 5050 expected)",
          "demo: velomar ended with exit code 2 (wrong: 0 expected)", log,
          drew_for(0),
          "demo: the scene drew a new picture every frame: nothing (wrong: 180 expected)", no_picture,
          "demo: velomar ended the scene with exit code 2 (wrong: 0 expected)", scene_log,
          vu1_drew("nothing (wrong: 180 expected)"),
          "demo: the pad moved the scene's triangle to the right by: nothing (wrong: 32 expected)",
          "demo: velomar ended the pad run with exit code 2 (wrong: 0 expected)", pad_log,
          "demo: the scene's sound was dumped as 16-bit stereo at 48 kHz: nothing (wrong: pcm_s16le 48000 2 expected)",
          "demo: the scene's sound module made sound: nothing (wrong: yes expected)", sound_at,
          decoded("nothing (wrong: 180 expected)"), video_changed + no_frames, video_colours + no_frames,
          gpu_drew + "no (wrong: yes expected)", gpu_differs + "nothing (wrong: 0 expected)",
          "demo: velomar ended the GPU run with exit code 2 (wrong: 0 expected)", gpu_log, gpu_only + no_frames,
          "demo: velomar ended the GPU-only run with exit code 2 (wrong: 0 expected)", gpu_only_log}},
    };
    // The cases share one build folder and the first writes frame_00060.ppm there. The 30-frame
    // case still expects no such picture, so the script must not take one left by an earlier run
    // for its own.
    for (const auto& c : cases) {
        // Names the case in any failure; the checks below don't stop the test, so the remaining
        // cases still run.
        SCOPED_TRACE(c.what);
        ScriptRun run = run_demo_script(c.options);
        // The script's own code is 1 for anything wrong, even in the last case, where velomar's
        // exit code 2 shows up only in the printed lines.
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
        // The runs' own end-of-run lines stay in their logs.
        EXPECT_EQ(output_lines(run.out), c.lines);
    }
    // Removed only after the loop, since the second case's script run reads it.
    std::remove(patches.c_str());
}

}  // namespace
