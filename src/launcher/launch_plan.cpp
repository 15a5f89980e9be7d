/*
 * Works out a launch as plain data, starting nothing itself: the folder cut from the module path
 * feeds the application and script paths, which then feed the command line. Formatted text that
 * exceeds its size is cut silently.
 */
#include "launcher/launch_plan.h"

namespace launcher {

// The size counts a terminator, so size 4 with "a%lsb" and "xyz" gives "axy". Fields without a
// value vanish; surplus values are ignored.
std::wstring format_bounded(std::size_t size, std::wstring_view format,
                            std::initializer_list<std::wstring_view> values) {
    std::wstring out;
    // Must precede the subtraction, which would wrap at zero.
    if (size == 0) return out;
    const std::size_t limit = size - 1;
    const std::wstring_view* next = values.begin();
    auto put = [&](std::wstring_view piece) {
        out.append(piece.substr(0, limit - out.size()));
    };
    constexpr std::wstring_view kField = L"%ls";
    for (std::size_t i = 0; i < format.size() && out.size() < limit;) {
        if (format.substr(i, kField.size()) == kField) {
            // Inserted text is not rescanned, so a "%ls" inside a value stays literal.
            if (next != values.end()) put(*next++);
            i += kField.size();
        } else {
            put(format.substr(i, 1));
            ++i;
        }
    }
    return out;
}

std::optional<Launch> plan_launch(std::wstring_view module_path, const wchar_t* command_line) {
    // The folder loses its trailing backslash; a path without one yields no plan.
    const std::size_t cut = module_path.rfind(L'\\');
    if (cut == std::wstring_view::npos) return std::nullopt;
    Launch launch;
    launch.folder = std::wstring(module_path.substr(0, cut));
    launch.application = format_bounded(kPathSize, kInterpreterFormat, {launch.folder});
    const std::wstring script = format_bounded(kPathSize, kScriptFormat, {launch.folder});
    launch.command_line = format_bounded(kCommandLineSize, kCommandLineFormat,
                                         {launch.application, script, command_line ? command_line : L""});
    launch.environment = {
        {L"QFSG_APP_DIR", format_bounded(kPathSize, kAppDirFormat, {launch.folder})},
        {L"QFSG_PACKAGED", L"1"},
        // A Python the user installed must not pick up the shipped interpreter's place.
        {L"PYTHONHOME", std::nullopt},
        {L"PYTHONPATH", std::nullopt},
    };
    return launch;
}

}  // namespace launcher
