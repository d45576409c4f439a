#!/usr/bin/python3
"""The result query as a Python script does it, for a side-by-side run with
batch_query_bench against its loopback server (batch_query_bench --serve):

    batch_query_python.py openai|gemini DIR URL COUNT

OpenAI-style: the batch, then its result file read whole into memory, written
beside the job, split into lines, each line parsed, its base64 decoded and the
image written under its task's name. Gemini: the batch reply read whole,
written indented as the state snapshot, the inlined responses found and every
image saved. Prints the time per image and the peak resident memory."""
import base64
import json
import os
import resource
import shutil
import sys
import time

import requests


def next_free(path):
    if not os.path.exists(path):
        return path
    stem, ext = os.path.splitext(path)
    n = 2
    while os.path.exists(f"{stem}_{n}{ext}"):
        n += 1
    return f"{stem}_{n}{ext}"


def save(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(next_free(path), "wb") as f:
        f.write(data)


def output_path(out, i):
    return os.path.join(out, f"款式_{(i - 1) // 10 + 1:03}", f"图_{i}.png")


def find_inlined(value):
    if isinstance(value, dict):
        for key in ("inlinedResponses", "inlined_responses", "inlineResponses", "inline_responses"):
            if isinstance(value.get(key), list):
                return value[key]
        for item in value.values():
            found = find_inlined(item)
            if found:
                return found
    elif isinstance(value, list):
        for item in value:
            found = find_inlined(item)
            if found:
                return found
    return []


def main():
    kind, folder, url, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    out = os.path.join(folder, "输出_python")
    jobs = os.path.join(out, "_batch_jobs")
    os.makedirs(jobs, exist_ok=True)
    headers = {"Authorization": "Bearer sk-bench-query-0000"}
    saved = 0
    start = time.monotonic()
    if kind == "openai":
        batch = requests.get(url + "/v1/batches/batch_bench", headers=headers, timeout=120).json()
        with open(os.path.join(jobs, "latest.json"), "w", encoding="utf-8") as f:
            json.dump(batch, f, ensure_ascii=False, indent=2)
        r = requests.get(url + f"/v1/files/{batch['output_file_id']}/content", headers=headers, timeout=120)
        text = r.text
        with open(os.path.join(jobs, "output.jsonl"), "w", encoding="utf-8") as f:
            f.write(text)
        for line in text.splitlines():
            line = line.strip()
            if not line:
                continue
            item = json.loads(line)
            i = int(item["custom_id"].split("_")[1])
            data = item["response"]["body"]["data"][0]["b64_json"]
            save(output_path(out, i), base64.b64decode(data))
            saved += 1
    else:
        reply = requests.get(url + "/v1beta/batches/bench", headers={"x-goog-api-key": "k"}, timeout=120).json()
        with open(os.path.join(jobs, "latest.json"), "w", encoding="utf-8") as f:
            json.dump(reply, f, ensure_ascii=False, indent=2)
        for i, item in enumerate(find_inlined(reply), 1):
            for part in item["response"]["candidates"][0]["content"]["parts"]:
                blob = part.get("inlineData") or part.get("inline_data")
                if blob and blob.get("data"):
                    save(output_path(out, i), base64.b64decode(blob["data"]))
                    saved += 1
                    break
    total = (time.monotonic() - start) * 1000
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"  python {kind:6} {saved:5d} images: {total:8.0f} ms, {total / max(1, saved):6.2f} ms per image, "
          f"peak {peak:7.1f} MiB")
    shutil.rmtree(out)


if __name__ == "__main__":
    main()
