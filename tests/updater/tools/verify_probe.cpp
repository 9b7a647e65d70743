// Runs the package signature check on one file held open while the path it
// is given names another, for black-box tests:
//   verify-probe HELD_PATH NAMED_PATH
// Output: status=<hex> and signer=<thumbprint> lines.
#include <windows.h>

#include <cstdio>

#include "package_verify.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    corvel::update::VerifiedPackage package{
        argv[2], corvel::UniqueFile(CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr))};
    if (!package.hold) return 3;
    const corvel::update::SignatureCheck check = corvel::update::VerifyAuthenticode(package);
    std::printf("status=%08lx\nsigner=%ls\n", static_cast<unsigned long>(check.status),
                check.signerThumbprint.c_str());
    return 0;
}
