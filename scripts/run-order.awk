# Turns a GNU ld map and the addresses traced runs executed, in the order
# first executed, into a linker script that places each input section of
# .text holding one of them, in that order, ahead of the rest:
#   awk -f run-order.awk MAP ADDRESSES...
# A section whose name no other input file uses is named alone; one with
# a name shared (glibc's ".text", ".text.avx2" and so on) with its file.

function hex(s,    n, i, c) {
  n = 0
  s = tolower(s)
  sub(/^0x/, "", s)
  for (i = 1; i <= length(s); i++) {
    c = index("0123456789abcdef", substr(s, i, 1)) - 1
    n = n * 16 + c
  }
  return n
}

# The pattern ld matches the section's file by: "*ARCHIVE:MEMBER" for an
# archive's member, "*/NAME" for an object.
function filePattern(f,    a, m) {
  if (match(f, /\(.*\)$/)) {
    m = substr(f, RSTART + 1, RLENGTH - 2)
    a = substr(f, 1, RSTART - 1)
    sub(/.*\//, "", a)
    return "*" a ":" m
  }
  sub(/.*\//, "", f)
  return "*/" f
}

function addSection(name, at, size, file) {
  if (size == 0) {
    return
  }
  n++
  sname[n] = name
  sfrom[n] = at
  sto[n] = at + size
  sfile[n] = file
  files[name, file] = 1
  if (!((name, file) in counted)) {
    counted[name, file] = 1
    users[name]++
  }
}

FNR == NR {
  if ($0 ~ /^\.text[ \t]/ || $0 == ".text") {
    inText = 1
    next
  }
  if (inText && $0 ~ /^\./) {
    inText = 0
  }
  if (!inText) {
    next
  }
  if (pending != "") {
    if ($1 ~ /^0x/ && $2 ~ /^0x/ && NF >= 3) {
      addSection(pending, hex($1), hex($2), $3)
    }
    pending = ""
    next
  }
  if ($0 ~ /^ \.[^ ]*$/) {
    pending = $1
  } else if ($0 ~ /^ \./ && $2 ~ /^0x/ && $3 ~ /^0x/ && NF >= 4) {
    addSection($1, hex($2), hex($3), $4)
  }
  next
}

# One address a line: the section holding it, by a binary search of the
# sections, which the map lists in address order.
{
  at = hex($1)
  lo = 1
  hi = n
  while (lo <= hi) {
    mid = int((lo + hi) / 2)
    if (at < sfrom[mid]) {
      hi = mid - 1
    } else if (at >= sto[mid]) {
      lo = mid + 1
    } else {
      if (!(mid in placed)) {
        placed[mid] = 1
        order[++count] = mid
      }
      break
    }
  }
}

END {
  if (n == 0) {
    print "run-order.awk: no input section of .text in the map" > "/dev/stderr"
    exit 1
  }
  print "SECTIONS"
  print "{"
  print "  .text.run :"
  print "  {"
  for (i = 1; i <= count; i++) {
    s = order[i]
    if (users[sname[s]] == 1) {
      printf "    *(%s)\n", sname[s]
    } else {
      printf "    %s(%s)\n", filePattern(sfile[s]), sname[s]
    }
  }
  print "  }"
  print "}"
  print "INSERT BEFORE .text;"
  # glibc's list of fork handlers, 2 KB that the library's one
  # registration touches at its start, goes after the rest of .bss, so
  # that it does not spread what a run does touch over one more page.
  print "SECTIONS"
  print "{"
  print "  .bss.late (NOLOAD) :"
  print "  {"
  print "    *libc.a:register-atfork.o(.bss .bss.* COMMON)"
  print "  }"
  print "}"
  print "INSERT AFTER .bss;"
}
