#!/usr/bin/env bash
# Makes the throwaway test CA and a server certificate for "localhost"
# (Wine matches DNS names only). Kept under .build/testca; made once.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
dir="$CORVEL_TEST_CA"
[ -f "$dir/.done" ] && exit 0
rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Corvel Test Root CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl x509 -in ca.pem -outform der -out ca.der
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout localhost.key -out localhost.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n' > ext.cnf
openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile ext.cnf -out localhost.pem 2>/dev/null
touch .done
