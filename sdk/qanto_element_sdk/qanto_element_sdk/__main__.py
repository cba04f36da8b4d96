"""``python -m qanto_element_sdk generate --path FOLDER``: see
``qanto_element_sdk.generate``."""
import sys

from qanto_element_sdk import generate

if __name__ == "__main__":
    sys.exit(generate.main(sys.argv[1:]))
