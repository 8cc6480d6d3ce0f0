# Turns a GNU ld map and the addresses traced runs executed, in the order
# first executed, into a linker script that places each input section of
# .text holding one of them ahead of the rest:
#   awk -f run-order.awk MAP ADDRESSES...
# A section whose name no other input file uses is named alone; one with
# a name shared (glibc's ".text", ".text.avx2" and so on) with its file.
#
# glibc's string functions come in variants, one of which its resolver
# picks for the CPU at start-up (memmove-avx512-unaligned-erms.o,
# memmove-avx-unaligned-erms.o, memmove-sse2-unaligned-erms.o, ...). The
# code every run executes comes first, in the order first executed; then,
# for each family a run called, every variant the binary holds, whether or
# not the traced CPU picked it, grouped by the instruction set they need
# (AVX2, AVX-512, ...), so that a run on any CPU touches the common code
# and one small group.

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

# The member of libc.a a file names, or "".
function libcMember(f) {
  if (f !~ /libc\.a\(.*\)$/) {
    return ""
  }
  sub(/.*libc\.a\(/, "", f)
  sub(/\)$/, "", f)
  return f
}

# The family of a variant member ("memmove" for memmove-ssse3.o), or "".
function family(member,    name) {
  name = member
  sub(/\.o$/, "", name)
  if (!match(name, /^[a-z0-9_]+-/)) {
    return ""
  }
  if (substr(name, RLENGTH + 1) !~ /^(sse2|sse4|sse4_1|sse4_2|ssse3|avx|avx2|avx512|evex|evex512|erms)(-|$)/) {
    return ""
  }
  return substr(name, 1, RLENGTH - 1)
}

# The group a variant is placed in, the groups of the most common CPUs
# nearest the common code: 1 AVX2 (x86-64-v3), 2 AVX-512, 3 either for a
# CPU with TSX (-rtm), 4 SSE4 and SSSE3, 5 the SSE2 baseline and the rest.
function group(member) {
  if (member ~ /-rtm/) {
    return 3
  }
  if (member ~ /avx512|evex/) {
    return 2
  }
  if (member ~ /avx/) {
    return 1
  }
  if (member ~ /sse4|ssse3/) {
    return 4
  }
  return 5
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

FNR == 1 {
  runs[++traces] = FILENAME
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
      if (!((FILENAME, mid) in firstRun)) {
        firstRun[FILENAME, mid] = FNR
      }
      break
    }
  }
}

# A variant is named with its file even where its section's name is its
# own, so that the list says which variants it lays out.
function emit(s) {
  if (users[sname[s]] == 1 && !(s in variantOf)) {
    printf "    *(%s)\n", sname[s]
  } else {
    printf "    %s(%s)\n", filePattern(sfile[s]), sname[s]
  }
}

END {
  if (n == 0) {
    print "run-order.awk: no input section of .text in the map" > "/dev/stderr"
    exit 1
  }
  for (i = 1; i <= n; i++) {
    f = family(libcMember(sfile[i]))
    if (f != "") {
      variantOf[i] = f
    }
  }
  # A variant that a run executes before glibc has picked the family's
  # variants (its resolver, FAMILY.o, runs at start-up) is called by name:
  # glibc's reading of GLIBC_TUNABLES calls __memcmp_sse2 so. That is code
  # of the run itself, laid out with the rest.
  for (i = 1; i <= n; i++) {
    if (libcMember(sfile[i]) != "" && sname[i] == ".text") {
      resolver[libcMember(sfile[i])] = i
    }
  }
  for (i = 1; i <= count; i++) {
    s = order[i]
    if (!(s in variantOf)) {
      continue
    }
    r = resolver[variantOf[s] ".o"]
    for (t = 1; t <= traces; t++) {
      if ((runs[t], s) in firstRun &&
          (!((runs[t], r) in firstRun) || firstRun[runs[t], s] < firstRun[runs[t], r])) {
        delete variantOf[s]
        break
      }
    }
  }
  families = 0
  for (i = 1; i <= count; i++) {
    s = order[i]
    if (s in variantOf && !(variantOf[s] in called)) {
      called[variantOf[s]] = 1
      calledOrder[++families] = variantOf[s]
    }
  }
  print "SECTIONS"
  print "{"
  print "  .text.run :"
  print "  {"
  for (i = 1; i <= count; i++) {
    if (!(order[i] in variantOf)) {
      emit(order[i])
    }
  }
  for (g = 1; g <= 5; g++) {
    for (k = 1; k <= families; k++) {
      for (i = 1; i <= n; i++) {
        if (i in variantOf && variantOf[i] == calledOrder[k] && group(libcMember(sfile[i])) == g) {
          emit(i)
        }
      }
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
