"""The macOS bundle check, run on recorded `otool -L` output (no Mac needed)."""

import importlib.util
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "dist", "macos_bundle.py")
FIXTURES = os.path.join(HERE, "fixtures")

found = importlib.util.spec_from_file_location("macos_bundle", SCRIPT)
macos_bundle = importlib.util.module_from_spec(found)
found.loader.exec_module(macos_bundle)


def run_check(fixture):
    return subprocess.run([sys.executable, SCRIPT, "check", "Velunor Installer.app",
                           "--otool-output", os.path.join(FIXTURES, fixture)],
                          capture_output=True, text=True)


def test_self_contained_bundle_passes():
    result = run_check("otool-self-contained.txt")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "references only /System, /usr/lib and the bundle" in result.stdout


def test_every_reference_that_leaves_the_bundle_is_named():
    result = run_check("otool-homebrew.txt")
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "Contents/PlugIns/imageformats/libqjpeg.dylib: references "
        "/usr/local/opt/jpeg-turbo/lib/libjpeg.8.dylib, outside /System, /usr/lib and the bundle",
        "Contents/PlugIns/imageformats/libqjpeg.dylib: @rpath/libjpeg.8.dylib names no file of "
        "the bundle",
        "Contents/Resources/tavoxa/_core.cpython-312-darwin.so: references "
        "/opt/homebrew/opt/libdeflate/lib/libdeflate.0.dylib, outside /System, /usr/lib and the "
        "bundle",
        "Contents/Resources/tavoxa/_core.cpython-312-darwin.so: references "
        "/opt/homebrew/opt/openssl@3/lib/libcrypto.3.dylib, outside /System, /usr/lib and the "
        "bundle",
    ]
    assert "4 reference(s) leave the bundle" in result.stderr


def test_relative_references_must_name_a_file_of_the_bundle():
    files = ["Contents/MacOS/app", "Contents/Frameworks/libz.dylib",
             "Contents/Resources/tavoxa/_core.so", "Contents/Resources/tavoxa/_dylibs/libx.dylib"]
    refs = {
        "Contents/MacOS/app": ["@executable_path/../Frameworks/libz.dylib",
                               "@executable_path/../Frameworks/libgone.dylib"],
        "Contents/Resources/tavoxa/_core.so": ["@loader_path/_dylibs/libx.dylib",
                                               "@loader_path/../../../../outside.dylib",
                                               "@rpath/libz.dylib", "@rpath/libother.dylib"],
    }
    assert macos_bundle.problems(files, refs) == [
        "Contents/MacOS/app: @executable_path/../Frameworks/libgone.dylib names no file of the bundle",
        "Contents/Resources/tavoxa/_core.so: @loader_path/../../../../outside.dylib names no file "
        "of the bundle",
        "Contents/Resources/tavoxa/_core.so: @rpath/libother.dylib names no file of the bundle",
    ]


def test_otool_output_is_parsed_per_file_and_architecture():
    text = ("a/lib.dylib (architecture x86_64):\n"
            "\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0, current version 1.0.0)\n"
            "a/lib.dylib (architecture arm64):\n"
            "\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0, current version 1.0.0)\n"
            "\t/opt/x/lib with space.dylib (compatibility version 1.0.0, current version 1.0.0)\n"
            "b/tool:\n"
            "\t@rpath/libq.dylib (compatibility version 1.0.0, current version 1.0.0)\n")
    assert macos_bundle.parse_otool(text) == {
        "a/lib.dylib": ["/usr/lib/libSystem.B.dylib", "/opt/x/lib with space.dylib"],
        "b/tool": ["@rpath/libq.dylib"],
    }


def test_mach_o_files_are_found_by_their_magic(tmp_path):
    (tmp_path / "Contents" / "MacOS").mkdir(parents=True)
    (tmp_path / "Contents" / "MacOS" / "app").write_bytes(b"\xcf\xfa\xed\xfe" + b"\0" * 28)
    (tmp_path / "Contents" / "fat").write_bytes(b"\xca\xfe\xba\xbe\0\0\0\x02" + b"\0" * 24)
    (tmp_path / "Contents" / "Java.class").write_bytes(b"\xca\xfe\xba\xbe\0\0\0\x41" + b"\0" * 24)
    (tmp_path / "Contents" / "Info.plist").write_text("<plist/>")
    (tmp_path / "Contents" / "link").symlink_to(tmp_path / "Contents" / "MacOS" / "app")
    found = [os.path.relpath(p, tmp_path) for p in macos_bundle.macho_files(str(tmp_path))]
    assert found == ["Contents/MacOS/app", "Contents/fat"]


# copy-dylibs against stand-ins for otool, install_name_tool and codesign: each fake Mach-O
# file is the 64-bit magic followed by JSON with its install name and its references.
FAKE_TOOLS = {
    "otool": """
import json, sys
for path in sys.argv[2:]:
    record = json.loads(open(path, "rb").read()[4:])
    print(path + ":")
    for ref in ([record["id"]] if record.get("id") else []) + record["deps"]:
        print(f"\\t{ref} (compatibility version 1.0.0, current version 1.0.0)")
""",
    "install_name_tool": """
import json, os, sys
args, path = sys.argv[1:-1], sys.argv[-1]
record = json.loads(open(path, "rb").read()[4:])
if args[0] == "-id":
    record["id"] = args[1]
else:
    record["deps"] = [args[2] if d == args[1] else d for d in record["deps"]]
open(path, "wb").write(b"\\xcf\\xfa\\xed\\xfe" + json.dumps(record).encode())
open(os.environ["TOOL_LOG"], "a").write("install_name_tool " + " ".join(sys.argv[1:]) + "\\n")
""",
    "codesign": """
import os, sys
open(os.environ["TOOL_LOG"], "a").write("codesign " + " ".join(sys.argv[1:]) + "\\n")
""",
}


def fake_macho(path, deps, install_id=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    record = {"id": install_id, "deps": deps}
    path.write_bytes(b"\xcf\xfa\xed\xfe" + json.dumps(record).encode())


def read_macho(path):
    return json.loads(path.read_bytes()[4:])


def test_copy_dylibs_brings_the_libraries_into_the_package(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in FAKE_TOOLS.items():
        (bin_dir / name).write_text(f"#!{sys.executable}\n{body}")
        (bin_dir / name).chmod(0o755)
    log = tmp_path / "tools.log"
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    monkeypatch.setenv("TOOL_LOG", str(log))

    brew = tmp_path / "homebrew"
    crypto = brew / "openssl" / "libcrypto.3.dylib"
    ssl = brew / "openssl" / "libssl.3.dylib"
    deflate = brew / "libdeflate" / "libdeflate.0.dylib"
    fake_macho(crypto, ["/usr/lib/libSystem.B.dylib"], install_id=str(crypto))
    fake_macho(ssl, [str(crypto), "/usr/lib/libSystem.B.dylib"], install_id=str(ssl))
    fake_macho(deflate, ["/usr/lib/libSystem.B.dylib"], install_id=str(deflate))
    package = tmp_path / "tavoxa"
    core = package / "_core.cpython-312-darwin.so"
    fake_macho(core, [str(deflate), str(ssl), "/usr/lib/libcurl.4.dylib",
                      "/System/Library/Frameworks/ScreenCaptureKit.framework/ScreenCaptureKit"])
    (package / "__init__.py").write_text("")

    macos_bundle.copy_dylibs(str(package))

    libs = package / "_dylibs"
    assert sorted(p.name for p in libs.iterdir()) == [
        "libcrypto.3.dylib", "libdeflate.0.dylib", "libssl.3.dylib"]
    assert read_macho(core)["deps"] == [
        "@loader_path/_dylibs/libdeflate.0.dylib", "@loader_path/_dylibs/libssl.3.dylib",
        "/usr/lib/libcurl.4.dylib",
        "/System/Library/Frameworks/ScreenCaptureKit.framework/ScreenCaptureKit"]
    # A copied library that loads another finds it beside itself.
    assert read_macho(libs / "libssl.3.dylib") == {
        "id": "@loader_path/libssl.3.dylib",
        "deps": ["@loader_path/libcrypto.3.dylib", "/usr/lib/libSystem.B.dylib"]}
    # Every changed file is signed again; Homebrew's own files are left alone.
    signed = sorted(line.split()[-1] for line in log.read_text().splitlines()
                    if line.startswith("codesign"))
    assert signed == sorted(str(p) for p in [core, *libs.iterdir()])
    assert read_macho(crypto)["id"] == str(crypto)
    # And the result passes the check.
    refs = macos_bundle.run_otool(str(tmp_path), macos_bundle.macho_files(str(package)))
    files = [os.path.relpath(p, tmp_path) for p in macos_bundle.macho_files(str(package))]
    assert macos_bundle.problems(files, refs) == []
