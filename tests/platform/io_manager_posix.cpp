// The stand-in's I/O manager against a driver of the tests' own, whose completions the test
// controls: how a request ends at once, pending or refused, what its OVERLAPPED and event show,
// which requests a cancel reaches, and how a close waits for what is in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "portable/errors.h"
#include "portable/io_manager.h"
#include "portable/standin_control.h"

namespace {

using standin::IoRequest;
using standin::IoStart;

// The fake driver's state; every field under `lock`.
struct FakeDevice {
    std::mutex lock;
    std::condition_variable changed;
    IoStart next = {IoStart::pending, 0, 0};
    bool complete_inside = false;  // a pending request is completed before io_control returns
    std::vector<IoRequest*> taken;
    std::vector<IoRequest*> cancelled;
    int opens = 0;
    int closes = 0;
    DWORD open_error = 0;
};

FakeDevice fake;

bool fake_serves() {
    return true;
}

unsigned fake_count(const GUID*) {
    return 2;
}

size_t fake_path(const GUID*, unsigned index, char* path, size_t size) {
    if (index >= 2) {
        return 0;
    }
    return static_cast<size_t>(snprintf(path, size, "fake#%u", index));
}

DWORD fake_open(const char* path, bool, void** device) {
    std::lock_guard<std::mutex> hold(fake.lock);
    if (std::string(path) != "fake#0" && std::string(path) != "fake#1") {
        return ERROR_FILE_NOT_FOUND;
    }
    if (fake.open_error != 0) {
        return fake.open_error;
    }
    ++fake.opens;
    *device = &fake;
    return 0;
}

IoStart fake_io_control(void*, IoRequest* request) {
    std::unique_lock<std::mutex> hold(fake.lock);
    const IoStart start = fake.next;
    if (start.kind == IoStart::pending) {
        fake.taken.push_back(request);
    }
    fake.changed.notify_all();
    if (start.kind == IoStart::pending && fake.complete_inside) {
        fake.taken.pop_back();
        hold.unlock();
        standin::complete_request(request, 0, 7);
    }
    return start;
}

void fake_cancel(void*, IoRequest* request) {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.cancelled.push_back(request);
    fake.changed.notify_all();
}

void fake_close(void*) {
    std::lock_guard<std::mutex> hold(fake.lock);
    // Nothing may be in flight when the device is released.
    EXPECT_TRUE(fake.taken.empty());
    ++fake.closes;
    fake.changed.notify_all();
}

const standin::Driver fake_driver = {
    "fake", fake_serves, fake_count, fake_path, fake_open, fake_io_control, fake_cancel, fake_close,
};

// The fake's request for an OVERLAPPED, and its completion by the test.
IoRequest* taken_request(size_t index) {
    std::unique_lock<std::mutex> hold(fake.lock);
    fake.changed.wait_for(hold, std::chrono::seconds(10),
                          [index] { return fake.taken.size() > index; });
    return fake.taken.size() > index ? fake.taken[index] : nullptr;
}

void complete(IoRequest* request, DWORD code, DWORD bytes) {
    {
        std::lock_guard<std::mutex> hold(fake.lock);
        for (auto it = fake.taken.begin(); it != fake.taken.end(); ++it) {
            if (*it == request) {
                fake.taken.erase(it);
                break;
            }
        }
    }
    standin::complete_request(request, code, bytes);
}

// Ends every request still in flight, before the test's OVERLAPPED records go.
void end_all() {
    std::vector<IoRequest*> left;
    {
        std::lock_guard<std::mutex> hold(fake.lock);
        left = fake.taken;
    }
    for (IoRequest* request : left) {
        complete(request, ERROR_OPERATION_ABORTED, 0);
    }
}

int closes() {
    std::lock_guard<std::mutex> hold(fake.lock);
    return fake.closes;
}

size_t cancel_count() {
    std::lock_guard<std::mutex> hold(fake.lock);
    return fake.cancelled.size();
}

bool was_cancelled(IoRequest* request) {
    std::lock_guard<std::mutex> hold(fake.lock);
    for (IoRequest* cancelled : fake.cancelled) {
        if (cancelled == request) {
            return true;
        }
    }
    return false;
}

// One request's OVERLAPPED with its manual-reset event.
struct Overlapped {
    Overlapped() { record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(record.hEvent); }
    bool signalled() const { return WaitForSingleObject(record.hEvent, 0) == WAIT_OBJECT_0; }
    OVERLAPPED record = {};
};

struct IoManager : testing::Test {
    void SetUp() override {
        {
            std::lock_guard<std::mutex> hold(fake.lock);
            fake.next = {IoStart::pending, 0, 0};
            fake.complete_inside = false;
            fake.taken.clear();
            fake.cancelled.clear();
            fake.opens = 0;
            fake.closes = 0;
            fake.open_error = 0;
        }
        standin::use_driver(&fake_driver);
        device = CreateFileA("fake#0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (device != INVALID_HANDLE_VALUE) {
            CloseHandle(device);
        }
        standin::use_driver(nullptr);
    }
    BOOL issue(Overlapped& o, DWORD* bytes = nullptr) {
        char block[38] = {};
        return DeviceIoControl(device, 0x22004B, block, sizeof block, buffer, sizeof buffer, bytes,
                               &o.record);
    }
    void next(IoStart::Kind kind, DWORD code, DWORD bytes) {
        std::lock_guard<std::mutex> hold(fake.lock);
        fake.next = {kind, code, bytes};
    }
    HANDLE device = INVALID_HANDLE_VALUE;
    unsigned char buffer[64] = {};
};

TEST_F(IoManager, ARequestThatEndsInTheCallIsWhollyCompleteWhenTheCallReturns) {
    struct Case {
        DWORD code;
        DWORD bytes;
    };
    for (const Case& c : {Case{0, 64}, Case{ERROR_IO_DEVICE, 0}}) {
        SCOPED_TRACE(c.code);
        next(IoStart::completed, c.code, c.bytes);
        Overlapped o;
        DWORD returned = 0xdeadbeef;
        SetLastError(0xdeadbeef);
        const BOOL result = issue(o, &returned);
        EXPECT_EQ(result, c.code == 0 ? TRUE : FALSE);
        if (c.code == 0) {
            EXPECT_EQ(returned, c.bytes);
        } else {
            EXPECT_EQ(GetLastError(), c.code);
        }
        // Record and event are final before the call returned.
        EXPECT_TRUE(o.signalled());
        EXPECT_EQ(o.record.InternalHigh, c.bytes);
        DWORD bytes = 0xdeadbeef;
        EXPECT_EQ(GetOverlappedResult(device, &o.record, &bytes, FALSE), result);
        EXPECT_EQ(bytes, c.bytes);
        if (c.code != 0) {
            EXPECT_EQ(GetLastError(), c.code);
        }
    }
}

TEST_F(IoManager, ARefusedRequestWritesNoResultAndSetsNoEvent) {
    next(IoStart::refused, ERROR_INVALID_PARAMETER, 0);
    Overlapped o;
    SetEvent(o.record.hEvent);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(issue(o));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Issuing reset the event; a refusal never sets it.
    EXPECT_FALSE(o.signalled());
    EXPECT_FALSE(GetOverlappedResult(device, &o.record, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
}

TEST_F(IoManager, APendingRequestEndsWhenItsDriverCompletesIt) {
    Overlapped o;
    SetEvent(o.record.hEvent);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(issue(o));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(o.signalled());
    DWORD bytes = 0xdeadbeef;
    EXPECT_FALSE(GetOverlappedResult(device, &o.record, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    IoRequest* request = taken_request(0);
    ASSERT_NE(request, nullptr);
    const auto before = std::chrono::steady_clock::now();
    std::thread driver([request] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        complete(request, 0, 48);
    });
    EXPECT_TRUE(GetOverlappedResult(device, &o.record, &bytes, TRUE));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(40));
    EXPECT_EQ(bytes, 48u);
    EXPECT_TRUE(o.signalled());
    driver.join();
}

TEST_F(IoManager, AWaitForAResultOutlastsAnEventSetBySomebodyElse) {
    Overlapped o;
    EXPECT_FALSE(issue(o));
    IoRequest* request = taken_request(0);
    ASSERT_NE(request, nullptr);
    SetEvent(o.record.hEvent);
    std::thread driver([request] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        complete(request, ERROR_IO_DEVICE, 0);
    });
    EXPECT_FALSE(GetOverlappedResult(device, &o.record, nullptr, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    driver.join();
}

TEST_F(IoManager, APendingRequestCompletedInsideTheCallStillReportsPending) {
    {
        std::lock_guard<std::mutex> hold(fake.lock);
        fake.complete_inside = true;
    }
    Overlapped o;
    EXPECT_FALSE(issue(o));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(o.signalled());
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(device, &o.record, &bytes, FALSE));
    EXPECT_EQ(bytes, 7u);
}

TEST_F(IoManager, CancelIoExReachesTheNamedRequestAlone) {
    Overlapped o[3];
    IoRequest* requests[3];
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(issue(o[i]));
        requests[i] = taken_request(static_cast<size_t>(i));
        ASSERT_NE(requests[i], nullptr);
    }
    EXPECT_TRUE(CancelIoEx(device, &o[1].record));
    EXPECT_EQ(cancel_count(), 1u);
    EXPECT_TRUE(was_cancelled(requests[1]));
    complete(requests[1], ERROR_OPERATION_ABORTED, 0);
    EXPECT_FALSE(GetOverlappedResult(device, &o[1].record, nullptr, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    for (int i : {0, 2}) {
        EXPECT_FALSE(GetOverlappedResult(device, &o[i].record, nullptr, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    }
    // A request that has ended is no longer there to cancel.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CancelIoEx(device, &o[1].record));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // Null names every request of the handle.
    EXPECT_TRUE(CancelIoEx(device, nullptr));
    EXPECT_TRUE(was_cancelled(requests[0]));
    EXPECT_TRUE(was_cancelled(requests[2]));
    end_all();
}

TEST_F(IoManager, CancelIoReachesTheCallingThreadsRequestsOnly) {
    Overlapped theirs, mine[2];
    std::thread other([&] { EXPECT_FALSE(issue(theirs)); });
    other.join();
    IoRequest* their_request = taken_request(0);
    EXPECT_FALSE(issue(mine[0]));
    EXPECT_FALSE(issue(mine[1]));
    IoRequest* my_requests[2] = {taken_request(1), taken_request(2)};
    EXPECT_TRUE(CancelIo(device));
    EXPECT_EQ(cancel_count(), 2u);
    EXPECT_TRUE(was_cancelled(my_requests[0]));
    EXPECT_TRUE(was_cancelled(my_requests[1]));
    EXPECT_FALSE(was_cancelled(their_request));
    end_all();
}

TEST_F(IoManager, CloseCancelsWhatIsInFlightAndReleasesTheDeviceAfterTheLastCompletion) {
    Overlapped o[2];
    IoRequest* requests[2];
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(issue(o[i]));
        requests[i] = taken_request(static_cast<size_t>(i));
        ASSERT_NE(requests[i], nullptr);
    }
    std::thread closer([this] { EXPECT_TRUE(CloseHandle(device)); });
    {
        std::unique_lock<std::mutex> hold(fake.lock);
        EXPECT_TRUE(fake.changed.wait_for(hold, std::chrono::seconds(10),
                                          [] { return fake.cancelled.size() == 2; }));
    }
    complete(requests[0], ERROR_OPERATION_ABORTED, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(closes(), 0) << "released while a request was still in flight";
    complete(requests[1], ERROR_OPERATION_ABORTED, 0);
    closer.join();
    device = INVALID_HANDLE_VALUE;
    EXPECT_EQ(closes(), 1);
    for (Overlapped& each : o) {
        EXPECT_FALSE(GetOverlappedResult(nullptr, &each.record, nullptr, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    }
}

TEST_F(IoManager, ACallWithoutAnOverlappedEventEndsWithItsRequest) {
    std::thread driver([] {
        IoRequest* request = taken_request(0);
        ASSERT_NE(request, nullptr);
        EXPECT_FALSE(request->overlapped);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        complete(request, 0, 12);
    });
    char block[38] = {};
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(device, 0x22004B, block, sizeof block, buffer, sizeof buffer,
                                &bytes, nullptr));
    EXPECT_EQ(bytes, 12u);
    driver.join();
}

TEST_F(IoManager, SetUpAndOpenGoToTheServingDriver) {
    static const GUID any_class = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    HDEVINFO set =
        SetupDiGetClassDevsA(&any_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &any_class, 1, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &any_class, 2, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &any_class, 1, &data));
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
    std::vector<char> storage(size);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr));
    EXPECT_STREQ(detail->DevicePath, "fake#1");
    SetupDiDestroyDeviceInfoList(set);

    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateFileA("fake#7", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    {
        std::lock_guard<std::mutex> hold(fake.lock);
        fake.open_error = ERROR_SHARING_VIOLATION;
    }
    EXPECT_EQ(CreateFileA("fake#1", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(standin::driver_device(device, &fake_driver), &fake);
}

}  // namespace
