# Sourced: the Wine settings every run of a project program uses.
CORVEL_ROOT="${CORVEL_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export CORVEL_ROOT
export CORVEL_STATE_DIR="${CORVEL_STATE_DIR:-$CORVEL_ROOT/.build}"
export CORVEL_WINE_TEMPLATE="${CORVEL_WINE_TEMPLATE:-$CORVEL_STATE_DIR/wine-template}"
export CORVEL_TEST_CA="${CORVEL_TEST_CA:-$CORVEL_STATE_DIR/testca}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
export WINEARCH=win64
