// The Windows side of the start program: its own path, the environment, the child and its exit code.
#include <windows.h>

#include <vector>

#include "launcher/launch_plan.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR command_line, int) {
    std::vector<wchar_t> module(launcher::kModulePathSize);
    const DWORD length = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    // A full buffer means the path was cut.
    if (length == 0 || length >= module.size()) return 1;
    const std::optional<launcher::Launch> launch =
        launcher::plan_launch(std::wstring_view(module.data(), length), command_line);
    if (!launch) return 1;
    for (const launcher::EnvChange& change : launch->environment) {
        SetEnvironmentVariableW(change.name.c_str(), change.value ? change.value->c_str() : nullptr);
    }

    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::vector<wchar_t> child_command(launch->command_line.begin(), launch->command_line.end());
    child_command.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(launch->application.c_str(), child_command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, launch->folder.c_str(), &startup, &child)) {
        MessageBoxW(nullptr, launcher::kErrorText, launcher::kErrorTitle, MB_ICONERROR);
        return 1;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return static_cast<int>(code);
}
