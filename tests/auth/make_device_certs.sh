#!/usr/bin/env bash
# Makes device certificates for the sign-in tests in DIR, all for one RSA key (key.pem) and
# signed by a throw-away CA (ca.crt), or by the CA given: valid.crt (valid now), expired.crt
# (ended in 2020), future.crt (starts in 2099), and other.crt (valid now, for another key).
# Usage: make_device_certs.sh DIR [CA-CERT CA-KEY]
#        make_device_certs.sh --sign DIR NAME START END   (one more for key.pem, in a folder made before;
#                                                           START and END as YYYYmmddHHMMSSZ)
set -euo pipefail

sign() {  # sign CSR NAME START END, in the current folder
  local db
  db="$(mktemp -d ca-db.XXXXXX)"
  : > "$db/index.txt"
  cat > "$db/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $db/index.txt
new_certs_dir = $db
certificate = ca.crt
private_key = ca-key.pem
default_md = sha256
policy = any
unique_subject = no
rand_serial = yes
[any]
commonName = supplied
CNF
  openssl ca -batch -config "$db/ca.cnf" -in "$1" -startdate "$3" -enddate "$4" -out "$2.crt" -notext 2>/dev/null
  chmod 644 "$2.crt"
  rm -rf "$db"
}

if [ "${1:-}" = "--sign" ]; then
  cd "${2:?usage: make_device_certs.sh --sign DIR NAME START END}"
  sign device.csr "$3" "$4" "$5"
  exit 0
fi

dir="${1:?usage: make_device_certs.sh DIR [CA-CERT CA-KEY]}"
mkdir -p "$dir"
ca_cert="${2:+$(realpath "$2")}"
ca_key="${3:+$(realpath "$3")}"
cd "$dir"
umask 077
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other-key.pem 2>/dev/null
if [ -n "$ca_cert" ]; then
  cp "$ca_cert" ca.crt
  cp "$ca_key" ca-key.pem
else
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -subj "/CN=WEK Test Device CA" -days 7 \
    -out ca.crt 2>/dev/null
fi
openssl req -new -key key.pem -subj "/CN=WEK Device" -out device.csr 2>/dev/null
openssl req -new -key other-key.pem -subj "/CN=WEK Device" -out other.csr 2>/dev/null
now_minus_day="$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)"
in_a_week="$(date -u -d '+7 days' +%Y%m%d%H%M%SZ)"
sign device.csr valid "$now_minus_day" "$in_a_week"
sign device.csr expired 20200101000000Z 20200102000000Z
sign device.csr future 20990101000000Z 20990102000000Z
sign other.csr other "$now_minus_day" "$in_a_week"
chmod 644 ca.crt
rm -f other.csr
echo "$dir"
