"""Stand-in of the web front-end package: `python -m vistrel` serves its
documentation page "/docs" on local port 8004."""
__version__ = "0.0.0"
