// The stand-in's I/O manager against a driver of the tests' own, whose completions the test
// controls: how a request ends at once, pending or refused, what its OVERLAPPED and event show,
// which requests a cancel reaches, and how a close waits for what is in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "portable/errors.h"
#include "portable/handles.h"
#include "portable/io_manager.h"
#include "portable/standin_control.h"

namespace {

using standin::IoRequest;
using standin::IoStart;

// One open of the fake device; kept until the test ends, so that a driver call for a released
// one is caught by the fake itself, in every build.
struct FakeOpen {
    bool released = false;
};

// A request the fake has taken and not completed yet.
struct Taken {
    IoRequest* request;
    FakeOpen* open;
};

// The fake driver's state; every field under `lock`, the hooks aside: a test sets those before
// it issues anything and clears them when its threads are done.
struct FakeDevice {
    std::mutex lock;
    std::condition_variable changed;
    IoStart next = {IoStart::pending, 0, 0};
    bool complete_inside = false;  // a pending request is completed before io_control returns
    std::deque<FakeOpen> opens;
    std::vector<Taken> taken;
    std::vector<IoRequest*> cancelled;  // cancels of requests the fake had taken
    std::vector<DWORD> cancel_codes;    // the control code each cancel() found in its record
    int io_controls = 0;
    int closes = 0;
    DWORD open_error = 0;
    // Run at the start of io_control() and cancel(), with no lock held.
    std::function<void(IoRequest*)> before_take;
    std::function<void(IoRequest*)> before_cancel;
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
    fake.opens.emplace_back();
    *device = &fake.opens.back();
    return 0;
}

IoStart fake_io_control(void* device, IoRequest* request) {
    if (fake.before_take) {
        fake.before_take(request);
    }
    FakeOpen* open = static_cast<FakeOpen*>(device);
    std::unique_lock<std::mutex> hold(fake.lock);
    EXPECT_FALSE(open->released) << "a request reached a released device";
    ++fake.io_controls;
    const IoStart start = fake.next;
    if (start.kind == IoStart::pending) {
        fake.taken.push_back({request, open});
    }
    fake.changed.notify_all();
    if (start.kind == IoStart::pending && fake.complete_inside) {
        fake.taken.pop_back();
        hold.unlock();
        standin::complete_request(request, 0, 7);
    }
    return start;
}

// As a real driver does, the fake tells a request it completed a moment ago by looking it up.
void fake_cancel(void* device, IoRequest* request) {
    if (fake.before_cancel) {
        fake.before_cancel(request);
    }
    std::lock_guard<std::mutex> hold(fake.lock);
    EXPECT_FALSE(static_cast<FakeOpen*>(device)->released) << "a cancel reached a released device";
    // The record stays the I/O manager's and valid for the whole call, taken or not.
    fake.cancel_codes.push_back(request->control_code);
    for (const Taken& each : fake.taken) {
        if (each.request == request) {
            fake.cancelled.push_back(request);
        }
    }
    fake.changed.notify_all();
}

void fake_close(void* device) {
    std::lock_guard<std::mutex> hold(fake.lock);
    FakeOpen* open = static_cast<FakeOpen*>(device);
    // Nothing of this open may be in flight when it is released.
    for (const Taken& each : fake.taken) {
        EXPECT_NE(each.open, open) << "released with a request in flight";
    }
    open->released = true;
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
    return fake.taken.size() > index ? fake.taken[index].request : nullptr;
}

IoRequest* latest_taken() {
    std::lock_guard<std::mutex> hold(fake.lock);
    return fake.taken.empty() ? nullptr : fake.taken.back().request;
}

void complete(IoRequest* request, DWORD code, DWORD bytes) {
    {
        std::lock_guard<std::mutex> hold(fake.lock);
        for (auto it = fake.taken.begin(); it != fake.taken.end(); ++it) {
            if (it->request == request) {
                fake.taken.erase(it);
                break;
            }
        }
    }
    standin::complete_request(request, code, bytes);
}

// Ends every request still in flight, before the test's OVERLAPPED records go.
void end_all() {
    std::vector<Taken> left;
    {
        std::lock_guard<std::mutex> hold(fake.lock);
        left = fake.taken;
    }
    for (const Taken& each : left) {
        complete(each.request, ERROR_OPERATION_ABORTED, 0);
    }
}

int closes() {
    std::lock_guard<std::mutex> hold(fake.lock);
    return fake.closes;
}

int io_controls() {
    std::lock_guard<std::mutex> hold(fake.lock);
    return fake.io_controls;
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

// For a table's next case: a request's address may be a finished one's again.
void forget_cancels() {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.cancelled.clear();
    fake.cancel_codes.clear();
}

// Waits (10 s at most) until the fake has a cancel for the request; false if none came.
bool cancel_arrives(IoRequest* request) {
    std::unique_lock<std::mutex> hold(fake.lock);
    return fake.changed.wait_for(hold, std::chrono::seconds(10), [request] {
        for (IoRequest* cancelled : fake.cancelled) {
            if (cancelled == request) {
                return true;
            }
        }
        return false;
    });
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
            fake.cancel_codes.clear();
            fake.opens.clear();
            fake.io_controls = 0;
            fake.closes = 0;
            fake.open_error = 0;
            fake.before_take = nullptr;
            fake.before_cancel = nullptr;
        }
        standin::use_driver(&fake_driver);
        device = open_fake("fake#0");
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        fake.before_take = nullptr;
        fake.before_cancel = nullptr;
        if (device != INVALID_HANDLE_VALUE) {
            CloseHandle(device);
        }
        standin::use_driver(nullptr);
    }
    BOOL issue(Overlapped& o, DWORD* bytes = nullptr) {
        return issue_on(device, the_code, o, bytes);
    }
    BOOL issue_on(HANDLE handle, DWORD code, Overlapped& o, DWORD* bytes = nullptr) {
        char block[38] = {};
        return DeviceIoControl(handle, code, block, sizeof block, buffer, sizeof buffer, bytes,
                               &o.record);
    }
    HANDLE open_fake(const char* path) {
        return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }
    // How a request ended, or ERROR_IO_INCOMPLETE while it has not.
    DWORD result_of(Overlapped& o, DWORD* bytes = nullptr) {
        return GetOverlappedResult(nullptr, &o.record, bytes, FALSE) ? 0 : GetLastError();
    }
    static constexpr DWORD the_code = 0x22004B;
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
    std::lock_guard<std::mutex> hold(fake.lock);
    EXPECT_EQ(standin::driver_device(device, &fake_driver), &fake.opens.front());
}

// A close that comes while a call on another thread is between finding its handle valid and
// reaching the driver. The call stops where it resets its event (the test holds the lock that
// guards events), and the close runs meanwhile: either the call fails as if the close had come
// first, or it was already under way, and then its request ends before the device is released.
TEST_F(IoManager, ACloseRacingACallNeverLetsTheDriverUseAReleasedDevice) {
    Overlapped o;
    BOOL result = TRUE;
    DWORD error = 0;
    std::thread issuer;
    std::thread closer;
    {
        std::unique_lock<std::mutex> events(standin::wait_lock());
        issuer = std::thread([&] {
            result = issue(o);
            error = GetLastError();
        });
        // Time for the call to reach the lock; if it comes later, it finds the handle closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closer = std::thread([this] { EXPECT_TRUE(CloseHandle(device)); });
        // A close that need not wait for the call ends at once.
        std::unique_lock<std::mutex> hold(fake.lock);
        fake.changed.wait_for(hold, std::chrono::milliseconds(300),
                              [] { return fake.closes != 0; });
    }
    issuer.join();
    EXPECT_FALSE(result);
    if (error == ERROR_IO_PENDING) {
        // Under way when the close came: the close cancelled it, and waits for it to end.
        IoRequest* request = latest_taken();
        ASSERT_NE(request, nullptr);
        EXPECT_TRUE(cancel_arrives(request));
        EXPECT_EQ(closes(), 0) << "released while a request was in flight";
        complete(request, ERROR_OPERATION_ABORTED, 0);
        closer.join();
        EXPECT_EQ(result_of(o), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    } else {
        closer.join();
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(io_controls(), 0);
        end_all();
    }
    device = INVALID_HANDLE_VALUE;
    EXPECT_EQ(closes(), 1);
}

// A cancel from another thread that comes after the request is issued but before its driver
// has taken it. The cancel reports that it found the request, so it must take hold: the driver
// hears of it once the request pends; a request that ends inside the call keeps its result.
TEST_F(IoManager, ACancelThatComesBeforeTheDriverTakesTheRequestStillReachesIt) {
    struct Case {
        const char* name;
        IoStart start;
        bool by_record;  // CancelIoEx names the request's OVERLAPPED, or null for all
    };
    const Case cases[] = {
        {"pends, named", {IoStart::pending, 0, 0}, true},
        {"pends, all", {IoStart::pending, 0, 0}, false},
        {"ends in the call", {IoStart::completed, 0, 64}, true},
        {"refused", {IoStart::refused, ERROR_INVALID_PARAMETER, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next(c.start.kind, c.start.code, c.start.bytes);
        forget_cancels();
        Overlapped o;
        BOOL cancel_result = FALSE;
        fake.before_take = [&](IoRequest*) {
            std::thread canceller(
                [&] { cancel_result = CancelIoEx(device, c.by_record ? &o.record : nullptr); });
            canceller.join();
        };
        SetLastError(0xdeadbeef);
        const BOOL result = issue(o);
        const DWORD error = GetLastError();
        fake.before_take = nullptr;
        EXPECT_TRUE(cancel_result) << "the cancel did not find the listed request";
        if (c.start.kind == IoStart::pending) {
            EXPECT_FALSE(result);
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_PENDING));
            IoRequest* request = latest_taken();
            ASSERT_NE(request, nullptr);
            // Passed on before the call returned.
            EXPECT_TRUE(was_cancelled(request)) << "a cancel that returned TRUE was dropped";
            complete(request, ERROR_OPERATION_ABORTED, 0);
            EXPECT_EQ(result_of(o), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        } else {
            EXPECT_EQ(result, c.start.code == 0 ? TRUE : FALSE);
            if (c.start.code != 0) {
                EXPECT_EQ(error, c.start.code);
            }
        }
    }
}

// Waits for a flag another thread sets, without synchronising with that thread: a relaxed load
// orders nothing, so ThreadSanitizer sees the two threads ordered by the I/O manager's own
// locks alone.
bool wait_unsynchronised(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load(std::memory_order_relaxed)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The ways to cancel the requests of a handle, each from the thread that issued them.
struct CancelWay {
    const char* name;
    bool picks_both;  // both requests, or the second one alone
    bool closes;
    void (*run)(HANDLE device, OVERLAPPED* second);
};

const CancelWay cancel_ways[] = {
    {"CancelIoEx, the second request", false, false,
     [](HANDLE device, OVERLAPPED* second) { EXPECT_TRUE(CancelIoEx(device, second)); }},
    {"CancelIoEx, all", true, false,
     [](HANDLE device, OVERLAPPED*) { EXPECT_TRUE(CancelIoEx(device, nullptr)); }},
    {"CancelIo", true, false, [](HANDLE device, OVERLAPPED*) { EXPECT_TRUE(CancelIo(device)); }},
    {"CloseHandle", true, true,
     [](HANDLE device, OVERLAPPED*) { EXPECT_TRUE(CloseHandle(device)); }},
};

// A cancel or close picks from the handle's requests while another thread completes one of
// them. The completion comes while the cancel is under way, in its first cancel() call, after
// the pick; the two threads meet nowhere but in the I/O manager, so a pick or a completion
// that does not hold the device's lock is a data race ThreadSanitizer reports on every run.
TEST_F(IoManager, ACancelAndACompletionOnAnotherThreadMeetOnlyUnderTheDevicesLock) {
    for (const CancelWay& way : cancel_ways) {
        SCOPED_TRACE(way.name);
        forget_cancels();
        if (device == INVALID_HANDLE_VALUE) {
            device = open_fake("fake#0");
            ASSERT_NE(device, INVALID_HANDLE_VALUE);
        }
        Overlapped first, second;
        EXPECT_FALSE(issue(first));
        EXPECT_FALSE(issue(second));
        IoRequest* first_request = taken_request(0);
        IoRequest* second_request = taken_request(1);
        ASSERT_NE(second_request, nullptr);
        std::atomic<bool> cancel_under_way{false};
        std::atomic<bool> completed{false};
        bool hooked = false;
        fake.before_cancel = [&](IoRequest*) {
            if (!hooked) {
                hooked = true;
                cancel_under_way.store(true, std::memory_order_relaxed);
                EXPECT_TRUE(wait_unsynchronised(completed));
            }
        };
        std::thread driver([&] {
            EXPECT_TRUE(wait_unsynchronised(cancel_under_way));
            complete(first_request, 0, 16);
            completed.store(true, std::memory_order_relaxed);
            // The cancelled one ends as its driver ends it.
            EXPECT_TRUE(cancel_arrives(second_request));
            complete(second_request, ERROR_OPERATION_ABORTED, 0);
        });
        way.run(device, &second.record);
        driver.join();
        fake.before_cancel = nullptr;
        if (way.closes) {
            device = INVALID_HANDLE_VALUE;
        }
        DWORD bytes = 0;
        EXPECT_EQ(result_of(first, &bytes), 0u);
        EXPECT_EQ(bytes, 16u);
        EXPECT_EQ(result_of(second), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        end_all();
    }
}

// A cancel or close holds each request it picked until the driver's cancel() for it returned.
// Here the second request picked completes while the first one's cancel() runs, and a request
// issued at that moment on another handle is made: were the second one released, that new
// request could take its place, and the cancel meant for the second would reach it.
TEST_F(IoManager, ACancelHoldsWhatItPickedUntilItsDriverHeardOfIt) {
    constexpr DWORD other_code = 0x220050;
    for (const CancelWay& way : cancel_ways) {
        if (!way.picks_both) {
            continue;
        }
        SCOPED_TRACE(way.name);
        forget_cancels();
        if (device == INVALID_HANDLE_VALUE) {
            device = open_fake("fake#0");
            ASSERT_NE(device, INVALID_HANDLE_VALUE);
        }
        const HANDLE other = open_fake("fake#1");
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        Overlapped first, second, newcomer;
        EXPECT_FALSE(issue(first));
        EXPECT_FALSE(issue(second));
        IoRequest* first_request = taken_request(0);
        IoRequest* second_request = taken_request(1);
        ASSERT_NE(second_request, nullptr);
        IoRequest* new_request = nullptr;
        fake.before_cancel = [&](IoRequest* request) {
            if (request != first_request) {
                return;
            }
            std::thread elsewhere([&] {
                complete(second_request, 0, 9);
                EXPECT_FALSE(issue_on(other, other_code, newcomer));
                new_request = latest_taken();
            });
            elsewhere.join();
        };
        std::thread driver([&] {
            EXPECT_TRUE(cancel_arrives(first_request));
            complete(first_request, ERROR_OPERATION_ABORTED, 0);
        });
        way.run(device, &second.record);
        driver.join();
        fake.before_cancel = nullptr;
        if (way.closes) {
            device = INVALID_HANDLE_VALUE;
        }
        ASSERT_NE(new_request, nullptr);
        EXPECT_FALSE(was_cancelled(new_request)) << "a cancel reached a request it never picked";
        {
            std::lock_guard<std::mutex> hold(fake.lock);
            for (DWORD code : fake.cancel_codes) {
                EXPECT_EQ(code, the_code) << "cancel() was given a record that was not its own";
            }
        }
        DWORD bytes = 0;
        EXPECT_EQ(result_of(first), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(result_of(second, &bytes), 0u);
        EXPECT_EQ(bytes, 9u);
        EXPECT_EQ(result_of(newcomer), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
        end_all();
        EXPECT_TRUE(CloseHandle(other));
    }
}

}  // namespace
