#!/usr/bin/env bash
# Fails when an object of the program's libraries (or of the test support libraries)
# is made at start-up by running code.
#
# A test's child mode (tests/support/desktop_test_support.h) runs the whole program
# while the test binary's static objects are being made, before those of the libraries
# linked after the test's own files: a namespace-scope object whose value is made by
# code (a std::string, a map, a text joined from others) is then still all zero bytes
# when the program reads it (a statement text read so was empty, and every archive
# write failed). Only objects whose value the compiler lays down (constexpr, constant-
# initialised) are sound; others belong in a function-local static.
#
# The check reads the start-up functions of every object of the build's libraries
# (objdump): each may only make the standard streams' guard (std::ios_base::Init) and
# register the destructors of constant-initialised objects (__cxa_atexit). A call to
# anything else, or a store into an object, is reported with the object file (and the
# sources of a unity unit). Header-only libraries' own template statics
# (ALLOWED_FOREIGN) are theirs.
set -euo pipefail
build=${1:?usage: check-static-init.sh BUILD_DIR}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$build"

# Relocation targets a start-up function may name: the streams' guard, the destructor
# registration, and the statics asio's headers make in every unit that includes them.
ALLOWED_FOREIGN='^(asio::|guard variable for asio::|__cxa_guard_(acquire|release|abort)$)'

# The program's libraries, and the test support libraries a child mode runs with them.
mapfile -t libraries < <(find src tests -name 'lib*.a' 2>/dev/null | sort)
if [[ ${#libraries[@]} -eq 0 ]]; then
  echo "no libraries under $build/src: build first" >&2
  exit 2
fi

found=0
for library in "${libraries[@]}"; do
  # The start-up sections of the archive's members (.text.startup, or one per function).
  mapfile -t sections < <(objdump -h "$library" | awk '$2 ~ /^\.text\.startup/ {print $2}' | sort -u)
  [[ ${#sections[@]} -eq 0 ]] && continue
  args=()
  for s in "${sections[@]}"; do args+=(-j "$s"); done
  report=$(objdump -dr --no-show-raw-insn "${args[@]}" "$library" 2>/dev/null | c++filt | awk -v lib="$library" -v foreign="$ALLOWED_FOREIGN" '
    function flag(why) { if (!(member SUBSEP why in seen)) { seen[member SUBSEP why] = 1; printf "%s(%s): %s\n", lib, member, why } }
    /file format/ { member = $1; sub(/:$/, "", member); next }
    # An instruction: "  1d:\tlea    0x0(%rip),%rdi"; the relocation line after it
    # names what the instruction refers to.
    /^ *[0-9a-f]+:\t/ {
      line = $0; sub(/^ *[0-9a-f]+:\t/, "", line)
      split(line, parts, /[ \t]+/); op = parts[1]; operands = parts[2]
      pending_op = op
      # A store into memory (AT&T syntax: the destination comes last): one at a fixed
      # place names it in its relocation; one through a register (not the stack) does not.
      pending_store = op ~ /^mov/ && operands ~ /,[^,]*\(%rip\)$/
      if (op ~ /^mov/ && operands ~ /,[^,]*\(%[a-z0-9]+[^(]*\)$/ && operands !~ /\((%rip|%rsp|%rbp)[^(]*\)$/)
        flag("stores through a pointer")
      if (op ~ /^(call|jmp)/ && operands ~ /^\*%/) flag("calls through a pointer")
      next
    }
    /^\t+[0-9a-f]+: R_X86_64_/ {
      target = $0; sub(/^\t+[0-9a-f]+: R_X86_64_[A-Z0-9_]+\t/, "", target); sub(/[-+]0x[0-9a-f]+$/, "", target)
      if (target ~ foreign) next
      if (pending_op ~ /^(call|jmp)/) {
        if (target != "std::ios_base::Init::Init()" && target != "__cxa_atexit") flag("calls " target)
      } else if (pending_store) {
        flag("stores into " target)
      }
      next
    }
  ')
  if [[ -n "$report" ]]; then
    echo "$report"
    # A unity unit's sources, to find the object among.
    for member in $(sed -n 's/.*(\(unity_[0-9]*_cxx\.cxx\)\.o).*/\1/p' <<<"$report" | sort -u); do
      unit=$(find "$(dirname "$library")" -path "*/Unity/$member" | head -n 1)
      [[ -n "$unit" ]] && echo "  $member holds: $(sed -n 's|.*#include "\(.*\)"|\1|p' "$unit" | sed "s|^$top/src/||" | tr '\n' ' ')"
    done
    found=1
  fi
done

if [[ $found -ne 0 ]]; then
  echo "objects above are made by code at start-up; make them constant (constexpr) or function-local statics" >&2
  exit 1
fi
echo "no library object is made by code at start-up"
