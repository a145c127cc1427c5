// Runs the program against the test driver and reads back the driver's log.
#include "driver_run.h"

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "console_run.h"
#include "device/device_open.h"
#include "testdev_setup.h"

namespace testdev {

// The key is searched with a space before it, so "ep" cannot match inside another key; a key at
// the line's very start, such as "dropped=", is never found.
std::string LogLine::value(const std::string& key) const {
    const std::string wanted = " " + key + "=";
    const size_t at = text.find(wanted);
    if (at == std::string::npos) {
        return "";
    }
    const size_t begin = at + wanted.size();
    // With no space after the value, find gives npos and substr stops at the line's end; "5 cancel
    // ep=0x81 n=1" gives "0x81" for ep and "1" for n.
    return text.substr(begin, text.find(' ', begin) - begin);
}

unsigned long LogLine::number(const std::string& key) const {
    // Base 0 reads "0x81" as hex and "10" as decimal; a missing key gives "" and so 0.
    return strtoul(value(key).c_str(), nullptr, 0);
}

std::vector<LogLine> DriverRun::lines(const std::string& word, const std::string& ep) const {
    std::vector<LogLine> found;
    for (const LogLine& line : log) {
        // An empty ep matches lines of every endpoint, including those without one.
        if (line.word == word && (ep.empty() || line.value("ep") == ep)) {
            found.push_back(line);
        }
    }
    return found;
}

namespace {

std::string log_path_for_run() {
    // Counts the runs in this process; with the process id it gives each run its own log, even
    // when test processes run side by side.
    static unsigned runs;
    char directory[MAX_PATH];
    // GetTempPathA's result ends in a backslash, so the name is appended directly.
    GetTempPathA(sizeof(directory), directory);
    char path[MAX_PATH + 64];
    snprintf(path, sizeof(path), "%scorvantel-driver-%lu-%u.log", directory,
             static_cast<unsigned long>(GetCurrentProcessId()), ++runs);
    return path;
}

std::vector<LogLine> read_log(const std::string& path) {
    std::vector<LogLine> lines;
    // A log the driver never wrote leaves the stream failed and the result empty.
    std::ifstream file(path);
    std::string text;
    while (std::getline(file, text)) {
        LogLine line;
        line.text = text;
        std::istringstream words(text);
        // The "dropped=" line has no time or word in front, so it gets its word by hand; other
        // lines read the time, then the word.
        if (text.rfind("dropped=", 0) == 0) {
            line.word = "dropped";
        } else {
            words >> line.ms >> line.word;
        }
        lines.push_back(line);
    }
    return lines;
}

std::string from_text_mode(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        // Drops a "\r" only when a "\n" follows it, so the lone "\r"s around status lines survive:
        // "a\r\n\rS\r" becomes "a\n\rS\r".
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            plain += text[i];
        }
    }
    return plain;
}

bool all_closed(const std::vector<LogLine>& log) {
    // Complete means the driver's last two lines are a close with handles=0 and then "dropped";
    // the size check guards the second-to-last index.
    return !log.empty() && log.back().word == "dropped" && log.size() >= 2 &&
           log[log.size() - 2].word == "close" && log[log.size() - 2].value("handles") == "0";
}

}  // namespace

// Reads the log once the driver has seen the last handle closed (or a few seconds passed).
static std::vector<LogLine> await_log(const std::string& path, bool* complete) {
    std::vector<LogLine> log;
    // At most 300 reads 10 ms apart, about three seconds; the whole file is reread each time,
    // since the driver may still be appending.
    for (int i = 0; i < 300; ++i) {
        log = read_log(path);
        *complete = all_closed(log);
        if (*complete) {
            break;
        }
        Sleep(10);
    }
    return log;
}

std::vector<LogLine> with_device(const std::string& scenario, void (*body)(void* device),
                                 std::string* error) {
    const std::string log_path = log_path_for_run();
    // Deleted first so a stale file of the same name cannot pass as this run's log.
    DeleteFileA(log_path.c_str());
    if (set_scenario(scenario, log_path, error) != 0) {
        return {};
    }
    // Opened overlapped, so the requests in body may pend and be waited on through OVERLAPPED.
    HANDLE device = open_device_interface(&device_interface_class, 0, GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        *error = "cannot open device 0, error " + std::to_string(GetLastError());
        return {};
    }
    body(device);
    // Closed before waiting, since the log counts as complete only after the driver sees the last
    // handle close.
    CloseHandle(device);
    bool complete = false;
    std::vector<LogLine> log = await_log(log_path, &complete);
    // The partial log is still returned, with the reason in *error.
    if (!complete) {
        *error = "the driver's log does not show the handle closed";
    }
    DeleteFileA(log_path.c_str());
    return log;
}

// Runs the program by `run_program` and collects its output and the driver's log.
template <typename Runner>
static DriverRun run_with(const std::string& scenario, Runner run_program) {
    DriverRun run;
    const std::string log_path = log_path_for_run();
    DeleteFileA(log_path.c_str());
    if (set_scenario(scenario, log_path, &run.setup_error) != 0) {
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    run.process = run_program();
    // The runtime's text mode wrote every "\n" as "\r\n"; undo exactly that.
    run.process.out = from_text_mode(run.process.out);
    run.process.err = from_text_mode(run.process.err);
    run.elapsed_ms = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
    // The driver sees the last close after the process has gone; give it a moment, unless
    // the program never opened a device.
    if (run.process.out.find("Cannot open device") == std::string::npos) {
        run.log = await_log(log_path, &run.log_complete);
    } else {
        Sleep(200);
        run.log = read_log(log_path);
    }
    DeleteFileA(log_path.c_str());
    return run;
}

// A status line is "\r<text>\r" with no newline inside; a "\r" of a system text ("\r\n") is kept.
static bool status_line_at(const std::string& out, size_t open, size_t* close) {
    *close = out.find('\r', open + 1);
    // The closing "\r" is the next one after open, and no "\n" may come before it; for "\r\n" the
    // newline comes first, so that "\r" is kept.
    return *close != std::string::npos && out.find('\n', open) > *close;
}

DriverRun run_against_driver(const std::string& scenario, const std::vector<std::string>& arguments,
                             int time_limit_ms) {
    return run_with(scenario, [&] {
        return testing_support::run_process(testing_support::program_path(), arguments, {},
                                            time_limit_ms);
    });
}

DriverRun run_and_press_escape(const std::string& scenario,
                               const std::vector<std::string>& arguments, const std::string& shown,
                               bool* key_typed, int time_limit_ms) {
    return run_with(scenario, [&] {
        return run_on_console(testing_support::program_path(), arguments, shown, VK_ESCAPE, 27,
                              time_limit_ms, key_typed);
    });
}

std::string without_status_lines(const std::string& out) {
    std::string kept;
    for (size_t at = 0; at < out.size();) {
        size_t close = 0;
        // Skips from the opening "\r" through the closing one: "x\rRate\ry" becomes "xy".
        if (out[at] == '\r' && status_line_at(out, at, &close)) {
            at = close + 1;
        } else {
            kept += out[at++];
        }
    }
    return kept;
}

std::vector<std::string> status_lines(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
        size_t close = 0;
        if (out[at] == '\r' && status_line_at(out, at, &close)) {
            // Keeps only the text between the two "\r"s.
            lines.push_back(out.substr(at + 1, close - at - 1));
            at = close + 1;
        } else {
            ++at;
        }
    }
    return lines;
}

std::string system_text(unsigned long code) {
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // text, which is why the pointer's address is passed; language 0 lets the system choose.
    FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // A code with no system text leaves text null and gives "".
    std::string copy = text != nullptr ? text : "";
    LocalFree(text);
    return copy;
}

std::string block_hex(const unsigned char block[38]) {
    std::string hex;
    char two[3];
    for (int i = 0; i < 38; ++i) {
        // Each byte becomes two lower-case hex digits, so 38 bytes give 76 characters; two holds
        // the digits and the terminator.
        snprintf(two, sizeof(two), "%02x", block[i]);
        hex += two;
    }
    return hex;
}

}  // namespace testdev
