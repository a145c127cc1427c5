// system_error_text against the real system's message table, under Wine for both Windows builds:
// a text with inserts comes back with its "%1" as written, in the user's own language.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "device/error_text.h"

namespace {

// The system's text for `code` in the language the user reads, or "" when it has none.
std::string text_in_user_language(DWORD code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, code, GetUserDefaultUILanguage(), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string copy = length != 0 && text != nullptr ? std::string(text) : std::string();
    LocalFree(text);
    return copy;
}

TEST(ErrorTextInserts, TextsWithInsertsComeBackUnexpandedInTheUsersLanguage) {
    // Both texts carry inserts on Windows and under Wine: 193 a bad program file ("%1"), 317 a
    // message missing from a message file ("%1" and "%2").
    for (DWORD code : {193u, 317u}) {
        SCOPED_TRACE(code);
        char* text = system_error_text(code);
        ASSERT_NE(text, nullptr) << "no text at all: were the inserts expanded from no arguments?";
        const std::string got(text);
        release_error_text(text);
        EXPECT_NE(got.find("%1"), std::string::npos) << got;
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
        const std::string expected = text_in_user_language(code);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
