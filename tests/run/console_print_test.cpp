// print_out and print_err: each print reaches its stream in one write, whole, with its exact
// text, also when threads print at once and when the text outgrows the local buffer. Built for
// every platform: under Wine the writes are those of the Windows runtime.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#ifndef _WIN32
#include <stdio_ext.h>
#endif

#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "monitor/monitor_state.h"
#include "run/console_print.h"
#include "run/run_state.h"
#include "support/write_records.h"

namespace {

using testing_support::without_carriage_returns_before_newlines;
using testing_support::WriteRecords;
using testing_support::writes_during;

std::vector<std::string> plain(const std::vector<std::string>& writes) {
    std::vector<std::string> texts;
    for (const std::string& write : writes) {
        texts.push_back(without_carriage_returns_before_newlines(write));
    }
    return texts;
}

TEST(ConsolePrint, EachMessageOfTheToolIsOneWriteWithItsExactText) {
    // The banner and the echo lines, through the tool's own command line.
    WriteRecords records = writes_during(1, [] {
        char program[] = "corvantel";
        char device[] = "-device=3";
        char data[] = "-data=0x12345678,0xA5A5A5A5";
        char* arguments[] = {program, device, data, nullptr};
        const DWORD saved[2] = {run_state.pattern_word0, run_state.pattern_word1};
        parse_command_line(3, arguments);
        run_state.pattern_word0 = saved[0];
        run_state.pattern_word1 = saved[1];
    });
    ASSERT_TRUE(records.ok);
    EXPECT_EQ(plain(records.writes),
              (std::vector<std::string>{"Corvantel version. 1.2\n", "Device index = 3\n",
                                        "Data pattern = 0x12345678,0xA5A5A5A5\n"}));

    // The status line, which has no newline and counts on reaching the console at once.
    records = writes_during(1, [] {
        MonitorState state;
        start_monitor_state(&state, 0u);
        strcpy(state.time_text, "00:01:40");
        state.read_rate = 379.9 * 1048576.0;
        state.write_rate = 12.25 * 1048576.0;
        state.phy_total = 4294967301ull;
        state.lnk_total = 7ull;
        print_status_line(&state);
    });
    ASSERT_TRUE(records.ok);
    EXPECT_EQ(records.writes,
              (std::vector<std::string>{
                  "\r00:01:40  Read/Write=379.9/ 12.2MB/s  Errors PHY/LNK=4294967301/7\r"}));
}

// How the runtime buffers a stream, read from the stream itself.
struct Buffering {
    bool unbuffered;
    bool by_line;
    size_t size;
};

Buffering buffering_of(FILE* stream) {
#ifdef _WIN32
    // The Windows runtime's FILE is open: an unbuffered stream has a buffer of a byte or two.
    return {(stream->_flag & _IONBF) != 0, false, static_cast<size_t>(stream->_bufsiz)};
#else
    // GNU C: an unbuffered stream has a buffer of one byte.
    return {__fbufsize(stream) <= 1, __flbf(stream) != 0, __fbufsize(stream)};
#endif
}

TEST(ConsolePrint, BothStandardStreamsAreFullyBufferedWithRoomForTheLongestMessage) {
    start_console_streams();
    static_assert(
        static_cast<int>(CONSOLE_STREAM_BUFFER_SIZE) > static_cast<int>(CONSOLE_MESSAGE_SIZE),
        "a message that fits the local text must fit the stream's buffer");
    for (FILE* stream : {stdout, stderr}) {
        SCOPED_TRACE(stream == stdout ? "standard output" : "standard error");
        const Buffering buffering = buffering_of(stream);
        EXPECT_FALSE(buffering.unbuffered);
        EXPECT_FALSE(buffering.by_line);
        EXPECT_EQ(buffering.size, static_cast<size_t>(CONSOLE_STREAM_BUFFER_SIZE));
    }
}

TEST(ConsolePrint, StandardErrorGetsItsOwnWriteAndStandardOutputNothing) {
    WriteRecords on_output;
    const WriteRecords on_error = writes_during(2, [&on_output] {
        on_output = writes_during(1, [] {
            print_err("FAILED to open %s, error=%lu\n", "\\\\?\\root#device#0000", 32ul);
        });
    });
    ASSERT_TRUE(on_error.ok);
    ASSERT_TRUE(on_output.ok);
    EXPECT_EQ(plain(on_error.writes),
              (std::vector<std::string>{"FAILED to open \\\\?\\root#device#0000, error=32\n"}));
    EXPECT_TRUE(on_output.writes.empty());
}

TEST(ConsolePrint, TextsOfEveryLengthGoOutWholeAndTheirLengthIsReturned) {
    struct LengthCase {
        size_t length;
        bool one_write;  // false: a runtime may cut the write itself, but keeps it whole
    };
    // The tool's longest message, the usage text, is under 1000 bytes. Beyond that, Windows
    // runtimes cut a text-mode write into pieces of their own (Wine's of 2047 bytes), so only the
    // order and wholeness of the bytes are asked: the local buffer (2048) and the heap.
    const LengthCase cases[] = {{1, true},     {999, true},   {1000, true},  {2047, false},
                                {2048, false}, {2049, false}, {70000, false}};
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length - 1, 'x');
        for (size_t i = 0; i < text.size(); i += 61) {
            text[i] = static_cast<char>('a' + i % 26);
        }
        text += '|';
        int returned = -2;
        const WriteRecords records =
            writes_during(1, [&] { returned = print_out("%s", text.c_str()); });
        ASSERT_TRUE(records.ok);
        EXPECT_EQ(returned, static_cast<int>(c.length));
        if (c.one_write) {
            EXPECT_EQ(records.writes.size(), 1u);
        }
        std::string joined;
        for (const std::string& write : records.writes) {
            joined += write;
        }
        EXPECT_TRUE(joined == text)
            << "got " << joined.size() << " bytes in " << records.writes.size() << " writes";
    }
}

TEST(ConsolePrint, PrintsFromSeveralThreadsAtOnceStayWhole) {
    enum { THREADS = 4, PRINTS = 150 };
    const WriteRecords records = writes_during(1, [] {
        std::vector<std::thread> printers;
        for (int t = 0; t < THREADS; ++t) {
            printers.emplace_back([t] {
                for (int i = 0; i < PRINTS; ++i) {
                    print_out("\rthread %d print %03d  Read/Write=%5.1lf/%5.1lfMB/s  %s\r", t, i,
                              1.5 * i, 2.5 * t, "--------------------------------");
                }
            });
        }
        for (std::thread& printer : printers) {
            printer.join();
        }
    });
    ASSERT_TRUE(records.ok);
    ASSERT_EQ(records.writes.size(), static_cast<size_t>(THREADS * PRINTS));
    std::vector<int> next(THREADS, 0);
    for (const std::string& write : records.writes) {
        int thread = -1;
        int print = -1;
        ASSERT_EQ(sscanf(write.c_str(), "\rthread %d print %d", &thread, &print), 2) << write;
        ASSERT_TRUE(thread >= 0 && thread < THREADS) << write;
        // Each thread's prints arrive whole and in its own order.
        EXPECT_EQ(print, next[thread]) << write;
        next[thread] = print + 1;
        char expected[160];
        snprintf(expected, sizeof expected,
                 "\rthread %d print %03d  Read/Write=%5.1f/%5.1fMB/s  %s\r", thread, print,
                 1.5 * print, 2.5 * thread, "--------------------------------");
        EXPECT_EQ(write, std::string(expected));
    }
}

}  // namespace
