#include "update_host.h"

int wmain(int argc, wchar_t** argv) { return corvel::update::UpdaterMain(argc, argv); }
