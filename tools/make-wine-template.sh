#!/usr/bin/env bash
# Creates the template Wine prefix that every test run copies: Windows 10,
# the test CA in the machine Root store, no window manager. Made once.
# Usage: make-wine-template.sh <trust_root_ca.exe>
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
trust_exe="$1"
tpl="$CORVEL_WINE_TEMPLATE"
[ -f "$tpl/.done" ] && exit 0
"$(dirname "$0")/make-test-ca.sh"
rm -rf "$tpl"; mkdir -p "$(dirname "$tpl")"
export WINEPREFIX="$tpl"
log="$CORVEL_STATE_DIR/wine-template.log"
{
  wineboot -i
  wineserver -w
  wine winecfg -v win10
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f
  wine "$trust_exe" "$(winepath -w "$CORVEL_TEST_CA/ca.der")"
  wineserver -w
} >"$log" 2>&1 </dev/null
touch "$tpl/.done"
