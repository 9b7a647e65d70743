// Sends one command to the agent's control pipe the way the tray does (one
// transaction, at most 1500 ms for a free instance, at most 4095 reply
// bytes) and writes the reply bytes to standard output.
//
//   agent-pipe-client [--instance CLIENT|SERVER] [--pipe NAME] COMMAND
//   agent-pipe-client [...] --hex 5354415455530a     raw bytes
//   agent-pipe-client [...] --empty                  a message of no bytes
// Exit code 0 with the reply; 1 when the transaction failed (error on stderr).
#include <windows.h>

#include <string>

namespace {

std::string Narrow(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) out += static_cast<char>(c & 0xFF);
    return out;
}

std::string FromHex(const std::wstring& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(Narrow(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

void Write(DWORD which, const std::string& bytes) {
    DWORD written = 0;
    WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring pipe = L"\\\\.\\pipe\\Corvel.Control";
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--instance" && i + 1 < argc) {
            if (std::wstring(argv[++i]) == L"SERVER") pipe = L"\\\\.\\pipe\\Corvel.Server.Control";
        } else if (a == L"--pipe" && i + 1 < argc) {
            pipe = argv[++i];
        } else if (a == L"--hex" && i + 1 < argc) {
            command = FromHex(argv[++i]);
        } else if (a == L"--empty") {
            command.clear();
        } else {
            command = Narrow(a);
        }
    }
    char reply[4096] = {};
    DWORD read = 0;
    const std::string name = Narrow(pipe);
    if (!CallNamedPipeA(name.c_str(), command.empty() ? nullptr : command.data(),
                        static_cast<DWORD>(command.size()), reply, 4095, &read, 1500)) {
        Write(STD_ERROR_HANDLE, "pipe transaction failed, win32=" + std::to_string(GetLastError()) + "\n");
        return 1;
    }
    Write(STD_OUTPUT_HANDLE, std::string(reply, read));
    return 0;
}
