// What each accepted command line hands to the test run: the Options fields and the pattern
// words in the run state. The texts and the exit status alone cannot tell "-no-read" setting
// no_read from it setting no_write, so the record itself is compared, field by field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "run/run_state.h"

namespace {

struct Yield {
    DWORD device_index;
    DWORD no_read;
    DWORD no_write;
    DWORD ignore_ep0_errors;
    DWORD pattern_word0;
    DWORD pattern_word1;
};

struct Case {
    std::vector<std::string> arguments;
    Yield yield;
};

const DWORD word0 = 0x00000000u;  // the pattern words when "-data" is not given
const DWORD word1 = 0xFFFFFFFFu;

const Case cases[] = {
    {{}, {0, 0, 0, 0, word0, word1}},
    // Each flag in each spelling sets its own field and no other.
    {{"-no_read"}, {0, 1, 0, 0, word0, word1}},
    {{"-no-read"}, {0, 1, 0, 0, word0, word1}},
    {{"-NO-READ"}, {0, 1, 0, 0, word0, word1}},
    {{"-No_Read"}, {0, 1, 0, 0, word0, word1}},
    {{"-no_reading"}, {0, 1, 0, 0, word0, word1}},
    {{"-no_write"}, {0, 0, 1, 0, word0, word1}},
    {{"-no-write"}, {0, 0, 1, 0, word0, word1}},
    {{"-NO_WRITE"}, {0, 0, 1, 0, word0, word1}},
    {{"-No-Write"}, {0, 0, 1, 0, word0, word1}},
    {{"-no_write=yes"}, {0, 0, 1, 0, word0, word1}},
    {{"-ignore_EP0_errors"}, {0, 0, 0, 1, word0, word1}},
    {{"-IGNORE_ep0_ERRORS_please"}, {0, 0, 0, 1, word0, word1}},
    // Repeated flags stay 1; nothing switches a flag back.
    {{"-no_read", "-no-read", "-no_read"}, {0, 1, 0, 0, word0, word1}},
    {{"-no-write", "-no-read", "-ignore_EP0_errors"}, {0, 1, 1, 1, word0, word1}},
    // The numbers go where they belong, and the last one given stands.
    {{"-device=7"}, {7, 0, 0, 0, word0, word1}},
    {{"-DEVICE=0x1f", "-no-read"}, {31, 1, 0, 0, word0, word1}},
    {{"-device=1", "-device=2"}, {2, 0, 0, 0, word0, word1}},
    {{"-device=-1"}, {0xFFFFFFFFu, 0, 0, 0, word0, word1}},
    {{"-device=0x100000003"}, {3, 0, 0, 0, word0, word1}},
    {{"-data=1,2"}, {0, 0, 0, 0, 1, 2}},
    {{"-data=0x10,32", "-no-write"}, {0, 0, 1, 0, 0x10, 0x20}},
    {{"-data=0XDEADBEEF,0x12345678"}, {0, 0, 0, 0, 0xDEADBEEFu, 0x12345678u}},
    {{"-data=1,2", "-data=3,4"}, {0, 0, 0, 0, 3, 4}},
    // The pattern words are not cleared by other options.
    {{"-data=5,6", "-device=1", "-no_read"}, {1, 1, 0, 0, 5, 6}},
};

std::string describe(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += "[" + argument + "] ";
    }
    return text;
}

struct CommandLineOptions : ::testing::Test {
    void SetUp() override { reset_run_state(); }
    void TearDown() override { reset_run_state(); }
};

TEST_F(CommandLineOptions, EachAcceptedCommandLineYieldsItsOptionsAndPattern) {
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.arguments));
        reset_run_state();
        std::vector<std::string> texts = {"corvantel"};
        texts.insert(texts.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> argv;
        for (std::string& text : texts) {
            argv.push_back(&text[0]);
        }
        argv.push_back(nullptr);

        testing::internal::CaptureStdout();
        const Options options = parse_command_line(static_cast<int>(texts.size()), argv.data());
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(options.device_index, c.yield.device_index);
        EXPECT_EQ(options.no_read, c.yield.no_read);
        EXPECT_EQ(options.no_write, c.yield.no_write);
        EXPECT_EQ(options.ignore_ep0_errors, c.yield.ignore_ep0_errors);
        EXPECT_EQ(run_state.pattern_word0, c.yield.pattern_word0);
        EXPECT_EQ(run_state.pattern_word1, c.yield.pattern_word1);
    }
}

}  // namespace
