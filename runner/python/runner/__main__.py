# `python3 -um runner MODULE` runs the element object of MODULE.
from runner import run

run()
