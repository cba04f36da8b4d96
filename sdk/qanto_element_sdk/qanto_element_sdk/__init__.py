"""Element SDK: subclass ``qanto_element_sdk.element.Element`` and create one
instance of it at the top level of the element's module; the runner finds
it and calls its ``run``."""
from qanto_element_sdk import element

__all__ = ["element"]
