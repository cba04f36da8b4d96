"""Writes a C++ header and source holding the text of the given files."""
import os
import sys

ns, out_h, out_cpp, *files = sys.argv[1:]

with open(out_h, "w") as h:
    h.write("#pragma once\n#include <map>\n#include <string>\n#include <string_view>\n\n")
    h.write(f"namespace {ns} {{\n")
    h.write("// The embedded files by name; an unknown name gives an empty view.\n")
    h.write("std::string_view Get(std::string_view name);\n")
    h.write("// Every embedded file, ordered by name.\n")
    h.write("const std::map<std::string, std::string_view>& All();\n")
    h.write("}\n")

with open(out_cpp, "w") as c:
    c.write(f'#include "{os.path.basename(out_h)}"\n\n')
    c.write(f"namespace {ns} {{\nnamespace {{\n")
    names = []
    for i, path in enumerate(files):
        data = open(path, "rb").read()
        body = ",".join(str(b) for b in data)
        c.write(f"const char kFile{i}[] = {{{body}{',' if data else ''}0}};\n")
        names.append((os.path.basename(path), i, len(data)))
    c.write("}  // namespace\n\n")
    c.write("const std::map<std::string, std::string_view>& All() {\n")
    c.write("  static const std::map<std::string, std::string_view> files = {\n")
    for name, i, n in names:
        c.write(f'    {{"{name}", std::string_view(kFile{i}, {n})}},\n')
    c.write("  };\n  return files;\n}\n\n")
    c.write("std::string_view Get(std::string_view name) {\n")
    c.write("  auto it = All().find(std::string(name));\n")
    c.write("  return it == All().end() ? std::string_view() : it->second;\n}\n")
    c.write("}\n")
