"""Builds the Python module `vontral` with the project's CMake build.

The extension is CMake's target vontral_python (python/CMakeLists.txt),
configured for the interpreter that runs this build, without the tests;
setuptools then packs the module and its stub as the wheel's contents.
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as lists:
        return re.search(r"project\(vontral VERSION ([0-9.]+)", lists.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        subprocess.check_call(["cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                               "-DVONTRAL_TESTS=OFF", "-DVONTRAL_PYTHON=ON",
                               "-DPython_EXECUTABLE=" + sys.executable])
        subprocess.check_call(["cmake", "--build", build, "--target", "vontral_python", "-j", jobs])
        built = os.path.join(build, "python")
        module = [f for f in os.listdir(built) if f.startswith("vontral.") and f.endswith(".so")]
        if len(module) != 1:
            raise RuntimeError("CMake built no single Python module in %s: %s" % (built, module))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(built, module[0]), target)
        shutil.copymode(os.path.join(built, module[0]), target)
        shutil.copyfile(os.path.join(SOURCE, "python", "vontral.pyi"),
                        os.path.join(os.path.dirname(target), "vontral.pyi"))


setup(version=project_version(),
      ext_modules=[Extension("vontral", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      py_modules=[],
      zip_safe=False)
