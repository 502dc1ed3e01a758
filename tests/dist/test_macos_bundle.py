"""The macOS bundle check, run on recorded `otool -L` output (no Mac needed)."""

import importlib.util
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "dist", "macos_bundle.py")
FIXTURES = os.path.join(HERE, "fixtures")

spec = importlib.util.spec_from_file_location("macos_bundle", SCRIPT)
macos_bundle = importlib.util.module_from_spec(spec)
spec.loader.exec_module(macos_bundle)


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
