"""The benchmark's own builds: the box's periods, and one rotating every second."""
import os
import subprocess
from dataclasses import dataclass

from isolated_run import TOP, WITH_STANDINS


@dataclass
class Build:
    dir: str
    rotation_seconds: str  # "" keeps every recorder's own period

    @property
    def prefix(self):
        return os.path.join(self.dir, "prefix")

    def program(self, name):
        return os.path.join(self.dir, "bin", name)


BOX_PERIODS = Build(os.path.join(TOP, "build-bench"), "")
ONE_SECOND = Build(os.path.join(TOP, "build-bench-1s"), "1")


def make(build, log):
    """Configures and builds without tests, then lets with-standins write its registry,
    so that no measured run pays for a plug-in scan."""
    subprocess.run(["cmake", "-S", TOP, "-B", build.dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DBUILD_TESTING=OFF", f"-DZELVO_PREFIX={build.prefix}",
                    f"-DZELVO_ROTATION_SECONDS={build.rotation_seconds}"],
                   check=True, stdout=log, stderr=subprocess.STDOUT)
    subprocess.run(["cmake", "--build", build.dir, "-j", str(os.cpu_count() or 2)],
                   check=True, stdout=log, stderr=subprocess.STDOUT)
    subprocess.run([WITH_STANDINS, build.dir, "true"], check=True, stdout=log, stderr=subprocess.STDOUT)
