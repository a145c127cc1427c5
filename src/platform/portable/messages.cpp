// The system's texts for the error codes the tool can meet, in our own words, each ending in
// "\r\n"; and the local heap that FormatMessageA allocates them from.
#include <stdlib.h>
#include <string.h>

#include "portable/errors.h"

namespace {

// One entry of the table FormatMessageA searches; a code is matched exactly, so an unlisted code
// finds no text.
struct Message {
    DWORD code;
    const char* text;
};

// Searched from the start and the first entry with the code is taken, so the order of the entries
// does not matter.
const Message messages[] = {
    {2, "The file or device named was not found.\r\n"},
    {5, "Access was refused.\r\n"},
    {6, "The handle is not valid.\r\n"},
    {8, "There is not enough memory for this operation.\r\n"},
    {21, "The device is not ready.\r\n"},
    {31, "A device attached to the system does not work.\r\n"},
    {32, "The file or device is in use by another process.\r\n"},
    {50, "The request is not supported.\r\n"},
    {87, "A parameter is not valid.\r\n"},
    {121, "The wait timed out.\r\n"},
    {122, "The buffer given is too small.\r\n"},
    {259, "There are no more items.\r\n"},
    {995, "The I/O operation was cancelled by a thread exit or at the program's request.\r\n"},
    {996, "The overlapped I/O operation is not complete yet.\r\n"},
    {997, "The overlapped I/O operation is in progress.\r\n"},
    {1117, "The request failed because of an I/O device error.\r\n"},
    {1167, "The device is not connected.\r\n"},
    {1168, "The element was not found.\r\n"},
    {1784, "The user buffer given is not valid for this operation.\r\n"},
};

}  // namespace

// The text is copied into memory from LocalAlloc and its address stored through `buffer`, which is
// read as a pointer to an LPSTR; the caller frees it with LocalFree. The result is the length
// without the terminator: code 87 gives 27 and allocates 28 bytes.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPSTR buffer, DWORD, void*) {
    const DWORD needed = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM;
    // Both flags must be present; any other flag, the source, the language, the size and the
    // arguments are ignored.
    if ((flags & needed) != needed || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const Message& message : messages) {
        if (message.code != message_id) {
            continue;
        }
        const size_t length = strlen(message.text);
        char* text = static_cast<char*>(LocalAlloc(LMEM_FIXED, length + 1));
        // LocalAlloc has already set ERROR_NOT_ENOUGH_MEMORY.
        if (text == nullptr) {
            return 0;
        }
        memcpy(text, message.text, length + 1);
        *reinterpret_cast<LPSTR*>(buffer) = text;
        return static_cast<DWORD>(length);
    }
    // Nothing is allocated and the pointer at `buffer` is left as it was.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}

// A request for 0 bytes takes 1, so a null result only means the allocation failed. Flags other
// than LMEM_ZEROINIT are ignored, and the handle is the memory's own address.
HLOCAL LocalAlloc(UINT flags, size_t bytes) {
    void* memory = (flags & LMEM_ZEROINIT) != 0 ? calloc(1, bytes == 0 ? 1 : bytes)
                                                : malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return memory;
}

// Null is the result in every case, which the platform reads as success.
HLOCAL LocalFree(HLOCAL memory) {
    free(memory);
    return nullptr;
}
