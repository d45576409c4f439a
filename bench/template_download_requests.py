#!/usr/bin/env python3
"""The same streamed package download in Python: requests with iter_content
pieces of 1 MiB, hashlib SHA-256 while writing, one rename. Prints seconds and
peak resident memory in KiB as `python_seconds=... python_peak_kib=...`."""
import hashlib
import os
import resource
import sys
import time
import uuid

import requests


def main():
    url, folder, expected = sys.argv[1], sys.argv[2], sys.argv[3]
    start = time.monotonic()
    temp = os.path.join(folder, ".download_" + uuid.uuid4().hex)
    digest = hashlib.sha256()
    count = 0
    with requests.get(url, stream=True, timeout=(10, 45)) as response:
        response.raise_for_status()
        with open(temp, "wb") as out:
            for chunk in response.iter_content(chunk_size=1048576):
                if not chunk:
                    continue
                count += len(chunk)
                out.write(chunk)
                digest.update(chunk)
    if digest.hexdigest() != expected:
        os.remove(temp)
        raise SystemExit("digest mismatch")
    os.replace(temp, os.path.join(folder, "python.xwtemplate"))
    seconds = time.monotonic() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"python_seconds={seconds:.3f} python_peak_kib={peak} bytes={count}")


if __name__ == "__main__":
    main()
