"""Builds the Python module `vontral` and the commands `vontral` and
`vontral-map` with the project's CMake build.

The extension is CMake's target vontral_python (python/CMakeLists.txt) and
the program its target vontral, both configured for the interpreter that
runs this build, without the tests; setuptools then packs the module and its
stub as the wheel's contents, and the two commands as its scripts, which pip
installs into the environment's bin directory: the program itself (no
Python in between, so a run costs what the program costs), and
scripts/distance_map.py as vontral-map, whose first line pip points at the
environment's interpreter.
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

try:
    from setuptools.command.build_scripts import build_scripts
except ImportError:  # older setuptools: from (its own) distutils
    from distutils.command.build_scripts import build_scripts

SOURCE = os.path.dirname(os.path.abspath(__file__))
# Where the commands are put for build_scripts, which runs after build_ext;
# relative to the source tree, as setuptools wants scripts named, and under
# setup.cfg's build_base.
COMMANDS = os.path.join("build-pip", "commands")


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as lists:
        return re.search(r"project\(vontral VERSION ([0-9.]+)", lists.read()).group(1)


def copy(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    shutil.copymode(source, target)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        subprocess.check_call(["cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                               "-DVONTRAL_TESTS=OFF", "-DVONTRAL_PYTHON=ON",
                               "-DPython_EXECUTABLE=" + sys.executable])
        subprocess.check_call(["cmake", "--build", build, "--target", "vontral_python", "vontral",
                               "-j", jobs])
        built = os.path.join(build, "python")
        module = [f for f in os.listdir(built) if f.startswith("vontral.") and f.endswith(".so")]
        if len(module) != 1:
            raise RuntimeError("CMake built no single Python module in %s: %s" % (built, module))
        target = self.get_ext_fullpath(ext.name)
        copy(os.path.join(built, module[0]), target)
        shutil.copyfile(os.path.join(SOURCE, "python", "vontral.pyi"),
                        os.path.join(os.path.dirname(target), "vontral.pyi"))
        commands = os.path.join(SOURCE, COMMANDS)
        copy(os.path.join(build, "vontral"), os.path.join(commands, "vontral"))
        copy(os.path.join(SOURCE, "scripts", "distance_map.py"),
             os.path.join(commands, "vontral-map"))


class Commands(build_scripts):
    """The program goes as it was built; setuptools would read it as a
    Python script to find its interpreter line."""

    def copy_scripts(self):
        program = os.path.join(COMMANDS, "vontral")
        scripts = self.scripts
        self.scripts = [script for script in scripts if script != program]
        try:
            outfiles, updated = super().copy_scripts()
        finally:
            self.scripts = scripts
        target = os.path.join(self.build_dir, "vontral")
        self.mkpath(self.build_dir)
        self.copy_file(program, target)
        os.chmod(target, 0o755)
        return outfiles + [target], updated + [target]


setup(version=project_version(),
      ext_modules=[Extension("vontral", sources=[])],
      cmdclass={"build_ext": CMakeBuild, "build_scripts": Commands},
      py_modules=[],
      scripts=[os.path.join(COMMANDS, name) for name in ("vontral", "vontral-map")],
      zip_safe=False)
