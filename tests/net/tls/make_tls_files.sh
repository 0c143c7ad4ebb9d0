#!/bin/sh
# Makes the TLS files the TLS tests use, in the directory given:
#   ca.pem              the CA that signs server.pem, client.pem and revoked.pem
#   server.pem          the server's certificate and key in one file (SSLCert)
#   server-cert.pem     the same certificate without its key
#   client.pem/.key     a client certificate from ca.pem (CN=kestrund-test-client)
#   revoked.pem/.key    a client certificate from ca.pem that crl.pem revokes
#   crl.pem             the CA's revocation list
#   stranger.pem/.key   a client certificate from another CA
set -eu
d=$1
mkdir -p "$d"
cd "$d"
cat > ca.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
certificate = ca.pem
private_key = ca.key
serial = serial
default_md = sha256
default_days = 30
default_crl_days = 30
policy = any
[any]
commonName = supplied
[usr]
basicConstraints = CA:FALSE
CNF
: > index.txt
echo 1000 > serial
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
  -subj "/CN=kestrund-test-ca" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign
q openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 30 \
  -subj "/CN=kestrund-other-ca"
# name ca-cert ca-key subject
issue() {
  q openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$4"
  q openssl x509 -req -in "$1.csr" -CA "$2" -CAkey "$3" -CAcreateserial -out "$1.pem" \
    -days 30 -sha256
}
issue server ca.pem ca.key "/CN=localhost"
cp server.pem server-cert.pem
cat server.key >> server.pem
issue client ca.pem ca.key "/CN=kestrund-test-client"
issue stranger other-ca.pem other-ca.key "/CN=kestrund-stranger"
q openssl req -newkey rsa:2048 -nodes -keyout revoked.key -out revoked.csr \
  -subj "/CN=kestrund-revoked-client"
q openssl ca -batch -config ca.cnf -extensions usr -in revoked.csr -out revoked.pem -notext
q openssl ca -config ca.cnf -revoke revoked.pem
q openssl ca -config ca.cnf -gencrl -out crl.pem
