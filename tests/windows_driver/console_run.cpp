// A program on a console of its own: its output through pipes, a key typed at its console
// through the console's input buffer (AttachConsole, then WriteConsoleInputA on CONIN$). The
// console has no window (CREATE_NO_WINDOW), so Wine needs no display for it.
#include "console_run.h"

#include <windows.h>

#include <chrono>

namespace testdev {

namespace {

struct Reader {
    HANDLE pipe;
    std::string text;
    CRITICAL_SECTION lock;
};

DWORD WINAPI read_all(LPVOID parameter) {
    Reader* reader = static_cast<Reader*>(parameter);
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(reader->pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        EnterCriticalSection(&reader->lock);
        reader->text.append(buffer, count);
        LeaveCriticalSection(&reader->lock);
    }
    return 0;
}

bool holds(Reader* reader, const std::string& text) {
    EnterCriticalSection(&reader->lock);
    const bool found = reader->text.find(text) != std::string::npos;
    LeaveCriticalSection(&reader->lock);
    return found;
}

// A key press and its release, as the console's keyboard would queue them.
bool type_key(DWORD process_id, unsigned short key, char character) {
    FreeConsole();
    if (!AttachConsole(process_id)) {
        return false;
    }
    HANDLE input =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    bool typed = false;
    if (input != INVALID_HANDLE_VALUE) {
        INPUT_RECORD records[2] = {};
        for (int i = 0; i < 2; ++i) {
            records[i].EventType = KEY_EVENT;
            records[i].Event.KeyEvent.bKeyDown = i == 0;
            records[i].Event.KeyEvent.wRepeatCount = 1;
            records[i].Event.KeyEvent.wVirtualKeyCode = key;
            records[i].Event.KeyEvent.wVirtualScanCode =
                static_cast<WORD>(MapVirtualKeyA(key, 0 /* MAPVK_VK_TO_VSC */));
            records[i].Event.KeyEvent.uChar.AsciiChar = character;
        }
        DWORD written = 0;
        typed = WriteConsoleInputA(input, records, 2, &written) && written == 2;
        CloseHandle(input);
    }
    FreeConsole();
    return typed;
}

}  // namespace

testing_support::ProcessResult run_on_console(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              const std::string& shown, unsigned short key,
                                              char character, int time_limit_ms, bool* key_typed) {
    testing_support::ProcessResult result;
    *key_typed = false;
    std::string command_line = "\"" + program + "\"";
    for (const std::string& argument : arguments) {
        command_line += " " + argument;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    CreatePipe(&out_read, &out_write, &inherit, 0);
    CreatePipe(&err_read, &err_write, &inherit, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process = {};
    std::string writable = command_line;
    const BOOL started = CreateProcessA(nullptr, &writable[0], nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (!started) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        return result;
    }
    Reader out = {out_read, {}, {}};
    Reader err = {err_read, {}, {}};
    InitializeCriticalSection(&out.lock);
    InitializeCriticalSection(&err.lock);
    HANDLE readers[2] = {CreateThread(nullptr, 0, read_all, &out, 0, nullptr),
                         CreateThread(nullptr, 0, read_all, &err, 0, nullptr)};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(time_limit_ms);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end) {
        ended = WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0;
        if (!ended && !*key_typed && holds(&out, shown)) {
            *key_typed = type_key(process.dwProcessId, key, character);
        }
    }
    if (ended) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.exit_status = static_cast<int>(code);
    } else {
        TerminateProcess(process.hProcess, 1);
    }
    WaitForMultipleObjects(2, readers, TRUE, INFINITE);
    CloseHandle(readers[0]);
    CloseHandle(readers[1]);
    DeleteCriticalSection(&out.lock);
    DeleteCriticalSection(&err.lock);
    result.out = out.text;
    result.err = err.text;
    CloseHandle(out_read);
    CloseHandle(err_read);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return result;
}

}  // namespace testdev
