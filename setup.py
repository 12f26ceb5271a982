# SPDX-License-Identifier: MIT
"""Builds the Python package kq7 for pip (pip install --no-build-isolation ., pip wheel
--no-build-isolation .): the compiled module kq7._kq7, with the library's sources compiled into
it, its type stubs, written by the stub generator from the table of operations, and the
package's Python files. The CMake build stays the one source of what is built: the version and
the lists of sources are read from its files. The broker transport is linked with libmosquitto
where pkg-config finds it, as CMake does, else built as the one that refuses mqtt:// boards.
KQ7_BUILD_JOBS bounds the compilers run at once (default: one per core). setuptools works in
build-pip/, beside the CMake builds."""
import os
import re
import shutil
import subprocess

from pybind11.setup_helpers import (ParallelCompile, Pybind11Extension, build_ext,
                                    naive_recompile)
from setuptools import setup

WORK = "build-pip"


def cmake_text(path):
    with open(path, encoding="utf-8") as f:
        # Without comments, whose words would read as sources.
        return re.sub(r"#[^\n]*", "", f.read())


def cmake_list(path, pattern):
    """The .cpp files named in the CMake command that pattern finds, relative to this folder."""
    m = re.search(pattern, cmake_text(path), re.S)
    if not m:
        raise SystemExit("setup.py: %s has no %s" % (path, pattern))
    folder = os.path.dirname(path)
    # Sources CMake configures into its build folder are made here by configured() instead.
    # ${PROJECT_SOURCE_DIR}/sim/world.cpp, ${PROJECT_SOURCE_DIR}/wire/... name files from the top
    # folder, this one.
    names = re.findall(r"(\$\{CMAKE_CURRENT_BINARY_DIR\}/|\$\{PROJECT_SOURCE_DIR\}/)?([\w/]+\.cpp)\b",
                       m.group(1))
    return [configured(folder, n) if binary == "${CMAKE_CURRENT_BINARY_DIR}/"
            else n if binary else os.path.join(folder, os.path.basename(n))
            for binary, n in names]


def configured(folder, name):
    """folder/name.in with @PROJECT_VERSION@ filled in, written under WORK, as CMake's
    configure_file makes it."""
    with open(os.path.join(folder, name + ".in"), encoding="utf-8") as f:
        text = f.read().replace("@PROJECT_VERSION@", version())
    out = os.path.join(WORK, "configured", folder, name)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    if not os.path.exists(out) or open(out, encoding="utf-8").read() != text:
        with open(out, "w", encoding="utf-8") as f:
            f.write(text)
    return out


def version():
    m = re.search(r"project\(\s*kq7\s+VERSION\s+([0-9.]+)", cmake_text("CMakeLists.txt"))
    if not m:
        raise SystemExit("setup.py: CMakeLists.txt names no version")
    return m.group(1)


def pkg_config(*args):
    """pkg-config's words for libmosquitto, or None without it (or without the library)."""
    if not shutil.which("pkg-config"):
        return None
    r = subprocess.run(["pkg-config", *args, "libmosquitto"], capture_output=True, text=True)
    return r.stdout.split() if r.returncode == 0 else None


def broker_transport():
    """The sources CMake picks for boards on a broker, and what they link: libmosquitto where
    pkg-config finds it (Debian: libmosquitto-dev), else the transport that refuses mqtt://
    boards with ENOTSUP."""
    libs = pkg_config("--libs")
    cflags = pkg_config("--cflags")
    if libs is None or cflags is None:
        return ["src/broker_absent.cpp"], [], [], []
    sources = cmake_list("src/CMakeLists.txt", r"if\(KQ7_MQTT\)\s*set\(kq7_broker_source(.*?)\)")
    return (sources, [f[2:] for f in libs if f.startswith("-l")],
            [f[2:] for f in libs if f.startswith("-L")], [f[2:] for f in cflags
                                                          if f.startswith("-I")])


library = cmake_list("src/CMakeLists.txt", r"set\(KQ7_LIBRARY_SOURCES(.*?)\)")
# The simulator's board model, decoder and world, which sim: boards run inside the library.
library += cmake_list("src/CMakeLists.txt", r"set\(KQ7_SIM_BOARD_SOURCES(.*?)\)")
broker_sources, broker_libraries, broker_library_dirs, broker_include_dirs = broker_transport()
library += broker_sources
module = cmake_list("python/CMakeLists.txt", r"pybind11_add_module\(kq7_python(.*?)\)")
stubgen = cmake_list("python/CMakeLists.txt", r"add_executable\(kq7_pystubs(.*?)\)")
VERSION = version()


class build_with_stubs(build_ext):
    """The extension, then the stub generator, linked from the extension's own objects of the
    library and its program's source, run to write _kq7.pyi beside the extension."""

    def run(self):
        super().run()
        ext = self.extensions[0]
        main = [s for s in stubgen if s not in ext.sources]
        objects = self.compiler.compile(main, output_dir=self.build_temp,
                                        include_dirs=ext.include_dirs,
                                        extra_postargs=ext.extra_compile_args)
        objects += self.compiler.object_filenames([s for s in ext.sources if s in stubgen or
                                                   s in library], output_dir=self.build_temp)
        self.compiler.link_executable(objects, "kq7_pystubs", output_dir=self.build_temp,
                                      libraries=ext.libraries, library_dirs=ext.library_dirs,
                                      target_lang="c++")
        stubs = os.path.join(os.path.dirname(self.get_ext_fullpath(ext.name)), "_kq7.pyi")
        self.spawn([os.path.join(self.build_temp, "kq7_pystubs"), stubs])


ParallelCompile("KQ7_BUILD_JOBS", needs_recompile=naive_recompile).install()
os.makedirs(WORK, exist_ok=True)
setup(
    version=VERSION,
    packages=["kq7"],
    package_dir={"kq7": "python/kq7"},
    package_data={"kq7": ["py.typed"]},
    ext_modules=[Pybind11Extension(
        "kq7._kq7", library + module, cxx_std=17,
        include_dirs=["include", "common", "sim", "wire"] + broker_include_dirs,
        libraries=broker_libraries + ["m"], library_dirs=broker_library_dirs,
        define_macros=[("KQ7_VERSION", '"%s"' % VERSION), ("_FILE_OFFSET_BITS", "64")])],
    cmdclass={"build_ext": build_with_stubs},
    options={"build": {"build_base": WORK}, "egg_info": {"egg_base": WORK}},
    zip_safe=False,
)
