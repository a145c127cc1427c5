// Win32 types and constants with their Windows widths: DWORD and ULONG unsigned 32-bit, LONG
// signed 32-bit, BOOL int, HANDLE pointer-sized.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
// Unsigned int, not unsigned long: on LP64 hosts long is 64 bits, so it would widen every DWORD,
// OVERLAPPED field and status code.
typedef unsigned int DWORD;
typedef unsigned int ULONG;
// Also int, so that the run state's counters stay 32-bit and wrap there.
typedef int LONG;
typedef unsigned int UINT;
typedef char CHAR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef HANDLE HMODULE;
typedef HANDLE HLOCAL;
typedef HANDLE HWND;
typedef int (*FARPROC)(void);

#define WINAPI
#define __stdcall
#define TRUE 1
#define FALSE 0
// All bits set, unlike nullptr: the run state uses it as "no device", while CreateEventA reports
// failure with nullptr.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Same bits as WAIT_FAILED, but one is a timeout passed in and the other a result returned, so
// they are never compared.
#define INFINITE 0xFFFFFFFFu

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NOT_READY 21u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define ERROR_IO_DEVICE 1117u
#define ERROR_DEVICE_NOT_CONNECTED 1167u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_FLAG_OVERLAPPED 0x40000000u

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// 4 + 2 + 2 + 8 bytes, with no padding: 16 bytes in all.
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

// Callers zero the whole record with memset and set only hEvent before each request.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;      // the request's status while it is in flight, then its result
    ULONG_PTR InternalHigh;  // the byte count of a completed request
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
