// The stand-in's clean-up calls overwrite the last error when they succeed, as the platform's
// may, so that a caller's keeping of an earlier error across its clean-up is put to the test
// (the device open restores the error of the step that failed).
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

const DWORD sentinel = 0xdeadbeef;

TEST(CleanUpLastError, HeapFreeAndDestroyingADeviceSetOverwriteIt) {
    void* memory = HeapAlloc(GetProcessHeap(), 0, 64);
    ASSERT_NE(memory, nullptr);
    SetLastError(sentinel);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, memory));
    EXPECT_NE(GetLastError(), sentinel);

    const GUID any_class = {0x12345678u, 0x1234u, 0x5678u, {1, 2, 3, 4, 5, 6, 7, 8}};
    HDEVINFO set =
        SetupDiGetClassDevsA(&any_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SetLastError(sentinel);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_NE(GetLastError(), sentinel);
}

}  // namespace
