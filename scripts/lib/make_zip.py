#!/usr/bin/env python3
"""Writes a zip whose bytes depend only on the files' contents and names.

    make_zip.py OUTPUT.zip SOURCE_DIR

Every file below SOURCE_DIR goes in under SOURCE_DIR's own name, in sorted
order, with the time of SOURCE_DATE_EPOCH (UTC, no earlier than 1980, the
zip format's first year), permissions 0644 (0755 for folders) and no extra
fields, deflated at a fixed level.
"""
import os
import sys
import time
import zipfile


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    output, source = sys.argv[1], os.path.normpath(sys.argv[2])
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # 1980-01-01 00:00:00 UTC
    top = os.path.basename(source)

    entries = []
    for folder, dirs, files in os.walk(source):
        relative = os.path.relpath(folder, source)
        prefix = top if relative == "." else top + "/" + relative.replace(os.sep, "/")
        entries.append((prefix + "/", None))
        for name in files:
            entries.append((prefix + "/" + name, os.path.join(folder, name)))
    entries.sort()

    with zipfile.ZipFile(output, "w") as archive:
        for name, path in entries:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3  # unix, so the permissions below are read
            if path is None:
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
                continue
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as source_file:
                archive.writestr(info, source_file.read(), compresslevel=9)


if __name__ == "__main__":
    main()
