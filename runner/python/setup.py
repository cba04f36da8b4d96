# The build stages the compiled _runner module next to the package sources
# and passes the version in RUNNER_VERSION; the wheel is platform-specific.
import os

from setuptools import setup
from setuptools.dist import Distribution


class BinaryDistribution(Distribution):
    def has_ext_modules(self):
        return True


setup(version=os.environ.get("RUNNER_VERSION", "0.0.0"), distclass=BinaryDistribution)
