"""Lists a zip archive as Python's zipfile reads it, one entry per line:
name, compression method, permission bits (octal), file type bits (octal)
and the modification time, tab-separated. Exits 1 when a member's CRC does
not match."""
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    bad = archive.testzip()
    if bad is not None:
        print(f"bad member: {bad}", file=sys.stderr)
        sys.exit(1)
    for info in archive.infolist():
        mode = info.external_attr >> 16
        stamp = "%04d-%02d-%02d %02d:%02d:%02d" % info.date_time
        print(f"{info.filename}\t{info.compress_type}\t{mode & 0o7777:o}\t{mode >> 12:o}\t{stamp}")
