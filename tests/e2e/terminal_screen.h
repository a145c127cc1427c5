// What a whole run leaves on a terminal: the screen with the terminal's "\r\n" taken back to
// "\n", the screen of a run ended as by ESC, and the terminal modes a user would notice.
#pragma once

#include <gtest/gtest.h>

#include <termios.h>

#include <regex>
#include <string>

namespace testing_support {

const char run_banner[] = "Corvantel version. 1.2\n";
const char run_greeting[] = "\nPress ESC for exit\n";
const char status_line_regex[] =
    "\r\\d\\d:\\d\\d:\\d\\d  Read/Write= *\\d+\\.\\d/ *\\d+\\.\\dMB/s  Errors "
    "(PHY/LNK|phy/lnk)=\\d+/\\d+\r";

inline std::string without_terminal_newlines(const std::string& raw) {
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            continue;
        }
        text += raw[i];
    }
    return text;
}

// The banner, the greeting, whole status lines and the monitor's final newline, and then the
// messages of a shutdown that outlasts the monitor (`tail`): what ESC leaves.
inline ::testing::AssertionResult screen_of_stopped_run(const std::string& text,
                                                        const std::string& tail = "") {
    const std::regex whole(
        std::string(run_banner) + run_greeting + "(" + status_line_regex + ")*\n" +
        std::regex_replace(tail, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
    if (std::regex_match(text, whole)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "screen of a stopped run expected, got:\n" << text;
}

// The line-editing and echo flags a user would notice if left changed.
inline tcflag_t user_flags(const termios& mode) {
    return mode.c_lflag & (ECHO | ICANON | ISIG | IEXTEN | ECHOE | ECHOK);
}

inline bool same_user_mode(const termios& a, const termios& b) {
    return user_flags(a) == user_flags(b) && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag;
}

}  // namespace testing_support
