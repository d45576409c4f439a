#!/usr/bin/python3
"""The baselines' python_client.py with the upload copy shared as a batch shares it.

    /usr/bin/python3 python_client_reuse.py BASELINES N [python_client.py arguments ...]

BASELINES is the folder of python_client.py and pillow_upload_copies.py. Every N
consecutive upload copies that python_client.py --full asks for are one copy,
made by the first of them with the baselines' own function (the others wait for
it): the tasks of one product with N prompts, as the project's batch runs them.
Everything else is python_client.py unchanged, its figures included.
"""
import os
import runpy
import shutil
import sys
import tempfile
import threading


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    baselines, per_product = sys.argv[1], int(sys.argv[2])
    if per_product < 1:
        sys.exit("N must be at least 1")
    sys.path.insert(0, os.path.abspath(baselines))
    import pillow_upload_copies

    make_copy = pillow_upload_copies.compress_image_to_jpg_under_200k
    kept = tempfile.mkdtemp(prefix="pyclient_reuse_")
    lock = threading.Lock()
    asked = [0]
    products = {}  # product number -> [lock, path of its copy]

    def shared_copy(src, temp_dir, index=1):
        with lock:
            product = asked[0] // per_product
            asked[0] += 1
            entry = products.setdefault(product, [threading.Lock(), None])
        with entry[0]:
            if entry[1] is None:
                # python_client.py removes each task's folder afterwards; the
                # product's copy lives in a folder of its own.
                folder = os.path.join(kept, str(product))
                os.mkdir(folder)
                entry[1] = make_copy(src, folder, index)
            return entry[1]

    pillow_upload_copies.compress_image_to_jpg_under_200k = shared_copy
    sys.argv = [os.path.join(baselines, "python_client.py")] + sys.argv[3:]
    try:
        runpy.run_path(sys.argv[0], run_name="__main__")
    finally:
        shutil.rmtree(kept, ignore_errors=True)
    print("upload copies made: %d" % len(products))


if __name__ == "__main__":
    main()
