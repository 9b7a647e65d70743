// Prints "handles=N private=BYTES" for the one running process whose image
// name is given: what the long hostile-session tests sample at the start and
// the end of a run. Read from the system's process list, which Wine fills
// for other processes where GetProcessHandleCount gives 0.
// Exit 1 when no such process runs, 3 when the list cannot be read.
//   process-stats <image name, e.g. corvel-remote-host-scripted.exe>
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::vector<unsigned char> buffer(1 << 20);
    ULONG needed = 0;
    NTSTATUS status;
    while ((status = NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                              static_cast<ULONG>(buffer.size()), &needed)) ==
           static_cast<NTSTATUS>(0xC0000004L)) {  // buffer too small
        buffer.resize(buffer.size() * 2);
    }
    if (status != 0) return 3;
    const std::wstring wanted = argv[1];
    for (std::size_t offset = 0;;) {
        const auto* p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + offset);
        const std::wstring name(p->ImageName.Buffer ? p->ImageName.Buffer : L"", p->ImageName.Length / sizeof(wchar_t));
        if (_wcsicmp(name.c_str(), wanted.c_str()) == 0) {
            const SIZE_T priv = p->VirtualMemoryCounters.PagefileUsage > p->PrivatePageCount
                                    ? p->VirtualMemoryCounters.PagefileUsage
                                    : p->PrivatePageCount;
            std::printf("handles=%lu private=%llu\n", p->HandleCount, static_cast<unsigned long long>(priv));
            return 0;
        }
        if (p->NextEntryOffset == 0) return 1;
        offset += p->NextEntryOffset;
    }
}
