#!/usr/bin/env bash
# Builds the installer fixtures in the folder given: a tiny PE, a test CA
# and code-signing leaves made with openssl, and signed, tampered, unsigned,
# wrong-CA and wrong-signer copies of the PE.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

cat > tiny.s <<'ASM'
    .text
    .globl _start
_start:
    xor %eax, %eax
    ret
ASM
if command -v x86_64-w64-mingw32-as >/dev/null; then
  x86_64-w64-mingw32-as -o tiny.o tiny.s
  x86_64-w64-mingw32-ld -o tiny.exe -e _start --subsystem console tiny.o
else
  as --64 -o tiny.o tiny.s
  ld -m i386pep -o tiny.exe -e _start --subsystem console tiny.o
fi

cat > x509.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

ossl() { openssl "$@" 2>/dev/null; }

make_ca() {  # name subject
  ossl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -subj "$2" -days 3 \
    -config x509.cnf -extensions ca
}
make_leaf() {  # name ca subject
  ossl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$3" -config x509.cnf
  ossl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
    -out "$1.pem" -days 3 -extfile x509.cnf -extensions leaf
}
sign() {  # leaf in out
  osslsigncode sign -certs "$1.pem" -key "$1.key" -n "Brimo update" -in "$2" -out "$3" >/dev/null
}

make_ca ca "/CN=Brimo Test CA"
make_ca other-ca "/CN=Other Test CA"
make_leaf brimo ca "/CN=Brimo"
make_leaf mallory ca "/CN=Mallory"
make_leaf near-miss ca "/O=Brimo/CN=Brimo Ltd"
make_leaf brimo-other-ca other-ca "/CN=Brimo"

sign brimo tiny.exe good.exe
cp tiny.exe unsigned.exe
sign mallory tiny.exe wrong-signer.exe
sign near-miss tiny.exe near-miss.exe
sign brimo-other-ca tiny.exe wrong-ca.exe

# One byte of the signed code changed: the digest no longer matches.
objdump=objdump
command -v x86_64-w64-mingw32-objdump >/dev/null && objdump=x86_64-w64-mingw32-objdump
text_hex=$("$objdump" -h tiny.exe 2>/dev/null | awk '$2 == ".text" { print $6 }' || true)
text_offset=$((0x${text_hex:-400}))
cp good.exe tampered.exe
printf '\xcc' | dd of=tampered.exe bs=1 seek="$text_offset" conv=notrunc status=none
cmp -s good.exe tampered.exe && { echo "tampering changed nothing" >&2; exit 1; }
echo ok
