// Stands where the shipped script interpreter lies: writes what it was started with to "record.txt"
// in its own folder and exits with the code in STAND_IN_EXIT.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Converts in two calls: the first, without a buffer, only gives the size in bytes. The length is
// passed explicitly, so no terminating zero is counted or written.
std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

// A result of length 0 can mean unset or empty, and the last error tells them apart. A value too
// long for the buffer makes the call return the size it needs, at least 4096, and is recorded as
// empty.
std::wstring variable(const wchar_t* name) {
    wchar_t value[4096];
    const DWORD length = GetEnvironmentVariableW(name, value, 4096);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return L"<unset>";
    return std::wstring(value, length < 4096 ? length : 0);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring record(path, length);
    // Keeps the path up to and including the last backslash, so the record lies beside the
    // executable whatever the working directory is.
    record = record.substr(0, record.rfind(L'\\') + 1) + L"record.txt";
    wchar_t folder[MAX_PATH];
    const DWORD folder_length = GetCurrentDirectoryW(MAX_PATH, folder);

    std::wstring text = L"command_line=" + std::wstring(GetCommandLineW()) + L"\n";
    text += L"working_dir=" + std::wstring(folder, folder_length) + L"\n";
    for (const wchar_t* name : {L"QFSG_APP_DIR", L"QFSG_PACKAGED", L"PYTHONHOME", L"PYTHONPATH"}) {
        text += std::wstring(name) + L"=" + variable(name) + L"\n";
    }
    // Binary mode keeps each line end a single '\n'.
    FILE* f = _wfopen(record.c_str(), L"wb");
    if (f) {
        const std::string bytes = utf8(text);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const std::wstring code = variable(L"STAND_IN_EXIT");
    return code == L"<unset>" ? 0 : _wtoi(code.c_str());
}
