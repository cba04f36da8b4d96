# The module holds one public name: run.
""
from runner._runner import run

__all__ = ["run"]
