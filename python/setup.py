# SPDX-License-Identifier: MIT OR Apache-2.0
"""Builds the Python package quenbar from the project's source tree, offline.

The extension quenbar._quenbar links libquenbar and the rate and channel conversion
statically (libquenbar.a and libquenbar_convert.a, built here by the project's own CMake build,
with its compiler flags), so that it needs no shared library of the project. libsoxr is loaded
when a conversion first needs it, as `quenbar decode --rate` loads it.

  pip install --no-build-isolation ./python

QUENBAR_CMAKE_BUILD names a configured CMake build folder of the project to take the two
libraries from instead of building them (scripts/test-python passes build/); QUENBAR_JOBS sets
the build's parallel jobs.
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version():
    """The project's one version: the VERSION of project() in the top CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9][0-9.]*)", text)
    if match is None:
        raise RuntimeError("CMakeLists.txt names no project version")
    return match.group(1)


class BuildWithLibraries(build_ext):
    """Builds libquenbar.a and libquenbar_convert.a with CMake, then the extension over them."""

    def run(self):
        folder = os.environ.get("QUENBAR_CMAKE_BUILD")
        jobs = os.environ.get("QUENBAR_JOBS") or str(os.cpu_count() or 1)
        if folder:
            folder = Path(folder).resolve()
        else:
            folder = Path(self.build_temp).resolve() / "cmake"
            configure = ["cmake", "-S", str(ROOT), "-B", str(folder),
                         "-DCMAKE_BUILD_TYPE=Release", "-DQUENBAR_TESTS=OFF",
                         "-DQUENBAR_BENCH=OFF"]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            if not (folder / "CMakeCache.txt").exists():
                subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", str(folder), "-j", jobs, "--target",
                               "libquenbar_static", "quenbar_convert"])
        for extension in self.extensions:
            # The conversion first: it calls into libquenbar.
            extension.extra_objects = [str(folder / "libquenbar_convert.a"),
                                       str(folder / "libquenbar.a")]
            # Linked again whenever a library or a header it uses changed.
            extension.depends = extension.extra_objects + [str(HERE / "src" / "exports.map")] + [
                str(p) for p in sorted((ROOT / "cli").glob("*.h"))] + [
                str(p) for p in sorted((ROOT / "include" / "quenbar").glob("*.h"))]
        super().run()


extension = Extension(
    "quenbar._quenbar",
    sources=["src/_quenbar.cpp"],
    include_dirs=[str(ROOT), str(ROOT / "include")],
    define_macros=[("QUENBAR_PY_VERSION", '"%s"' % project_version())],
    language="c++",
    extra_compile_args=["-std=c++17", "-ffp-contract=off", "-fno-fast-math",
                        "-fvisibility=hidden"],
    # The static libraries' exported names stay inside the extension: Python sees its entry.
    extra_link_args=["-Wl,--exclude-libs,ALL",
                     "-Wl,--version-script=" + str(HERE / "src" / "exports.map")],
    libraries=["dl", "pthread"],
)

setup(
    name="quenbar",
    version=project_version(),
    description="Exact, fast MPEG audio (MP1, MP2, MP3) into numpy: exact length, "
                "sample-exact seeking",
    license="MIT OR Apache-2.0",
    packages=["quenbar"],
    package_data={"quenbar": ["py.typed", "*.pyi"]},
    ext_modules=[extension],
    cmdclass={"build_ext": BuildWithLibraries},
    python_requires=">=3.11",
    install_requires=["numpy>=1.24"],
    zip_safe=False,
)
