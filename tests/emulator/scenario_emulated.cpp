// The scenario parser: every key with its values, and the items it must refuse.
#include <gtest/gtest.h>

#include <string>

#include "emulator/emulator.h"

namespace {

using emulator::Scenario;

// The three inputs are null, empty, and items made only of spaces and semicolons. Each must parse
// (result 0) to the defaults checked below.
TEST(ScenarioTest, DefaultsForNullAndEmpty) {
    for (const char* text : {static_cast<const char*>(nullptr), "", " ; ;"}) {
        Scenario s;
        // 77 is no default, so finding 1 afterwards shows the parser overwrites the whole record
        // rather than patching the one it was given.
        s.devices = 77;
        // A null error pointer must be accepted: the caller may want no message.
        ASSERT_EQ(emulator::parse_scenario(text, &s, nullptr), 0);
        EXPECT_EQ(s.devices, 1u);
        EXPECT_EQ(s.read_mbps, 380u);
        EXPECT_EQ(s.write_mbps, 380u);
        EXPECT_EQ(s.ep0_bytes, 59u);
        EXPECT_EQ(s.ep0_us, 125u);
        EXPECT_FALSE(s.has_locked);
        EXPECT_EQ(s.read_fail.nth.k, 0u);
    }
}

// Values may be hex (0x10 gives 16) or decimal, a value keeps its inner spaces (the trace path),
// and items may start with a space after the ';'.
TEST(ScenarioTest, EveryKeyIsRead) {
    const char* text =
        "devices=3; locked=2;read_mbps=0x10;write_mbps=7;at_once=1;"
        "read_fail=4;write_fail=5+:121;ep0_fail=1:0x1F:at_once;read_hang=6;write_hang=7+;"
        "ep0_hang=8;read_short=2:1000;write_short=3+:1;ep0_bytes=38;ep0_us=0;"
        "phy=0x0807060504030201;lnk=5:0xFFFFFFFFFFFFFFFF;no_cancelioex=1;tick_start=4294967000;"
        "trace=/tmp/some trace.txt;event_fail=1;thread_fail=2;alloc_fail=3";
    Scenario s;
    std::string error;
    ASSERT_EQ(emulator::parse_scenario(text, &s, &error), 0) << error;
    EXPECT_EQ(s.devices, 3u);
    EXPECT_TRUE(s.has_locked);
    EXPECT_EQ(s.locked, 2u);
    EXPECT_EQ(s.read_mbps, 16u);
    EXPECT_EQ(s.write_mbps, 7u);
    EXPECT_TRUE(s.at_once);
    EXPECT_EQ(s.read_fail.nth.k, 4u);
    EXPECT_FALSE(s.read_fail.nth.and_later);
    // read_fail=4 names no code, yet 31 is expected. That is the value ep0_fail spells as 0x1F, so
    // 31 is what an omitted code becomes.
    EXPECT_EQ(s.read_fail.code, 31u);
    EXPECT_FALSE(s.read_fail.at_once);
    EXPECT_TRUE(s.write_fail.nth.and_later);
    EXPECT_EQ(s.write_fail.code, 121u);
    EXPECT_EQ(s.ep0_fail.code, 31u);
    EXPECT_TRUE(s.ep0_fail.at_once);
    EXPECT_EQ(s.read_hang.k, 6u);
    EXPECT_TRUE(s.write_hang.and_later);
    EXPECT_EQ(s.ep0_hang.k, 8u);
    EXPECT_EQ(s.read_short.nth.k, 2u);
    EXPECT_EQ(s.read_short.bytes, 1000u);
    EXPECT_TRUE(s.write_short.nth.and_later);
    EXPECT_EQ(s.ep0_bytes, 38u);
    EXPECT_EQ(s.ep0_us, 0u);
    EXPECT_EQ(s.phy.start, 0x0807060504030201ull);
    // A single value for phy sets only the start; the step stays 0. lnk's second value fills the
    // step, here the largest 64-bit number.
    EXPECT_EQ(s.phy.step, 0u);
    EXPECT_EQ(s.lnk.start, 5u);
    EXPECT_EQ(s.lnk.step, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_TRUE(s.no_cancelioex);
    EXPECT_TRUE(s.has_tick_start);
    // 4294967000 still fits the 32-bit tick, 295 below its wrap.
    EXPECT_EQ(s.tick_start, 4294967000u);
    EXPECT_EQ(s.trace, "/tmp/some trace.txt");
    EXPECT_EQ(s.event_fail, 1u);
    EXPECT_EQ(s.thread_fail, 2u);
    EXPECT_EQ(s.alloc_fail, 3u);
}

// Nth{k, and_later} matches request k alone, or k and every later one. A default Nth never
// matches, which is why a read_fail.nth.k of 0 in the defaults means no failure is injected.
TEST(ScenarioTest, NthMatchesItsRequestOrEveryLaterOne) {
    const emulator::Nth third{3, false};
    const emulator::Nth from_third{3, true};
    const emulator::Nth never;
    for (uint64_t n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(third.matches(n), n == 3);
        EXPECT_EQ(from_third.matches(n), n >= 3);
        EXPECT_FALSE(never.matches(n));
    }
}

// Each refused text must return 1 and put the named text into the message. The case
// devices=1;locked=x shows an earlier valid item is not applied either, so nothing is written
// until every item has passed.
TEST(ScenarioTest, BadItemsAreRefusedWithAMessageNamingThem) {
    struct Case {
        const char* text;
        const char* named;  // must appear in the message
    };
    const Case cases[] = {
        {"bogus=1", "'bogus'"},
        {"devices", "'devices'"},
        {"Devices=1", "'Devices'"},
        {"devices=", "devices"},
        {"devices=x", "'x'"},
        {"devices=-1", "'-1'"},
        {"devices=4294967296", "4294967296"},
        {"read_mbps=1.5", "'1.5'"},
        {"at_once=2", "'2'"},
        {"read_fail=0", "read_fail"},
        {"read_fail=1:", "read_fail"},
        {"read_fail=1:31:later", "'1:31:later'"},
        {"read_fail=+", "read_fail"},
        {"write_hang=1++", "write_hang"},
        {"read_short=1", "read_short"},
        {"read_short=1:", "read_short"},
        {"phy=1:2:3", "phy"},
        {"phy=0x", "phy"},
        {"lnk=18446744073709551616", "lnk"},
        {"trace=", "trace"},
        {"devices=1;locked=x", "locked"},
        // Values that read well but make no sense: a failure that succeeds, a failure that is
        // still pending, a code beyond the platform's 16 bits, more bytes than a buffer holds.
        {"read_fail=5:0", "'5:0'"},
        {"write_fail=5:997:at_once", "'5:997:at_once'"},
        {"ep0_fail=5:2147483649", "'5:2147483649'"},
        {"read_fail=5:0x10000", "'5:0x10000'"},
        {"read_short=3+:70000", "'3+:70000'"},
        {"write_short=1:65537", "'1:65537'"},
        {"ep0_bytes=100000", "'100000'"},
        {"ep0_bytes=60", "'60'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Scenario s;
        s.devices = 77;
        std::string error;
        EXPECT_EQ(emulator::parse_scenario(c.text, &s, &error), 1);
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        // The value set before parsing is still there after a failed parse.
        EXPECT_EQ(s.devices, 77u);  // untouched on failure
    }
}

// These values are the limits of the ranges the refusal cases probe. 65535 is the top of the
// 16-bit code, while 0x10000 is refused. 65536 bytes is accepted, while 65537 is refused.
// ep0_bytes 59 is accepted, while 60 is refused.
TEST(ScenarioTest, TheLimitsOfCodesAndByteCountsAreAccepted) {
    Scenario s;
    ASSERT_EQ(emulator::parse_scenario(
                  "read_fail=1:65535;write_fail=1:1;read_short=1:65536;ep0_bytes=59", &s, nullptr),
              0);
    EXPECT_EQ(s.read_fail.code, 65535u);
    EXPECT_EQ(s.write_fail.code, 1u);
    EXPECT_EQ(s.read_short.bytes, 65536u);
    EXPECT_EQ(s.ep0_bytes, 59u);
}

TEST(ScenarioTest, ConfigureRefusesABadScenarioAndKeepsTheOneInForce) {
    // configure holds a scenario for the whole process, which current_scenario() reads back.
    ASSERT_EQ(emulator::configure("devices=4", nullptr), 0);
    std::string error;
    EXPECT_EQ(emulator::configure("devices=2;bogus=1", &error), 1);
    EXPECT_EQ(error, "unknown scenario key 'bogus'");
    EXPECT_EQ(emulator::current_scenario().devices, 4u);
    // An NTSTATUS reads well (a kernel test driver takes it) but is no code of this device's.
    Scenario parsed;
    // The same NTSTATUS is valid to parse_scenario: only configure rejects it.
    EXPECT_EQ(emulator::parse_scenario("read_fail=1:0xC000009D", &parsed, nullptr), 0);
    EXPECT_EQ(emulator::configure("devices=2;read_fail=1:0xC000009D", &error), 1);
    EXPECT_NE(error.find("'read_fail' has an NTSTATUS"), std::string::npos) << error;
    EXPECT_EQ(emulator::current_scenario().devices, 4u);
    // An empty scenario restores the defaults, so later tests do not inherit devices=4.
    EXPECT_EQ(emulator::configure("", nullptr), 0);
    EXPECT_EQ(emulator::current_scenario().devices, 1u);
}

}  // namespace
