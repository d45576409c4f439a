#!/usr/bin/env python3
"""The page adaptation and the author packaging done in Python with the same
literal replacements, for the page benchmark to run side by side.

    page_adapt_python.py adapt <page.html> <texts.json> <out>
    page_adapt_python.py ready <archive.zip> <texts.json> <out>

texts.json holds the inserted texts (theme style, bridge script, policy
element) exactly as the C++ side writes them, so both outputs can be compared
byte for byte. Prints python_seconds= (the work alone, reading the input
excluded) and python_peak_kib= (the process's own peak resident
memory).
"""
import hashlib
import io
import json
import re
import sys
import time
import zipfile

EXTERNAL = re.compile(r"<script[^>]+src\s*=|<iframe\b", re.I)
RESULT = ("const row=groupRows.get(m.folder),record={path:m.path,folder:m.folder,sceneId:m.sceneId,"
          "sequence:m.sequence,blob:m.blob};results.push(record);")


def adapt(html, theme, texts):
    if EXTERNAL.search(html):
        raise ValueError("模板必须是自包含HTML，不支持外部脚本或iframe")
    for anchor in ("$('packName').textContent=pack.title", "worker.onmessage=e=>", "window.ZEZBatchTest="):
        if anchor not in html:
            raise ValueError("模板页面不是当前支持的后台套图格式，请先适配该模板")
    html = html.replace("</head>", texts["theme_css"] + "</head>", 1)
    html = html.replace('<html lang="zh-CN">', '<html lang="zh-CN" data-xw-theme="' + theme + '">', 1)
    html = html.replace("const direct=$('mode').value==='folder';",
                        "const direct=false;xwSaving=Promise.resolve();xwErrors=0;")
    html = html.replace("$('pickOutput').disabled=busy||$('mode').value!=='folder';", "$('pickOutput').disabled=busy;")
    html = html.replace("worker.onmessage=e=>", "worker.onmessage=async e=>", 1)
    if RESULT not in html:
        raise ValueError("模板保存接口不兼容")
    html = html.replace(RESULT, "const savedBlob=m.blob;xwSaving=xwSaving.then(()=>xwSave(m.path,savedBlob))"
                        ".catch(e=>{xwErrors++;log('保存失败：'+m.path+' '+e.message);});\n    "
                        + RESULT.replace("blob:m.blob", "blob:null"), 1)
    html = html.replace("else if(m.type==='done'){setStatus(",
                        "else if(m.type==='done'){await xwSaving;if(xwErrors){setStatus('处理结束，有 '+xwErrors+"
                        "' 张保存失败，请检查输出目录。');finish();return;}setStatus(", 1)
    html = html.replace("'，可批量导出 ZIP 或文件夹'", "'，已保存到输出目录（未选择时为原图片文件夹）'")
    html = html.replace("window.ZEZBatchTest={", texts["bridge_js"] + "\nwindow.ZEZBatchTest={", 1)
    html = html.replace("<head>", "<head>" + texts["csp_meta"], 1)
    return html


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
            .replace("'", "&#x27;"))


def make_ready(raw, metadata, preview, texts):
    source = zipfile.ZipFile(io.BytesIO(raw))
    pages = [i.filename for i in source.infolist() if i.filename.lower().endswith(".html")]
    if len(pages) != 1:
        raise ValueError("本版模板包必须包含一个HTML套图页面")
    entry = pages[0]
    payload_buffer = io.BytesIO()
    with zipfile.ZipFile(payload_buffer, "w", zipfile.ZIP_DEFLATED) as out:
        for info in source.infolist():
            if info.filename.endswith("/"):
                continue
            data = source.read(info.filename)
            if info.filename == entry:
                page = adapt(data.decode("utf-8-sig"), "dark", texts)
                title = escape(str(metadata.get("title", "模版")))
                page = re.sub(r"<title>.*?</title>", lambda m: "<title>" + title + "</title>", page, count=1,
                              flags=re.S)
                page = re.sub(r"<h1>.*?</h1>", lambda m: "<h1>" + title + "</h1>", page, count=1, flags=re.S)
                page = page.replace("<head>", '<head><meta name="qvrn-template-api" content="1">', 1)
                data = page.encode("utf-8")
            out.writestr(info.filename, data)
    payload = payload_buffer.getvalue()
    manifest = {"id": metadata["id"], "version": metadata["version"], "title": metadata.get("title", ""),
                "group": metadata.get("group", ""), "notes": metadata.get("notes", ""),
                "format": "qvrn-ready-template-v2", "payload_sha256": hashlib.sha256(payload).hexdigest()}
    package = io.BytesIO()
    with zipfile.ZipFile(package, "w", zipfile.ZIP_STORED) as out:
        out.writestr("manifest.json", json.dumps(manifest, ensure_ascii=False).encode("utf-8"))
        out.writestr("template.xwtemplate", payload)
        out.writestr("preview.jpg", preview)
    return package.getvalue()


def peak_kib():
    """The process's own high-water mark of resident memory (VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    mode, source, texts_path, target = sys.argv[1:5]
    with open(texts_path, encoding="utf-8") as f:
        texts = json.load(f)
    if mode == "adapt":
        with open(source, encoding="utf-8") as f:
            page = f.read()
        started = time.perf_counter()
        result = adapt(page, "dark", texts).encode("utf-8")
    else:
        with open(source, "rb") as f:
            raw = f.read()
        started = time.perf_counter()
        result = make_ready(raw, {"id": "bench_page", "version": 1, "title": "基准页面"}, b"\xff\xd8 preview", texts)
    seconds = time.perf_counter() - started
    with open(target, "wb") as f:
        f.write(result)
    print(f"python_seconds={seconds:.6f}")
    print(f"python_peak_kib={peak_kib()}")


if __name__ == "__main__":
    main()
