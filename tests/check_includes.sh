#!/bin/sh
# Every #include "..." in src/ and include/ keeps the rule of which room may include which: the
# table between the include-rule markers of docs/design.md, the one place the rule is written.
# A file's room is its directory under src/ (include/upfw/ is the room upfw); an include names
# its room as the first part of its path ("env/env.h"), and one without a directory is of the
# including file's own room. Fails naming each include the table does not allow.
# Usage: check_includes.sh SOURCE_DIR
set -eu
src=$1
table=$src/docs/design.md

# "room allowed..." lines from the table's rows: | `room` | `a` `b` ... | (or "none").
rules=$(sed -n '/<!-- include-rule: begin -->/,/<!-- include-rule: end -->/p' "$table" |
  awk -F'|' '$2 ~ /`/ {
    gsub(/[` ]/, "", $2); line = $2
    n = split($3, w, "`")
    for (i = 2; i <= n; i += 2) line = line " " w[i]
    print line
  }')
[ -n "$rules" ] || { echo "$table: no include-rule table between its markers"; exit 1; }

cd "$src"
# "file target" for every quoted include, comment lines aside.
edges=$(find src include -type f \( -name '*.h' -o -name '*.c' -o -name '*.cpp' \) | sort |
  xargs grep -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  sed -E 's/^([^:]*):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1 \2/')

RULES=$rules
export RULES
printf '%s\n' "$edges" | awk '
  BEGIN {
    n = split(ENVIRON["RULES"], line, "\n")
    for (i = 1; i <= n; i++) {
      k = split(line[i], w, " ")
      known[w[1]] = 1
      for (j = 2; j <= k; j++) allowed[w[1] " " w[j]] = 1
    }
  }
  NF == 2 {
    file = $1; target = $2
    split(file, p, "/")
    room = p[2]
    if (!(room in known)) {
      if (!(file in told)) print file ": room " room " is not in the include rule of docs/design.md"
      told[file] = 1; bad++; next
    }
    to = index(target, "/") ? substr(target, 1, index(target, "/") - 1) : room
    edges++
    if (to != room && !((room " " to) in allowed)) {
      print file ": includes \"" target "\": room " room " may not include room " to
      bad++
    }
  }
  END {
    if (bad) { print bad " include(s) break the rule of docs/design.md"; exit 1 }
    print "includes: " edges " quoted includes keep the rule of docs/design.md"
  }'
