// The real program through Linux's own USB stack, one case per run of the guest's table
// (guest_table.sh): its exact output (status lines aside), standard error and exit status, and
// what the reference device logged of the run.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/program_texts.h"
#include "guest_results.h"

namespace {

using guest::CaseResult;
using guest::Setup;

const std::string greeting = "\nPress ESC for exit\n";
const std::string hint =
    "Note, if your host uses Etron USB3.0 driver, consider running\n"
    "Corvantel  with -ignore_EP0_errors option\n"
    "Type   Corvantel -help    for getting help on options\n";
const char status_line[] =
    "\r\\d\\d:\\d\\d:\\d\\d  Read/Write=( *\\d+\\.\\d)/( *\\d+\\.\\d)MB/s  Errors "
    "(PHY/LNK|phy/lnk)=(\\d+)/(\\d+)\r";
const char start_request[] = "C0 01 0001 0000 0015";
const char poll_request[] = "C0 01 0000 0000 0015";

// The codes' texts as README.md's table of the USB driver's errors gives them.
std::string code_text(unsigned code) {
    switch (code) {
        case 31:
            return "A device attached to the system does not work.\r\n";
        case 995:
            return "The I/O operation was cancelled by a thread exit or at the program's "
                   "request.\r\n";
        case 1167:
            return "The device is not connected.\r\n";
    }
    return "?";
}

const std::string control = "Control pipe DeviceIoControl";
const std::string reading = "Read from device";
const std::string writing = "Write to device";

std::string failure(const std::string& what, unsigned code, bool pending) {
    return "\n" + what + " failed (" +
           (pending ? "GetOverlappedResult error code=" : "error code=") + std::to_string(code) +
           ")\n" + code_text(code) + "\n";
}

// The build's guest results, or another run's named by CORVANTEL_GUEST_RESULTS.
std::string results_path() {
    const char* path = getenv("CORVANTEL_GUEST_RESULTS");
    return path != nullptr && *path != '\0' ? path : CORVANTEL_GUEST_RESULTS;
}

const std::map<std::string, CaseResult>& results() {
    static const std::map<std::string, CaseResult> read = guest::read_results(results_path());
    return read;
}

std::vector<std::smatch> status_lines(const std::string& out) {
    static const std::regex pattern(status_line);
    std::vector<std::smatch> lines;
    for (std::sregex_iterator it(out.begin(), out.end(), pattern), end; it != end; ++it) {
        lines.push_back(*it);
    }
    return lines;
}

// The output without its status lines, and without the monitor's greeting, which its own
// thread prints anywhere after the echo lines; "?" when the greeting is not there once.
std::string without_monitor(const std::string& out, size_t echo_end, bool monitor) {
    static const std::regex pattern(status_line);
    std::string text = std::regex_replace(out, pattern, "");
    if (!monitor) {
        return text;
    }
    const size_t at = text.find(greeting, echo_end);
    if (at == std::string::npos || text.find(greeting, at + 1) != std::string::npos) {
        return "?";
    }
    return text.erase(at, greeting.size());
}

// The monitor's thread ends with a newline of its own as the run stops; under a loaded host it
// may come after what the other threads print during the stop. True when `text` is `expected`
// with that one newline somewhere after `from`.
bool with_monitor_newline(const std::string& text, const std::string& expected, size_t from) {
    if (text.size() != expected.size() + 1) {
        return false;
    }
    for (size_t at = from; at < text.size(); ++at) {
        if (text[at] == '\n' && text.compare(0, at, expected, 0, at) == 0 &&
            text.compare(at + 1, std::string::npos, expected, at) == 0) {
            return true;
        }
    }
    return false;
}

long poll_gap_ms(const std::vector<Setup>& setups, size_t i) {
    return setups[i].ms - setups[i - 1].ms;
}

// The start request's SETUP exactly, then polls with wValue 0 about a second apart, every one
// answered with the whole reply.
void expect_start_and_polls(const CaseResult& r, size_t least_polls) {
    const std::vector<Setup> setups = r.vendor_setups();
    ASSERT_GE(setups.size(), 1 + least_polls);
    EXPECT_EQ(setups[0].packet, start_request);
    for (size_t i = 1; i < setups.size(); ++i) {
        EXPECT_EQ(setups[i].packet, poll_request) << "vendor request " << i + 1;
        if (i >= 2) {
            EXPECT_GE(poll_gap_ms(setups, i), 700) << "vendor request " << i + 1;
            EXPECT_LE(poll_gap_ms(setups, i), 2500) << "vendor request " << i + 1;
        }
    }
}

// Both directions moved data, every OUT word was the pattern, the last status line shows both
// rates above zero.
void expect_streamed(const CaseResult& r) {
    EXPECT_GT(r.total("out_bytes"), 0);
    EXPECT_GT(r.total("in_bytes"), 0);
    EXPECT_EQ(r.total("mismatches"), 0);
    const std::vector<std::smatch> lines = status_lines(r.out);
    ASSERT_FALSE(lines.empty());
    bool moving = false;
    for (const std::smatch& line : lines) {
        moving = moving || (std::stod(line[1].str()) > 0 && std::stod(line[2].str()) > 0);
    }
    EXPECT_TRUE(moving) << "no status line shows both rates above zero";
}

void expect_speed(const CaseResult& r, const std::string& speed) {
    const std::vector<Setup> setups = r.standard_setups();
    auto device = std::find_if(setups.begin(), setups.end(), [](const Setup& s) {
        return s.packet.compare(0, 10, "80 06 0100") == 0;
    });
    ASSERT_NE(device, setups.end());
    EXPECT_NE(device->outcome.find("speed=" + speed), std::string::npos) << device->outcome;
}

void streams(const CaseResult& r) {
    expect_start_and_polls(r, 2);
    expect_streamed(r);
    expect_speed(r, "super");
}

// PHY 5 and LNK 100 at the first request, up 1 and 10 at each later one: the last status line
// shows the counts of one of the answered polls.
void streams_with_counts(const CaseResult& r) {
    streams(r);
    const std::vector<std::smatch> lines = status_lines(r.out);
    ASSERT_FALSE(lines.empty());
    const long long phy = std::stoll(lines.back()[4].str());
    const long long lnk = std::stoll(lines.back()[5].str());
    const long long answered = static_cast<long long>(r.vendor_setups().size());
    EXPECT_GE(phy, 6);
    EXPECT_LE(phy, 5 + answered - 1);
    EXPECT_EQ(lnk, 100 + 10 * (phy - 5)) << lines.back()[0].str();
}

void pattern_mismatch_seen(const CaseResult& r) {
    EXPECT_GT(r.total("mismatches"), 0) << "the device checks the words it was told";
    const std::vector<const guest::LogLine*> lines = r.lines("mismatch");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0]->rest.find("word=0x00000000 want=0x12345678"), std::string::npos)
        << lines[0]->rest;
}

void never_opened(const CaseResult& r) {
    EXPECT_EQ(r.total("controls"), 0);
    EXPECT_EQ(r.total("out_transfers") + r.total("in_transfers"), 0);
}

void held_elsewhere(const CaseResult& r) {
    EXPECT_EQ(r.holder_exit, 0) << "the first program ran on and ended by its signal";
    char path[96];
    snprintf(path, sizeof path, "\\\\?\\usb#bus_%03d&port_1#{ae18aa60-7f6a-11d4-97dd-00010229b959}",
             r.bus);
    EXPECT_EQ(r.err, std::string("FAILED to open ") + path + ", error=32\n");
}

std::function<void(const CaseResult&)> stalled(const char* line, long transfers_before,
                                               const char* counter) {
    return [=](const CaseResult& r) {
        const std::vector<const guest::LogLine*> stalls = r.lines("stall");
        ASSERT_EQ(stalls.size(), 1u);
        EXPECT_EQ(stalls[0]->rest, line);
        EXPECT_EQ(r.total(counter), transfers_before);
    };
}

void start_request_stalled(const CaseResult& r) {
    const std::vector<Setup> setups = r.vendor_setups();
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].packet, start_request);
    EXPECT_EQ(setups[0].outcome, "stalled");
    EXPECT_EQ(r.total("out_transfers") + r.total("in_transfers"), 0) << "no transfer after it";
}

void poll_stalled(const CaseResult& r) {
    const std::vector<Setup> setups = r.vendor_setups();
    ASSERT_EQ(setups.size(), 3u);
    EXPECT_EQ(setups[0].packet, start_request);
    EXPECT_EQ(setups[2].packet, poll_request);
    EXPECT_EQ(setups[2].outcome, "stalled");
}

void poll_stalled_and_run_went_on(const CaseResult& r) {
    const std::vector<Setup> setups = r.vendor_setups();
    ASSERT_GE(setups.size(), 4u);
    EXPECT_EQ(setups[2].outcome, "stalled");
    EXPECT_EQ(setups[3].packet, poll_request) << "the polls go on";
    EXPECT_EQ(setups[3].outcome, "answered=21");
    expect_streamed(r);
}

void short_reply(const CaseResult& r) {
    const std::vector<Setup> setups = r.vendor_setups();
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].outcome, "answered=12");
}

// Never answered: after the stop signal the program waits its second of grace, then cancels;
// it ends soon after.
std::function<void(const CaseResult&)> never_answered(const char* line) {
    return [=](const CaseResult& r) {
        if (line[0] == 'C') {
            const std::vector<Setup> setups = r.vendor_setups();
            ASSERT_EQ(setups.size(), 3u);
            EXPECT_EQ(setups[2].outcome, "unanswered");
        } else {
            const std::vector<const guest::LogLine*> hangs = r.lines("hang");
            ASSERT_EQ(hangs.size(), 1u);
            EXPECT_EQ(hangs[0]->rest, line);
        }
        const long after_stop = r.elapsed_ms - r.stop_s * 1000L;
        EXPECT_GE(after_stop, 900) << "the grace of a second comes first";
        EXPECT_LE(after_stop, 6000);
    };
}

void at_high_speed(const CaseResult& r) {
    expect_start_and_polls(r, 2);
    expect_streamed(r);
    expect_speed(r, "high");
}

struct Expectation {
    std::string name;
    int exit_status;
    std::string echo;      // the options' echo lines after the banner
    bool monitor;          // the monitor ran: its greeting is in the output
    std::string messages;  // the output after the echo; without the greeting, the status lines
                           // and the monitor's last newline
    std::string err;
    std::function<void(const CaseResult&)> check;
};

void PrintTo(const Expectation& e, std::ostream* out) {
    *out << e.name;
}

const std::string data_echo = "Data pattern = 0x12345678,0xA5A5A5A5\n";
const std::string cannot_open_0 = "\nERROR:  Cannot open device 0\n";

std::vector<Expectation> table() {
    return {
        {"stream_default", 0, "", true, "", "", streams_with_counts},
        {"stream_data", 0, data_echo, true, "", "", streams},
        {"pattern_checked", 0, "", true, "", "", pattern_mismatch_seen},
        {"device_1_of_one", 3, "Device index = 1\n", false, "\nERROR:  Cannot open device 1\n", "",
         never_opened},
        {"held_by_another_process", 3, "", false, cannot_open_0, "", held_elsewhere},
        {"usb_filter_names_the_device", 0, "", true, "", "", streams},
        {"usb_filter_names_another", 3, "", false, cannot_open_0, "", never_opened},
        {"stalled_read", 2, "", true, failure(reading, 31, true), "",
         stalled("in transfer=20", 19, "in_transfers")},
        {"stalled_write", 2, "", true, failure(writing, 31, true), "",
         stalled("out transfer=20", 19, "out_transfers")},
        {"stalled_start_request", 2, "", true, failure(control, 31, true), "",
         start_request_stalled},
        {"stalled_poll", 3, "", true, failure(control, 31, true) + hint, "", poll_stalled},
        {"stalled_poll_ignored", 0, "", true, "", "", poll_stalled_and_run_went_on},
        {"short_status_reply", 2, "", true,
         "\nDevice returned less info than expected (12 bytes of 21)\n", "", short_reply},
        {"read_never_answered", 0, "", true,
         "Cancelling read operation\n" + failure(reading, 995, true), "",
         never_answered("in transfer=10")},
        {"write_never_answered", 0, "", true,
         "Cancelling write operation\n" + failure(writing, 995, true), "",
         never_answered("out transfer=10")},
        {"control_never_answered", 3, "", true,
         "\nCancelling Control pipe request\n" + failure(control, 995, true), "",
         never_answered("C")},
        {"high_speed_device", 0, "", true, "", "", at_high_speed},
        {"usb2_port", 0, "", true, "", "", at_high_speed},
    };
}

const CaseResult* find_case(const std::string& name) {
    auto found = results().find(name);
    return found == results().end() ? nullptr : &found->second;
}

class GuestRun : public ::testing::TestWithParam<Expectation> {};

TEST_P(GuestRun, OutputExitStatusAndDeviceLog) {
    const Expectation& e = GetParam();
    const CaseResult* r = find_case(e.name);
    ASSERT_NE(r, nullptr) << "no result for " << e.name << " in " << results_path();
    const std::string head = testing_support::banner + e.echo;
    EXPECT_EQ(r->exit_status, e.exit_status) << r->out;
    EXPECT_EQ(r->out.compare(0, head.size(), head), 0) << r->out;
    const std::string text = without_monitor(r->out, head.size(), e.monitor);
    if (e.monitor) {
        EXPECT_TRUE(with_monitor_newline(text, head + e.messages, head.size()))
            << "expected, and the monitor's newline:\n"
            << head + e.messages << "\nseen:\n"
            << r->out;
    } else {
        EXPECT_EQ(text, head + e.messages) << r->out;
    }
    if (e.name != "held_by_another_process") {
        EXPECT_EQ(r->err, e.err);
    }
    e.check(*r);
}

INSTANTIATE_TEST_SUITE_P(Table, GuestRun, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Expectation>& info) {
                             return info.param.name;
                         });

// An unplug while the program streams or idles: the failures it prints are 1167 each, a
// transfer's while it was pending or its next one refused at once, with nothing else; the
// run ends by itself, soon after the device went away.
struct UnplugExpectation {
    std::string name;
    bool streaming;
};

void PrintTo(const UnplugExpectation& e, std::ostream* out) {
    *out << e.name;
}

class Unplugged : public ::testing::TestWithParam<UnplugExpectation> {};

TEST_P(Unplugged, EndsWith1167AndItsExitStatus) {
    const UnplugExpectation& e = GetParam();
    const CaseResult* r = find_case(e.name);
    ASSERT_NE(r, nullptr) << "no result for " << e.name;
    const std::string head = testing_support::banner;
    std::string rest = without_monitor(r->out, head.size(), true);
    ASSERT_EQ(rest.compare(0, head.size(), head), 0) << r->out;
    rest.erase(0, head.size());
    // Each direction fails once at most: pending, or refused at once; a pending one may follow
    // that direction's cancel message, when the stack took longer than the second of grace to
    // end it; a poll without the hint when the run was already stopping. The monitor's newline
    // comes once, anywhere after the first failure.
    struct Token {
        const std::string* what;
        bool cancel;
        bool pending;
        std::string text;
    };
    std::vector<Token> tokens;
    for (const std::string* what : {&control, &reading, &writing}) {
        if (what != &control && !e.streaming) {
            continue;
        }
        const std::string suffix = what == &control ? hint : "";
        tokens.push_back({what, false, true, failure(*what, 1167, true) + suffix});
        tokens.push_back({what, false, false, failure(*what, 1167, false) + suffix});
        if (what == &control) {
            tokens.push_back({what, false, true, failure(*what, 1167, true)});
        }
        tokens.push_back({what, true, false,
                          what == &control   ? "\nCancelling Control pipe request\n"
                          : what == &reading ? "Cancelling read operation\n"
                                             : "Cancelling write operation\n"});
    }
    // Longest first: a failure with the hint before the same failure without it.
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const Token& a, const Token& b) { return a.text.size() > b.text.size(); });
    std::vector<const std::string*> failed, cancelled;
    bool data_failed = false, control_failed = false, monitor_ended = false;
    while (!rest.empty()) {
        auto token = std::find_if(tokens.begin(), tokens.end(), [&](const Token& t) {
            return rest.compare(0, t.text.size(), t.text) == 0;
        });
        if (token == tokens.end() && !monitor_ended && rest[0] == '\n') {
            monitor_ended = true;
            rest.erase(0, 1);
            continue;
        }
        ASSERT_NE(token, tokens.end()) << "not a 1167 failure: " << rest << "\nwhole output:\n"
                                       << r->out;
        const std::string* what = token->what;
        const bool was_cancelled =
            std::find(cancelled.begin(), cancelled.end(), what) != cancelled.end();
        ASSERT_TRUE(std::find(failed.begin(), failed.end(), what) == failed.end())
            << "one failure of " << *what << " at most: " << r->out;
        if (token->cancel) {
            ASSERT_FALSE(was_cancelled) << r->out;
            cancelled.push_back(what);
        } else {
            ASSERT_TRUE(!was_cancelled || token->pending)
                << "a cancelled request pended: " << r->out;
            failed.push_back(what);
            (what == &control ? control_failed : data_failed) = true;
        }
        rest.erase(0, token->text.size());
    }
    for (const std::string* what : cancelled) {
        EXPECT_TRUE(std::find(failed.begin(), failed.end(), what) != failed.end())
            << "the cancelled request's failure follows: " << r->out;
    }
    EXPECT_TRUE(monitor_ended) << r->out;
    if (e.streaming) {
        EXPECT_TRUE(data_failed) << r->out;
        if (control_failed) {  // a poll that met the unplug fails the run as a poll does
            EXPECT_TRUE(r->exit_status == 2 || r->exit_status == 3) << r->out;
        } else {
            EXPECT_EQ(r->exit_status, 2) << r->out;
        }
    } else {
        EXPECT_TRUE(control_failed) << r->out;
        EXPECT_EQ(r->exit_status, 3) << r->out;
    }
    EXPECT_EQ(r->err, "");
    ASSERT_EQ(r->lines("unplug").size(), 1u);
    EXPECT_EQ(r->lines("disconnect").size(), 1u);
    EXPECT_LT(r->elapsed_ms, r->stop_s * 1000L) << "the run ended by itself, not by the signal";
    expect_start_and_polls(*r, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Unplugged,
                         ::testing::Values(UnplugExpectation{"unplug_streaming_1", true},
                                           UnplugExpectation{"unplug_streaming_2", true},
                                           UnplugExpectation{"unplug_streaming_3", true},
                                           UnplugExpectation{"unplug_idle", false}),
                         [](const ::testing::TestParamInfo<UnplugExpectation>& info) {
                             return info.param.name;
                         });

}  // namespace
