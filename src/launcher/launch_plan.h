#pragma once
// What the start program does, as plain functions: the Win32 entry point only asks for its own path,
// applies the plan and starts the child. Kept free of Windows headers so it also builds on Linux.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// Buffer sizes in wide characters, terminator included.
inline constexpr std::size_t kModulePathSize = 0x7FFF;
inline constexpr std::size_t kPathSize = 0x8000;
inline constexpr std::size_t kCommandLineSize = 0x8400;

inline constexpr wchar_t kAppDirFormat[] = L"%ls\\game";
inline constexpr wchar_t kInterpreterFormat[] = L"%ls\\python\\pythonw.exe";
inline constexpr wchar_t kScriptFormat[] = L"%ls\\launcher\\qfsg_launcher.py";
inline constexpr wchar_t kCommandLineFormat[] = L"\"%ls\" \"%ls\" %ls";

inline constexpr wchar_t kErrorTitle[] = L"Quillfen Saga - Korvath";
inline constexpr wchar_t kErrorText[] =
    L"N\u00e3o foi poss\u00edvel abrir o launcher (python\\pythonw.exe).\n"
    L"Extraia o .zip inteiro antes de abrir.\n"
    L"\n"
    L"Could not start the launcher (python\\pythonw.exe).\n"
    L"Extract the whole .zip before opening.";

// Replaces each "%ls" of format with the next value (an empty text once they run out) and keeps at
// most size - 1 characters, as a bounded wide printf would.
std::wstring format_bounded(std::size_t size, std::wstring_view format,
                            std::initializer_list<std::wstring_view> values);

// One change to the environment the child inherits; no value removes the variable.
struct EnvChange {
    std::wstring name;
    std::optional<std::wstring> value;
    bool operator==(const EnvChange&) const = default;
};

struct Launch {
    std::wstring folder;  // also the child's working folder
    std::wstring application;
    std::wstring command_line;
    std::vector<EnvChange> environment;
};

// The launch for a launcher at module_path given command_line (the text after the program name, null
// when there is none); none when the path has no folder part.
std::optional<Launch> plan_launch(std::wstring_view module_path, const wchar_t* command_line);

}  // namespace launcher
