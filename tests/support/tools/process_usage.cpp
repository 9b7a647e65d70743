// process-usage <image name>: one line "pid=<id> handles=<n> private=<bytes>"
// for each process of the prefix with that image name, read from outside
// the process as a monitoring tool would. Exit code 1 when none is found.
//
// Wine answers GetProcessHandleCount with 0 and PrivateUsage with 0 for
// another process; the handle count then comes from the system handle
// table and the private bytes from the page-file (commit) figure, which is
// what PrivateUsage reports on Windows too.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "corvel/unique_handle.h"

namespace {

// The system handle table as NtQuerySystemInformation class 16 returns it.
struct HandleTableEntry {
    ULONG ownerProcessId;
    UCHAR objectType;
    UCHAR flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
};
struct HandleTable {
    ULONG count;
    HandleTableEntry entries[1];
};

constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// Handles per process id from the system table; empty when unavailable.
std::vector<ULONG> HandleTableCounts(DWORD pid) {
    auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return {};
    std::vector<unsigned char> buffer(1 << 20);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            buffer.resize(needed > buffer.size() ? needed + 65536 : buffer.size() * 2);
            continue;
        }
        if (status < 0) return {};
        const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
        ULONG count = 0;
        for (ULONG i = 0; i < table->count; ++i) {
            if (table->entries[i].ownerProcessId == pid) ++count;
        }
        return {count};
    }
    return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fwprintf(stderr, L"usage: process-usage <image name>\n");
        return 2;
    }
    corvel::UniqueHandleKernel snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int found = 0;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, argv[1]) != 0) continue;
        corvel::UniqueProcess process(
            OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID));
        if (!process) continue;
        DWORD handles = 0;
        if (!GetProcessHandleCount(process.get(), &handles) || handles == 0) {
            const std::vector<ULONG> counted = HandleTableCounts(entry.th32ProcessID);
            if (counted.empty()) continue;
            handles = counted[0];
        }
        PROCESS_MEMORY_COUNTERS_EX memory{};
        memory.cb = sizeof memory;
        if (!GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
            continue;
        }
        const SIZE_T privateBytes = memory.PrivateUsage ? memory.PrivateUsage : memory.PagefileUsage;
        std::printf("pid=%lu handles=%lu private=%llu\n", static_cast<unsigned long>(entry.th32ProcessID),
                    static_cast<unsigned long>(handles), static_cast<unsigned long long>(privateBytes));
        ++found;
    }
    std::fflush(stdout);
    return found ? 0 : 1;
}
