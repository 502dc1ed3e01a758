#!/usr/bin/env python3
"""Makes the macOS app bundle self-contained, and checks that it is.

    macos_bundle.py copy-dylibs DIR
        Copies every library that the Mach-O files in DIR (the tavoxa package with its
        compiled module) load from outside the system into DIR/_dylibs, rewrites the load
        commands to @loader_path, and signs every changed file again (ad hoc). The package
        keeps working wherever the installer copies it.

    macos_bundle.py check BUNDLE [--otool-output FILE]
        Walks every Mach-O file in BUNDLE with `otool -L` and fails (status 1, one line per
        problem) when one references a library outside /System, /usr/lib or the bundle.
        With --otool-output, FILE holds recorded `otool -L` output for the bundle's files
        (paths relative to BUNDLE) and nothing is run: the logic is then testable anywhere.
"""

import argparse
import os
import shutil
import subprocess
import sys

SYSTEM_PREFIXES = ("/System/", "/usr/lib/")
MACHO_MAGICS = {
    b"\xfe\xed\xfa\xce", b"\xce\xfa\xed\xfe",  # 32-bit
    b"\xfe\xed\xfa\xcf", b"\xcf\xfa\xed\xfe",  # 64-bit
    b"\xca\xfe\xba\xbe", b"\xbe\xba\xfe\xca",  # universal
}
LIBRARY_DIR = "_dylibs"


def is_macho(path):
    if os.path.islink(path) or not os.path.isfile(path):
        return False
    with open(path, "rb") as f:
        head = f.read(8)
    if head[:4] not in MACHO_MAGICS:
        return False
    if head[:4] == b"\xca\xfe\xba\xbe":
        # Java class files share this magic; a universal binary holds a handful of slices.
        return int.from_bytes(head[4:8], "big") < 32
    return True


def macho_files(root):
    found = []
    for folder, _dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if is_macho(path):
                found.append(path)
    return sorted(found)


def parse_otool(text):
    """`otool -L` output of one or more files -> {file: [referenced paths]}.

    A file's header is a line without leading white space that ends in ":" (universal
    binaries add "(architecture X):" headers for the same file); each indented line is one
    reference, "path (compatibility version ..., current version ...)".
    """
    references = {}
    current = None
    for line in text.splitlines():
        if not line.strip():
            continue
        if not line[0].isspace():
            if not line.endswith(":"):
                raise ValueError(f"unexpected otool line: {line!r}")
            header = line[:-1]
            if header.endswith(")") and " (architecture " in header:
                header = header[: header.rindex(" (architecture ")]
            current = references.setdefault(header, [])
            continue
        if current is None:
            raise ValueError(f"otool reference before any file: {line!r}")
        path = line.strip()
        if " (compatibility version" in path:
            path = path[: path.index(" (compatibility version")]
        elif path.endswith(")") and " (" in path:
            path = path[: path.rindex(" (")]
        if path not in current:
            current.append(path)
    return references


def problems(bundle_files, references):
    """The references that leave the bundle, as messages.

    bundle_files: every file's path relative to the bundle ("Contents/MacOS/x").
    references: {relative file: [referenced paths]}. Allowed: /System/..., /usr/lib/...,
    @loader_path/... and @executable_path/... that name a file of the bundle (the executable
    path is Contents/MacOS), and @rpath/... when a file of the bundle ends with that path.
    """
    present = {os.path.normpath(f) for f in bundle_files}
    found = []
    for file, paths in sorted(references.items()):
        for path in paths:
            if path.startswith(SYSTEM_PREFIXES):
                continue
            if path.startswith("@loader_path/"):
                target = os.path.normpath(os.path.join(os.path.dirname(file), path[13:]))
                if target in present:
                    continue
                found.append(f"{file}: {path} names no file of the bundle")
            elif path.startswith("@executable_path/"):
                target = os.path.normpath(os.path.join("Contents/MacOS", path[17:]))
                if target in present:
                    continue
                found.append(f"{file}: {path} names no file of the bundle")
            elif path.startswith("@rpath/"):
                tail = "/" + path[7:]
                if any(("/" + f).endswith(tail) for f in present):
                    continue
                found.append(f"{file}: {path} names no file of the bundle")
            else:
                found.append(f"{file}: references {path}, outside /System, /usr/lib and the bundle")
    return found


def run_otool(root, files):
    text = subprocess.run(["otool", "-L", *files], check=True, capture_output=True,
                          text=True).stdout
    by_path = parse_otool(text)
    return {os.path.relpath(path, root): refs for path, refs in by_path.items()}


def check(bundle, otool_output=None):
    if otool_output is not None:
        with open(otool_output, encoding="utf-8") as f:
            references = parse_otool(f.read())
        bundle_files = list(references)  # the libraries a reference can name are all there
    else:
        bundle_files = [os.path.relpath(os.path.join(d, n), bundle)
                        for d, _s, names in os.walk(bundle) for n in names]
        files = macho_files(bundle)
        if not files:
            return [f"{bundle}: no Mach-O file found"]
        references = run_otool(bundle, files)
    return problems(bundle_files, references)


def rpaths(path):
    """The LC_RPATH entries of a Mach-O file, @loader_path resolved."""
    text = subprocess.run(["otool", "-l", path], check=True, capture_output=True, text=True).stdout
    found, in_rpath = [], False
    for line in text.splitlines():
        words = line.split()
        if words[:2] == ["cmd", "LC_RPATH"]:
            in_rpath = True
        elif in_rpath and words[:1] == ["path"]:
            entry = words[1].replace("@loader_path", os.path.dirname(path))
            found.append(entry)
            in_rpath = False
    return found


def locate(reference, referrer):
    """The real file behind a load command, or None for one that stays as it is."""
    if reference.startswith(SYSTEM_PREFIXES) or reference.startswith(("@loader_path/",
                                                                        "@executable_path/")):
        return None
    if reference.startswith("@rpath/"):
        for base in rpaths(referrer) + ["/opt/homebrew/lib"]:
            candidate = os.path.join(base, reference[7:])
            if os.path.exists(candidate):
                return os.path.realpath(candidate)
        raise SystemExit(f"{referrer}: cannot find {reference}")
    return os.path.realpath(reference)


def copy_dylibs(folder):
    libs = os.path.join(folder, LIBRARY_DIR)
    os.makedirs(libs, exist_ok=True)
    pending = macho_files(folder)
    done, changed = set(), set()
    while pending:
        file = pending.pop()
        if file in done:
            continue
        done.add(file)
        refs = parse_otool(subprocess.run(["otool", "-L", file], check=True, capture_output=True,
                                          text=True).stdout)
        for reference in next(iter(refs.values()), []):
            source = locate(reference, file)
            if source is None or os.path.realpath(file) == source:
                continue  # a system library, or the file's own install name
            name = os.path.basename(reference)
            copy = os.path.join(libs, name)
            if not os.path.exists(copy):
                shutil.copy2(source, copy)
                os.chmod(copy, 0o755)
                subprocess.run(["install_name_tool", "-id", f"@loader_path/{name}", copy],
                               check=True)
                changed.add(copy)
                pending.append(copy)
            rel = os.path.relpath(copy, os.path.dirname(file))
            subprocess.run(["install_name_tool", "-change", reference, f"@loader_path/{rel}", file],
                           check=True)
            changed.add(file)
    # install_name_tool invalidates the signature, and Apple silicon runs no unsigned code.
    for file in sorted(changed):
        subprocess.run(["codesign", "--force", "--sign", "-", file], check=True)
    return sorted(changed)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    copy = sub.add_parser("copy-dylibs")
    copy.add_argument("folder")
    chk = sub.add_parser("check")
    chk.add_argument("bundle")
    chk.add_argument("--otool-output")
    args = parser.parse_args(argv)
    if args.command == "copy-dylibs":
        for file in copy_dylibs(args.folder):
            print(f"rewrote {os.path.relpath(file, args.folder)}")
        return 0
    found = check(args.bundle, args.otool_output)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} reference(s) leave the bundle", file=sys.stderr)
        return 1
    print("every Mach-O file references only /System, /usr/lib and the bundle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
