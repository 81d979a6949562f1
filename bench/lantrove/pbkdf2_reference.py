#!/usr/bin/python3
"""Reference timing for bench_lantrove_cryptographer: the same two PBKDF2-HMAC-SHA256
derivations (1,200,000 and 100,000 iterations, 16-byte salt, 32-byte key) with
Debian's python3-cryptography. Each run is one fresh `python3 -c`-style derivation
pair; prints every run and the median in milliseconds.

Usage: /usr/bin/python3 bench/lantrove/pbkdf2_reference.py [runs]

The one-shot form (interpreter start-up included), for comparison with a whole login:
  time /usr/bin/python3 -c "import os; from cryptography.hazmat.primitives import hashes; \
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC; s = os.urandom(16); \
    [PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=s, iterations=n).derive(b'pw') \
     for n in (1200000, 100000)]"
"""
import os
import statistics
import sys
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def derive_pair(password: bytes) -> None:
    salt = os.urandom(16)
    for iterations in (1200000, 100000):
        PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations).derive(password)


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    password = "a password of the user's own choosing".encode()
    times, cpu = [], []
    for _ in range(runs):
        start, start_cpu = time.perf_counter(), time.process_time()
        derive_pair(password)
        times.append((time.perf_counter() - start) * 1000)
        cpu.append((time.process_time() - start_cpu) * 1000)
    print("runs (ms):", " ".join(f"{t:.1f}" for t in times))
    print(f"median: {statistics.median(times):.1f} ms wall, {statistics.median(cpu):.1f} ms CPU")


if __name__ == "__main__":
    main()
