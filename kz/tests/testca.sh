#!/bin/sh
# Makes a throw-away certificate authority and server certificates for TLS
# tests in the folder given as the only argument (created when missing). Keys
# are new on every run. Files (each leaf has <name>.pem and <name>.key):
#   ca.pem, ca.key   the authority
#   localhost        DNS:localhost, IP:127.0.0.1, IP:::1, signed by the authority
#   wrongname        DNS:wrong.example, signed by the authority
#   expired          names of localhost, valid only in January 2020
#   selfsigned       names of localhost, signed by its own key
#   cnonly           subject CN=localhost without subject-alternative names
# Prints nothing on success; exits non-zero with openssl's message on failure.
set -eu
out="$1"
mkdir -p "$out"
cd "$out"
log=testca.log
: >"$log"
run() { "$@" >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }; }

names="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
newkey() { run openssl ecparam -name prime256v1 -genkey -noout -out "$1.key"; }

newkey ca
run openssl req -new -x509 -key ca.key -subj "/CN=Cadenzio Test CA" -days 30 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out ca.pem

# Leaves signed by the authority through `openssl ca`, which also takes fixed
# start and end dates (for the expired one).
mkdir -p db
: >db/index.txt
echo 1000 >db/serial
cat >ca.cnf <<EOF
[ca]
default_ca = testca
[testca]
dir = .
database = db/index.txt
serial = db/serial
new_certs_dir = db
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = copy
[anything]
commonName = supplied
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
EOF

leaf() { # name subject-alt-names [start end]
    newkey "$1"
    run openssl req -new -key "$1.key" -subj "/CN=$1" -addext "$2" -out "$1.csr"
    if [ $# -ge 4 ]; then
        dates="-startdate $3 -enddate $4"
    else
        dates="-days 30"
    fi
    # shellcheck disable=SC2086
    run openssl ca -batch -config ca.cnf -extensions leaf $dates -notext -in "$1.csr" -out "$1.pem"
    rm -f "$1.csr"
}
leaf localhost "$names"
leaf wrongname "subjectAltName=DNS:wrong.example"
leaf expired "$names" 20200101000000Z 20200131000000Z

# The host name only in the subject, no subjectAltName extension at all.
newkey cnonly
run openssl req -new -key cnonly.key -subj "/CN=localhost" -out cnonly.csr
run openssl ca -batch -config ca.cnf -extensions leaf -days 30 -notext -in cnonly.csr -out cnonly.pem
rm -f cnonly.csr

newkey selfsigned
run openssl req -new -x509 -key selfsigned.key -subj "/CN=localhost" -days 30 -sha256 \
    -addext "$names" -out selfsigned.pem
