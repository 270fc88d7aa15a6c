#!/usr/bin/env bash
# Makes throw-away TLS material for the headset simulator and the tests in DIR:
#   ca.crt / ca-key.pem                test root CA
#   server.crt / server-key.pem        server certificate for DNS:localhost, IP:127.0.0.1, IP:::1
#   dev-client.crt / dev-client-key.pem  client certificate signed by the same CA
# Keys are made fresh on every run and never leave DIR. Usage: make_test_certs.sh DIR [CA-NAME]
set -euo pipefail
dir="${1:?usage: make_test_certs.sh DIR [CA-NAME]}"
ca_name="${2:-WEK Test Root CA}"
mkdir -p "$dir"
cd "$dir"
umask 077
days=7

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
serial() { echo "0x$(openssl rand -hex 8)"; }

newkey ca-key.pem
openssl req -x509 -new -key ca-key.pem -sha256 -days "$days" -subj "/CN=$ca_name" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.crt 2>/dev/null

leaf() {  # leaf NAME CN EXTENSIONS
  local name="$1" cn="$2" ext="$3"
  newkey "$name-key.pem"
  openssl req -new -key "$name-key.pem" -subj "/CN=$cn" -out "$name.csr" 2>/dev/null
  printf '%b' "$ext" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca-key.pem -set_serial "$(serial)" -sha256 \
    -days "$days" -extfile "$name.ext" -out "$name.crt" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

leaf server localhost \
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
leaf dev-client wek-dev-client \
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n"

chmod 644 ca.crt server.crt dev-client.crt
echo "$dir"
