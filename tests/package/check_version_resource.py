#!/usr/bin/python3
"""Reads a DLL's version resource the way Windows' file properties do and
checks it names padbridge at the given version.

    check_version_resource.py padbridge.dll 1.0.0
"""
import os
import sys

import pefile


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path, version = sys.argv[1], sys.argv[2]
    pe = pefile.PE(path)
    problems = []

    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        sys.exit(f"{path}: no version resource")
    # One version resource: a second one (a static library's, say) would
    # leave it to chance which one the file properties show.
    rt_version = pefile.RESOURCE_TYPE["RT_VERSION"]
    versions = [
        language
        for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries if kind.id == rt_version
        for resource in kind.directory.entries
        for language in resource.directory.entries
    ]
    if len(versions) != 1:
        problems.append(f"{len(versions)} version resources, want 1")
    fixed = pe.VS_FIXEDFILEINFO[0]
    major, minor, patch = (int(part) for part in version.split("."))
    want_ms, want_ls = (major << 16) | minor, patch << 16
    for field in ("FileVersion", "ProductVersion"):
        got = (getattr(fixed, field + "MS"), getattr(fixed, field + "LS"))
        if got != (want_ms, want_ls):
            problems.append(f"fixed {field} {got[0]:#x}.{got[1]:#x}, want {want_ms:#x}.{want_ls:#x}")

    strings = {}
    for info in pe.FileInfo[0] if pe.FileInfo else []:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    expected = {
        "ProductName": "padbridge",
        "FileVersion": version,
        "ProductVersion": version,
        "OriginalFilename": "padbridge.dll",
    }
    for key, value in expected.items():
        if strings.get(key) != value:
            problems.append(f"{key} is {strings.get(key)!r}, want {value!r}")
    if "DualSense" not in strings.get("FileDescription", ""):
        problems.append(f"FileDescription is {strings.get('FileDescription')!r}")

    # A link time in the header would make every build's bytes differ: the
    # linker writes 0, strip writes SOURCE_DATE_EPOCH when it is set.
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    if pe.FILE_HEADER.TimeDateStamp != stamp:
        problems.append(f"PE header time {pe.FILE_HEADER.TimeDateStamp}, want {stamp}")

    for problem in problems:
        print(f"{path}: {problem}")
    if problems:
        sys.exit(1)
    print(f"version resource: {strings['ProductName']} {strings['FileVersion']}, {strings['FileDescription']}")


if __name__ == "__main__":
    main()
