"""Writing a half-price batch's OpenAI-style input lines the way a Python
build does: for every product folder of DIR/素材 (sorted) and every prompt,
each of the first three references is read and base64-encoded again, the
line is built as a dict and written with json.dumps (", " and ": ",
non-ASCII kept) and CR LF; the manifest is written at the end. The output
folder is removed afterwards, like batch_jobs_bench --run.

    batch_jobs_python.py DIR PROMPTS
"""
import base64
import json
import os
import shutil
import sys
import time


def main(root, prompts):
    start = time.time()
    source = os.path.join(root, "素材")
    out = os.path.join(root, "输出_python")
    os.makedirs(os.path.join(out, "_batch_jobs"), exist_ok=True)
    texts = ["第%d张：保持产品主体、材质与颜色不变，生成干净明亮的电商主图背景，光线柔和，构图居中。" % p
             for p in range(1, prompts + 1)]
    manifest = []
    done = 0
    written = 0
    path = os.path.join(out, "_batch_jobs", "Pelorin_OpenAI_input.jsonl")
    with open(path, "w", encoding="utf-8", newline="\r\n") as f:
        for product in sorted(os.listdir(source)):
            folder = os.path.join(source, product)
            refs = sorted(os.path.join(folder, n) for n in os.listdir(folder))[:3]
            os.makedirs(os.path.join(out, product), exist_ok=True)
            for i, prompt in enumerate(texts, 1):
                images = []
                for ref in refs:
                    with open(ref, "rb") as r:
                        data = base64.b64encode(r.read()).decode("ascii")
                    images.append({"image_url": "data:image/jpeg;base64," + data})
                body = {"model": "gpt-image-1", "prompt": prompt, "size": "1024x1536", "quality": "high",
                        "output_format": "jpeg", "background": "opaque", "n": 1}
                if images:
                    body["images"] = images
                custom_id = "%s_%d_%d_%d" % (product, i, int(time.time() * 1000), done + 1)
                line = {"custom_id": custom_id, "method": "POST", "url": "/v1/images/edits", "body": body}
                text = json.dumps(line, ensure_ascii=False) + "\n"
                f.write(text)
                written += len(text) + 1
                manifest.append({"custom_id": custom_id,
                                 "output_path": os.path.join(out, product, "%s_%d.jpg" % (product, i)),
                                 "product": product, "index": i, "format": "jpg", "background": "正常",
                                 "provider": "OpenAI"})
                done += 1
    with open(os.path.join(out, "_batch_jobs", "Pelorin_OpenAI_manifest.json"), "w", encoding="utf-8",
              newline="\r\n") as f:
        f.write(json.dumps(manifest, ensure_ascii=False, indent=2))
    took = (time.time() - start) * 1000
    try:
        import resource
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    except ImportError:
        peak = 0
    print("  python %5d tasks  %8.0f ms  peak %7.1f MiB  %9.1f MiB written" % (done, took, peak, written / 1048576))
    shutil.rmtree(out)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
