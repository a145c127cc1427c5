// The console control handler against the real platform: a Ctrl+C sent to the console reaches
// it, the first requests the stop and keeps the process, a second ends the process at once.
// The parent test starts this program again as a child on its own console and sends the events.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "app/console_stop.h"
#include "platform/platform.h"
#include "run/run_state.h"

namespace {

const char child_variable[] = "CORVANTEL_CONSOLE_STOP_CHILD";
const char child_ready[] = "child ready\n";
const char child_stopping[] = "child stop requested\n";
const char child_outlasted[] = "child shutdown outlasted the second event\n";

void say(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

// The child: the handler as the tool installs it, then a run that waits for its stop and a
// shutdown that takes far longer than the test lets it, so only the second event can end it.
struct ChildRun {
    ChildRun() {
        if (getenv(child_variable) == nullptr) {
            return;
        }
        if (install_console_stop() != 0) {
            say("child could not install the handler\n");
            exit(1);
        }
        reset_run_state();
        run_state.stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        say(child_ready);
        WaitForSingleObject(run_state.stop_event, 20000);
        say(is_stopping() ? child_stopping : "child saw no stop\n");
        Sleep(10000);
        say(child_outlasted);
        exit(1);
    }
};

const ChildRun child_run;

BOOL WINAPI parent_keeps_running(DWORD) {
    return TRUE;
}

// Every event sent to group 0 reaches this process too, on a thread the platform starts for it,
// which may run long after the child has ended: on a loaded machine, after the test has finished.
// So this process ignores Ctrl+C from before its first event until it exits, and never gives
// the default action (which ends a process with exit code 0 under Wine) a window to run in.
// Ignoring outright as well as the handler: under Wine with standard input not a console
// (CTest's /dev/null), the handler alone did not keep this process alive.
bool outlive_every_console_event() {
    return SetConsoleCtrlHandler(parent_keeps_running, TRUE) &&
           SetConsoleCtrlHandler(nullptr, TRUE);
}

class ChildOnThisConsole {
  public:
    ~ChildOnThisConsole() {
        if (process_ != nullptr) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 5000);
            CloseHandle(process_);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (output_ != nullptr) {
            CloseHandle(output_);
        }
    }

    // Starts this program again in child mode, on this process's console and in its process
    // group, its standard output and error on a pipe read here.
    bool start() {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE write_end = nullptr;
        if (!CreatePipe(&output_, &write_end, &inherit, 0)) {
            return false;
        }
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        char path[MAX_PATH];
        GetModuleFileNameA(nullptr, path, sizeof path);
        std::string command_line = std::string("\"") + path + "\"";
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = write_end;
        startup.hStdError = write_end;
        PROCESS_INFORMATION started = {};
        SetEnvironmentVariableA(child_variable, "1");
        const BOOL made = CreateProcessA(path, &command_line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                         nullptr, &startup, &started);
        SetEnvironmentVariableA(child_variable, nullptr);
        CloseHandle(write_end);
        if (!made) {
            return false;
        }
        CloseHandle(started.hThread);
        process_ = started.hProcess;
        reader_ = std::thread([this] {
            char buffer[256];
            DWORD got = 0;
            while (ReadFile(output_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                std::lock_guard<std::mutex> hold(lock_);
                // The child's standard output is in text mode: each "\n" comes as "\r\n".
                for (DWORD i = 0; i < got; ++i) {
                    if (buffer[i] != '\r') {
                        text_ += buffer[i];
                    }
                }
            }
        });
        return true;
    }

    std::string text() {
        std::lock_guard<std::mutex> hold(lock_);
        return text_;
    }

    bool wait_for(const std::string& wanted, int limit_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (text().find(wanted) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            Sleep(10);
        }
        return true;
    }

    bool ended_within(DWORD limit_ms) {
        return WaitForSingleObject(process_, limit_ms) == WAIT_OBJECT_0;
    }

    DWORD exit_code() {
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }

  private:
    HANDLE process_ = nullptr;
    HANDLE output_ = nullptr;
    std::thread reader_;
    std::mutex lock_;
    std::string text_;
};

// A console of this process's own, for the child to share and the events to go to. The
// standard handles stay where they were (the test's output).
void own_console() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    AllocConsole();
    SetStdHandle(STD_INPUT_HANDLE, input);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    SetStdHandle(STD_ERROR_HANDLE, error);
}

TEST(ConsoleStop, FirstCtrlCRequestsTheStopAndASecondEndsTheProcessAtOnce) {
    own_console();
    ChildOnThisConsole child;
    ASSERT_TRUE(child.start()) << "error " << GetLastError();
    // After the child's start: the child must not inherit an ignored Ctrl+C.
    ASSERT_TRUE(outlive_every_console_event());
    ASSERT_TRUE(child.wait_for(child_ready, 20000)) << child.text();

    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "error " << GetLastError();
    ASSERT_TRUE(child.wait_for(child_stopping, 10000)) << child.text();
    // The handler took the first event: the default action did not end the child.
    EXPECT_FALSE(child.ended_within(500)) << child.text();

    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "error " << GetLastError();
    ASSERT_TRUE(child.ended_within(5000)) << child.text();
    EXPECT_EQ(child.text(), std::string(child_ready) + child_stopping);
    // Windows ends it with STATUS_CONTROL_C_EXIT, Wine with 0: never through its own exit.
    EXPECT_NE(child.exit_code(), 1u);
}

}  // namespace
