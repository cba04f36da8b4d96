"""The earlier element SDK: its runner classes live in ``corvane.corvane``."""
from corvane import element

__all__ = ["element"]
