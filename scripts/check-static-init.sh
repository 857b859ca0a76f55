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
# (objdump), found by name in whatever section the build put them (.text.startup with
# optimisation, .text without): each may only make the standard streams' guard
# (std::ios_base::Init) and register the destructors of constant-initialised objects
# (__cxa_atexit). A call to anything else, or a store into an object, is reported with
# the object file (and the sources of a unity unit). An object with start-up code
# (.init_array) none of whose start-up functions could be read is reported too.
# Header-only asio's own statics (ALLOWED_FOREIGN) are its own; the test support
# libraries may register a gtest environment (REGISTERS_ENVIRONMENT).
set -euo pipefail
build=${1:?usage: check-static-init.sh BUILD_DIR}
top=$(cd "$(dirname "$0")/.." && pwd)
command -v objdump >/dev/null && command -v c++filt >/dev/null ||
  { echo "objdump and c++filt (binutils) are needed" >&2; exit 2; }
cd "$build"

# What asio's headers make at start-up in every unit that includes them: its error
# categories (asio::system_category() and the guarded statics of asio::error), its
# template statics (asio::detail) and their guards.
ALLOWED_FOREIGN='^(asio::system_category\(\)$|guard variable for asio::|asio::error::|asio::detail::|__cxa_guard_(acquire|release|abort)$)'
# A test support library's deliberate start-up work: gtest's registration of a global
# test environment, which gtest asks for before main. The start-up function that
# registers one may also make the environment on the heap (operator new, its default
# constructor or its vtable stored through the new pointer, and the clean-up should
# the registration throw).
REGISTERS_ENVIRONMENT='^testing::(AddGlobalTestEnvironment\(testing::Environment\*\)|UnitTest::GetInstance\(\)|UnitTest::AddEnvironment\(testing::Environment\*\))$'
# The names of start-up functions (GCC's, as c++filt shows them, and clang's).
STARTUP_NAMES='^(global constructors keyed to |_GLOBAL__sub_I_|__static_initialization_and_destruction_0|__cxx_global_var_init)'

# The program's libraries, and the test support libraries a child mode runs with them.
mapfile -t libraries < <(find src tests -name 'lib*.a' 2>/dev/null | sort)
if [[ ${#libraries[@]} -eq 0 ]]; then
  echo "no libraries under $build/src: build first" >&2
  exit 2
fi

# The members whose start-up functions were read, as the reader lists them.
read_list=$(mktemp)
listing=$(mktemp)
trap 'rm -f "$read_list" "$listing"' EXIT

found=0
for library in "${libraries[@]}"; do
  registers='^$'
  [[ $library == tests/* ]] && registers=$REGISTERS_ENVIRONMENT
  # The members with start-up code, and the sections their start-up functions sit in.
  headers=$(objdump -ht "$library" | c++filt) || { echo "objdump cannot read $library" >&2; exit 2; }
  mapfile -t with_init < <(awk '/file format/ { m = $1; sub(/:$/, "", m) } $2 == ".init_array" { print m }' <<<"$headers" | sort -u)
  [[ ${#with_init[@]} -eq 0 ]] && continue
  mapfile -t sections < <(awk -v names="$STARTUP_NAMES" '
    $3 == "F" || $2 == "F" {
      # "0000000000001bf9 l     F .text	0000000000000079 name": the section precedes the size.
      line = $0; sub(/^[0-9a-f]+ [^\t]*F /, "", line); section = line; sub(/\t.*/, "", section)
      name = line; sub(/^[^\t]*\t[0-9a-f]+ +/, "", name)
      if (name ~ names) print section
    }' <<<"$headers" | sort -u)
  args=()
  for s in "${sections[@]}"; do args+=(-j "$s"); done
  disassembly=""
  if [[ ${#args[@]} -gt 0 ]]; then
    disassembly=$(objdump -dr --no-show-raw-insn "${args[@]}" "$library" | c++filt) ||
      { echo "objdump cannot disassemble $library" >&2; exit 2; }
  fi
  printf '%s\n' "$disassembly" >"$listing"
  # Read twice: first to find the functions of the same object a start-up function calls
  # directly (a local function, at -O0), which are then read as start-up code too.
  report=$(awk -v lib="$library" -v foreign="$ALLOWED_FOREIGN" -v registers="$registers" -v names="$STARTUP_NAMES" '
    # Faults are kept per start-up function and given at its end, where it is known
    # whether it registers a gtest environment.
    function flag(why) { if (!(why in faults)) { faults[why] = 1; order[++count] = why } }
    # "calls a::E::E()": the default constructor of the environment it makes (-O0).
    function default_constructor(why,   n, part) {
      n = split(why, part, "::"); return part[n] == part[n - 1] "()"
    }
    function finish(   i, why) {
      settle()
      if (FNR == NR) return
      for (i = 1; i <= count; i++) {
        why = order[i]
        if (registering && (why ~ /^calls (operator new\(unsigned long\)|operator delete\(void\*, unsigned long\)|_Unwind_Resume)$/ ||
                            why == "stores through a pointer" || why ~ /^calls .*::([A-Za-z_0-9]+)::[A-Za-z_0-9]+\(\)$/ && default_constructor(why))) continue
        if (!(member SUBSEP why in seen)) { seen[member SUBSEP why] = 1; printf "%s(%s): %s\n", lib, member, why }
      }
      split("", faults); split("", foreign_pointer); count = 0; registering = 0; frame = 0; foreign_result = 0
    }
    function bare(s) { sub(/^</, "", s); sub(/>$/, "", s); sub(/\+0x[0-9a-f]+$/, "", s); return s }
    # A direct call that no relocation followed goes to a function of the same section
    # (a local one, at -O0): allowed into another start-up function, or into one the
    # first reading found called so, which the second reads as start-up code too.
    function settle(   callee) {
      callee = bare(pending_call); pending_call = ""
      if (callee == "" || callee == current) return
      if (FNR == NR) { if (reading) called[member SUBSEP callee] = 1; return }
      if (callee !~ names && !(member SUBSEP callee in called)) flag("calls " callee)
    }
    /file format/ { finish(); member = $1; sub(/:$/, "", member); reading = 0; next }
    /^[0-9a-f]+ <.*>:$/ {
      finish(); current = $0; sub(/^[0-9a-f]+ </, "", current); sub(/>:$/, "", current)
      reading = current ~ names || (FNR != NR && member SUBSEP current in called)
      if (reading && FNR != NR) read[member] = 1
      next
    }
    !reading { next }
    FNR == NR && /^ *[0-9a-f]+:\t/ {
      settle(); line = $0; sub(/^ *[0-9a-f]+:\t/, "", line)
      if (line ~ /^(call|jmp)/ && line ~ /</) { pending_call = line; sub(/^[^<]*/, "", pending_call) }
      next
    }
    FNR == NR { pending_call = ""; next }
    # An instruction: "  1d:\tlea    0x0(%rip),%rdi"; the relocation line after it
    # names what the instruction refers to.
    /^ *[0-9a-f]+:\t/ {
      settle()
      line = $0; sub(/^ *[0-9a-f]+:\t/, "", line); sub(/ +#.*$/, "", line)
      split(line, parts, /[ \t]+/); op = parts[1]; operands = parts[2]
      pending_op = op
      # %rbp is the stack frame only where the function sets it up so (-O0); else it
      # is a register like any other.
      if (op ~ /^mov/ && operands == "%rsp,%rbp") frame = 1
      if (op ~ /^(call|jmp)/ && line ~ /</) { pending_call = line; sub(/^[^<]*/, "", pending_call) }
      # A store into memory (AT&T syntax: the destination comes last): one at a fixed
      # place names it in its relocation; one through a register (not the stack) does not.
      pending_store = op ~ /^mov/ && operands ~ /,[^,]*\(%rip\)$/
      # The result of a call into asio stored at once: one of its own static references
      # (asio::error'"'"'s categories, local to each unit, so named by section only).
      if (pending_store && foreign_result && operands ~ /^%rax,/) pending_store = 0
      foreign_result = 0
      through = operands; sub(/^.*\(/, "", through); sub(/[,)].*$/, "", through)
      if (op ~ /^mov/ && operands ~ /,[^,]*\(%[a-z0-9]+[^(]*\)$/ && operands !~ /\((%rip|%rsp)[^(]*\)$/ && !(frame && through == "%rbp") && !(through in foreign_pointer))
        flag("stores through a pointer")
      # A register given the address of one of asio'"'"'s objects (its guard, at -O0) until
      # anything else is put in it.
      written = operands; sub(/^.*,/, "", written)
      if (op ~ /^(call|jmp)/) split("", foreign_pointer)
      else if (written ~ /^%[a-z0-9]+$/) delete foreign_pointer[written]
      pending_lea = op ~ /^lea/ && operands ~ /\(%rip\),%[a-z0-9]+$/ ? written : ""
      if (op ~ /^(call|jmp)/ && operands ~ /^\*%/) flag("calls through a pointer")
      next
    }
    /^\t+[0-9a-f]+: R_X86_64_/ {
      target = $0; sub(/^\t+[0-9a-f]+: R_X86_64_[A-Z0-9_]+\t/, "", target); sub(/[-+]0x[0-9a-f]+$/, "", target)
      was_call = pending_call != ""; pending_call = ""
      if (target ~ foreign) { if (was_call) foreign_result = 1; if (pending_lea != "") foreign_pointer[pending_lea] = 1; next }
      if (target ~ registers) { registering = 1; next }
      if (was_call || pending_op ~ /^(call|jmp)/) {
        if (target != "std::ios_base::Init::Init()" && target != "__cxa_atexit" && target !~ names) flag("calls " target)
      } else if (pending_store) {
        flag("stores into " target)
      }
      next
    }
    END { finish(); for (m in read) print "read " m > "/dev/stderr" }
  ' "$listing" "$listing" 2>"$read_list")
  # Every member with start-up code must have had a start-up function read.
  for member in "${with_init[@]}"; do
    if ! grep -qxF "read $member" "$read_list"; then
      report+=$'\n'"$library($member): has start-up code (.init_array) but no start-up function was found to read"
    fi
  done
  report=$(sed '/^$/d' <<<"$report")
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
