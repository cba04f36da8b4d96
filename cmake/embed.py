"""Writes a C++ header and source holding the text of the given files.

usage: embed.py [--queries] <namespace> <out.h> <out.cpp> <files...>

Every file is available by its base name through `Get` and `All`. With
--queries the files hold SQL statements, each after a line
`-- name: <Name> :<kind>`, and the header also declares one
`inline constexpr Query k<Name>` per statement.
"""
import os
import re
import sys

args = sys.argv[1:]
queries = False
if args and args[0] == "--queries":
    queries = True
    args = args[1:]
ns, out_h, out_cpp, *files = args

NAME_LINE = re.compile(r"^--\s*name:\s*(\w+)\s*:(\w+)\s*$")
KINDS = {"one", "many", "exec"}


def fail(msg):
    sys.stderr.write(f"embed.py: {msg}\n")
    sys.exit(1)


def read_text(path):
    with open(path, "rb") as f:
        return f.read()


def split_statements(path):
    """[(name, kind, text)] in file order."""
    result = []
    current = None
    for number, line in enumerate(read_text(path).decode("utf-8").splitlines(), 1):
        m = NAME_LINE.match(line)
        if m:
            if m.group(2) not in KINDS:
                fail(f"{path}:{number}: unknown kind :{m.group(2)}")
            current = [m.group(1), m.group(2), []]
            result.append(current)
        elif current is not None:
            current[2].append(line)
        elif line.strip() and not line.lstrip().startswith("--"):
            fail(f"{path}:{number}: statement text before the first name line")
    out = []
    for name, kind, lines in result:
        text = "\n".join(lines).strip()
        if not text:
            fail(f"{path}: statement {name} is empty")
        if ')sql"' in text:
            fail(f"{path}: statement {name} holds the raw string delimiter")
        out.append((name, kind, text))
    return out


names = {}
for path in files:
    base = os.path.basename(path)
    if base in names:
        fail(f"two files named {base}")
    names[base] = path

statements = []
if queries:
    seen = set()
    for path in files:
        for name, kind, text in split_statements(path):
            if name in seen:
                fail(f"statement {name} is named twice")
            seen.add(name)
            statements.append((name, kind, text))

with open(out_h, "w") as h:
    h.write("#pragma once\n#include <map>\n#include <string>\n#include <string_view>\n\n")
    h.write(f"namespace {ns} {{\n")
    h.write("// The embedded files by name; an unknown name gives an empty view.\n")
    h.write("std::string_view Get(std::string_view name);\n")
    h.write("// Every embedded file, ordered by name.\n")
    h.write("const std::map<std::string, std::string_view>& All();\n")
    if queries:
        h.write("\n// One named statement: its name, its kind (one, many or exec) and its text.\n")
        h.write("struct Query {\n  std::string_view name;\n  std::string_view kind;\n  std::string_view text;\n};\n\n")
        for name, kind, text in statements:
            h.write(f'inline constexpr Query k{name}{{"{name}", "{kind}", R"sql({text})sql"}};\n')
    h.write("}\n")

with open(out_cpp, "w") as c:
    c.write(f'#include "{os.path.basename(out_h)}"\n\n')
    c.write(f"namespace {ns} {{\nnamespace {{\n")
    entries = []
    for i, path in enumerate(files):
        data = read_text(path)
        body = ",".join(str(b) for b in data)
        c.write(f"const char kFile{i}[] = {{{body}{',' if data else ''}0}};\n")
        entries.append((os.path.basename(path), i, len(data)))
    c.write("}  // namespace\n\n")
    c.write("const std::map<std::string, std::string_view>& All() {\n")
    c.write("  static const std::map<std::string, std::string_view> files = {\n")
    for name, i, n in entries:
        c.write(f'    {{"{name}", std::string_view(kFile{i}, {n})}},\n')
    c.write("  };\n  return files;\n}\n\n")
    c.write("std::string_view Get(std::string_view name) {\n")
    c.write("  auto it = All().find(std::string(name));\n")
    c.write("  return it == All().end() ? std::string_view() : it->second;\n}\n")
    c.write("}\n")
