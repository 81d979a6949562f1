#!/bin/sh
# Builds a release of ostrel and signs it for the self-update.
#
#   scripts/release.sh <signing-key.pem> [build-dir] [out-dir]
#
# The key is an Ed25519 private key in PEM form (make one once with
# `openssl genpkey -algorithm ed25519 -out ostrel-release.pem` and keep it
# off this machine's shared folders). Its public half is built into the
# executable, so every later release must be signed with the same key.
# Writes to out-dir (default dist/): version.txt, Ostrel.zip (the stripped
# executable in Ostrel-<version>/ostrel) and Ostrel.zip.sig (raw Ed25519
# signature of the archive), ready to publish at the update site.
set -eu

key=${1:?usage: scripts/release.sh <signing-key.pem> [build-dir] [out-dir]}
src=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$src/build-release}
out=${3:-$src/dist}

pubhex=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
[ ${#pubhex} -eq 64 ] || { echo "release: $key is not an Ed25519 private key" >&2; exit 1; }

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF \
    -DOSTREL_UPDATE_PUBKEY="$pubhex"
cmake --build "$build" --target ostrel -j2

version=$(sed -n 's/.*VERSION = "\(.*\)";.*/\1/p' "$src/src/core/version.cpp")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/Ostrel-$version" "$out"
strip -o "$stage/Ostrel-$version/ostrel" "$build/ostrel"
chmod 0755 "$stage/Ostrel-$version/ostrel"

rm -f "$out/Ostrel.zip" "$out/Ostrel.zip.sig"
(cd "$stage" && zip -q -X -r "$out/Ostrel.zip" "Ostrel-$version")
openssl pkeyutl -sign -inkey "$key" -rawin -in "$out/Ostrel.zip" -out "$out/Ostrel.zip.sig"
openssl pkey -in "$key" -pubout -out "$stage/public.pem"
openssl pkeyutl -verify -pubin -inkey "$stage/public.pem" -rawin -in "$out/Ostrel.zip" \
    -sigfile "$out/Ostrel.zip.sig" >/dev/null
printf '%s\n' "$version" > "$out/version.txt"
echo "release $version: $out/Ostrel.zip ($(wc -c < "$out/Ostrel.zip") bytes), signed; public key $pubhex"
