#!/usr/bin/env python3
"""The same streamed video download as download_video_stream, written the
common Python way: requests with stream=True, 1 MiB chunks into a ".part"
sibling, renamed into place. Used by video_download_bench for comparison.

    video_stream_requests.py URL OUTPUT
"""
import os
import sys

import requests


def main() -> int:
    url, output = sys.argv[1], sys.argv[2]
    folder = os.path.dirname(output)
    if folder:
        os.makedirs(folder, exist_ok=True)
    part = output + ".part"
    with requests.get(url, stream=True, timeout=(20, 180)) as response:
        response.raise_for_status()
        with open(part, "wb") as handle:
            for chunk in response.iter_content(chunk_size=1024 * 1024):
                if chunk:
                    handle.write(chunk)
    if os.path.getsize(part) == 0:
        print("empty body", file=sys.stderr)
        return 1
    os.replace(part, output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
