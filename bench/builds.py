"""The benches' own builds: configured and built without tests, each into a directory
of its own, with the recorders' list and the libfaketime the build found."""
import json
import os
import shlex
import shutil
import subprocess
from dataclasses import dataclass, field

from isolated_run import TOP, WITH_STANDINS


@dataclass
class Build:
    dir: str
    rotation_seconds: str  # "" keeps every recorder's own period
    cmake_args: list = field(default_factory=list)
    source: str = TOP      # the source tree it is built from

    @property
    def prefix(self):
        return os.path.join(self.dir, "prefix")

    def program(self, name):
        return os.path.join(self.dir, "bin", name)

    @property
    def recorders(self):
        """The build's recorders.json (made by CMake from recorders.cmake): {"recorders":
        [{name, short, output, period, file_prefix, extension, key_notice, camera,
        microphone}], "output_directories": [...], "deliverables": [...]}."""
        with open(os.path.join(self.dir, "recorders.json")) as f:
            return json.load(f)

    def recorder(self, name):
        return next(r for r in self.recorders["recorders"] if r["name"] == name)

    def cached(self, name):
        """A value of the build's CMake cache ("" when it has none)."""
        with open(os.path.join(self.dir, "CMakeCache.txt")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
        return ""


BOX_PERIODS = Build(os.path.join(TOP, "build-bench"), "")
ONE_SECOND = Build(os.path.join(TOP, "build-bench-1s"), "1")

# An earlier commit, measured beside this tree: its source is unpacked here.
BEFORE_SOURCE = os.path.join(TOP, "build-bench-before", "src")
BOX_PERIODS_BEFORE = Build(os.path.join(TOP, "build-bench-before", "box"), "", source=BEFORE_SOURCE)
ONE_SECOND_BEFORE = Build(os.path.join(TOP, "build-bench-before", "1s"), "1", source=BEFORE_SOURCE)


def unpack(commit):
    """The tree of `commit` as plain files in BEFORE_SOURCE (the repository is not touched)."""
    shutil.rmtree(BEFORE_SOURCE, ignore_errors=True)
    os.makedirs(BEFORE_SOURCE)
    archive = subprocess.Popen(["git", "-C", TOP, "archive", commit], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", BEFORE_SOURCE], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        raise RuntimeError(f"git archive {commit} failed")


def unit_environment(source=TOP):
    """The allocator setting that the recorders' service unit of a source tree puts in
    their environment: the MALLOC_ variables of its Environment= lines (NAME=VALUE words
    as systemd splits them); the others name paths on the box."""
    found = {}
    path = os.path.join(source, "packaging", "units", "recorder.service.in")
    if not os.path.exists(path):
        return found
    with open(path) as f:
        for line in f:
            if line.startswith("Environment="):
                for word in shlex.split(line[len("Environment="):]):
                    name, _, value = word.partition("=")
                    if name.startswith("MALLOC_"):
                        found[name] = value
    return found


def make(build, log):
    """Configures and builds without tests, then lets with-standins write its registry,
    so that no measured run pays for a plug-in scan."""
    subprocess.run(["cmake", "-S", build.source, "-B", build.dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DBUILD_TESTING=OFF", f"-DZELVO_PREFIX={build.prefix}",
                    f"-DZELVO_ROTATION_SECONDS={build.rotation_seconds}",
                    # The encoder of the reference graphs, also in earlier commits' builds
                    # (which ignore the setting and have no other).
                    "-DZELVO_H264_ENCODERS=omxh264enc"] + build.cmake_args,
                   check=True, stdout=log, stderr=subprocess.STDOUT)
    subprocess.run(["cmake", "--build", build.dir, "-j", str(os.cpu_count() or 2)],
                   check=True, stdout=log, stderr=subprocess.STDOUT)
    subprocess.run([WITH_STANDINS, build.dir, "true"], check=True, stdout=log, stderr=subprocess.STDOUT)
