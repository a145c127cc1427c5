// A program on a console of its own (the tests' process runner, run_child): a key typed at its
// console through the console's input buffer (AttachConsole, then WriteConsoleInputA on CONIN$).
// The console has no window (CREATE_NO_WINDOW), so Wine needs no display for it.
#include "console_run.h"

#include <windows.h>

namespace testdev {

namespace {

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
    *key_typed = false;
    testing_support::ChildOptions options;
    options.arguments = arguments;
    options.time_limit_ms = time_limit_ms;
    options.own_console = true;
    options.while_running = [&](unsigned long process_id, const std::string& out) {
        if (!*key_typed && out.find(shown) != std::string::npos) {
            *key_typed = type_key(process_id, key, character);
        }
    };
    return testing_support::run_child(program, options);
}

}  // namespace testdev
