#!/bin/sh
# Stand-in of the Miniconda installer, run as "sh <installer> -b -p PREFIX".
# It makes PREFIX/bin/python3, an interpreter that reports "Python 3.10.14"
# (or $QANTO_STANDIN_CONDA_PYTHON_VERSION) for --version and otherwise runs
# this machine's Python 3 with a poetry stand-in ahead of Debian's poetry.
# The poetry stand-in answers --version with "Poetry (version 1.8.3)\n" (or
# $QANTO_STANDIN_POETRY_VERSION) and accepts "config".
set -e
prefix=""
while [ $# -gt 0 ]; do
  case "$1" in
    -b) shift ;;
    -p) prefix="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$prefix" ] || { echo "no prefix given" >&2; exit 2; }
if [ -n "$QANTO_STANDIN_CONDA_FAIL" ]; then echo "installation failed" >&2; exit 1; fi

site="$prefix/lib/python3.10/site-packages"
mkdir -p "$prefix/bin" "$site/poetry"
: > "$site/poetry/__init__.py"
cat > "$site/poetry/__main__.py" <<'EOF'
import os
import sys

args = sys.argv[1:]
if args == ["--version"]:
    sys.stdout.write(os.environ.get("QANTO_STANDIN_POETRY_VERSION", "Poetry (version 1.8.3)\n"))
elif args[:1] == ["config"]:
    pass
else:
    sys.exit("poetry stand-in: unsupported command " + " ".join(args))
EOF
cat > "$prefix/bin/python3" <<EOF
#!/bin/sh
if [ "\$1" = "--version" ]; then
  echo "\${QANTO_STANDIN_CONDA_PYTHON_VERSION:-Python 3.10.14}"
  exit 0
fi
PYTHONPATH="$site\${PYTHONPATH:+:\$PYTHONPATH}" exec /usr/bin/python3 "\$@"
EOF
chmod 0755 "$prefix/bin/python3"
echo "Miniconda stand-in installed in $prefix"
