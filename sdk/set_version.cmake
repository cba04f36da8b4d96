# cmake -DFILE=<pyproject.toml> -DVERSION=<version> -P set_version.cmake:
# gives the project of FILE the version VERSION.
file(READ ${FILE} text)
string(REGEX REPLACE "\nversion = \"[^\"]*\"" "\nversion = \"${VERSION}\"" text "${text}")
file(WRITE ${FILE} "${text}")
