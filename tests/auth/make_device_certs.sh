#!/usr/bin/env bash
# Makes device certificates for the sign-in tests in DIR, all for one RSA key (key.pem) and
# signed by a throw-away CA (ca.crt), or by the CA given: valid.crt (valid now), expired.crt
# (ended in 2020) and future.crt (starts in 2099).
# Usage: make_device_certs.sh DIR [CA-CERT CA-KEY]
set -euo pipefail
dir="${1:?usage: make_device_certs.sh DIR [CA-CERT CA-KEY]}"
mkdir -p "$dir"
ca_cert="${2:+$(realpath "$2")}"
ca_key="${3:+$(realpath "$3")}"
cd "$dir"
umask 077
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
if [ -n "$ca_cert" ]; then
  cp "$ca_cert" ca.crt
  cp "$ca_key" ca-key.pem
else
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -subj "/CN=WEK Test Device CA" -days 7 \
    -out ca.crt 2>/dev/null
fi
openssl req -new -key key.pem -subj "/CN=WEK Device" -out device.csr 2>/dev/null
mkdir -p ca-db
: > ca-db/index.txt
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca-db/index.txt
new_certs_dir = ca-db
certificate = ca.crt
private_key = ca-key.pem
default_md = sha256
policy = any
unique_subject = no
rand_serial = yes
[any]
commonName = supplied
CNF
sign() {  # sign NAME START END
  openssl ca -batch -config ca.cnf -in device.csr -startdate "$2" -enddate "$3" -out "$1.crt" -notext 2>/dev/null
}
sign valid "$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)" "$(date -u -d '+7 days' +%Y%m%d%H%M%SZ)"
sign expired 20200101000000Z 20200102000000Z
sign future 20990101000000Z 20990102000000Z
chmod 644 ca.crt valid.crt expired.crt future.crt
rm -rf ca-db ca.cnf device.csr
echo "$dir"
