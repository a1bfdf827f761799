#!/bin/sh
# The layering check: derives the dependency graph between the parts of the
# program from the code and fails when a part uses one at its own layer or
# above it, or when the graph has a cycle.
#   sh scripts/check_layers.sh [-v] [-o BUILD] [ROOT]
# The graph comes from the #include lines of src/ and include/; with -o it
# also comes from the object files of the library in the build directory
# BUILD: which file's object calls or reads a symbol defined in which other
# file's object (this catches a declaration written by hand instead of
# included). -v prints the graph.
# The layers, lowest first (docs/design.md draws them):
#   0 base      include/kvor.h, src/base/
#   1 song      src/song/
#   1 decode    src/input/decode.*             sample decoding
#   1 lookup    src/input/support.*, sha1.*    library path, converters, SHA-1
#   2 engine    src/softsynth/                 waves, voices, instruments, effects
#   2 output    src/output/                    output stage, CUE sheet, drivers
#   3 compiler  src/compiler/                  scanner, grammar, compiler
#   3 midi      src/midi/                      MIDI conversion and files
#   4 loaders   src/input/                     WAV, PAT and SoundFont loaders
#   5 render    src/softsynth/ss_song.*        the render loop
#   6 main      src/main/                      the command-line front end
# A part may use the parts of lower layers only.
verbose=0
objects=
while [ $# -gt 0 ]; do
    case $1 in
    -v) verbose=1; shift ;;
    -o) objects=$2; shift 2 ;;
    *) break ;;
    esac
done
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
if [ -n "$objects" ]; then
    objects=$(cd "$objects" && pwd) || { echo "check_layers: no build directory $objects" >&2; exit 2; }
fi
cd "$root" || exit 2

files=$(find src -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.y' -o -name '*.l' \) | LC_ALL=C sort)
[ -n "$files" ] || { echo "check_layers: no sources under $root" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kvor-layers.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

# "inc<TAB>file<TAB>included name", one line per include.
for f in $files; do
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" | while read -r inc; do
        printf 'inc\t%s\t%s\n' "$f" "$inc"
    done
done > "$work/edges"

# "def<TAB>file<TAB>symbol" and "use<TAB>file<TAB>symbol" from the objects of
# the library, each object named after its source file (objects whose source
# is gone are stale and left out; the generated parser is the grammar's).
if [ -n "$objects" ]; then
    found=0
    for o in $(find "$objects" -path '*/kvorlib.dir/*' -name '*.o' | LC_ALL=C sort); do
        src=${o#*/kvorlib.dir/}
        src=${src%.o}
        case $src in
        grammar.tab.cpp) src=src/compiler/grammar.y ;;
        src/*) [ -f "$src" ] || continue ;;
        *) continue ;;
        esac
        found=1
        nm -P -g --defined-only "$o" | awk -v f="$src" '$2 ~ /^[TDBRC]$/ { print "def\t" f "\t" $1 }'
        nm -P -u "$o" | awk -v f="$src" '{ print "use\t" f "\t" $1 }'
    done >> "$work/edges"
    [ "$found" = 1 ] || { echo "check_layers: no objects of the library under $objects" >&2; exit 2; }
fi

awk -F '\t' -v verbose="$verbose" -v files="$files" '
function part(path) {
    if (path ~ /^src\/(base|song|decode|lookup|engine|output|compiler|midi|loaders|render|main)\//) {
        sub(/^src\//, "", path); sub(/\/.*/, "", path); return path
    }
    return ""
}
function edge(from, target, how,    a, b, e) {
    a = part(from); b = part(target)
    if (a == b || a == "" || b == "") return
    e = a " -> " b
    if (!(e in why)) { why[e] = from " " how; order[++n_edges] = e; succ[a] = succ[a] " " b }
    if (rank[b] >= rank[a] && !(e in reported)) {
        reported[e] = 1
        printf "check_layers: %s (%s, layer %d) uses %s (layer %d), against the direction of the layers\n", why[e], a, rank[a], b, rank[b]
        bad = 1
    }
}
BEGIN {
    split("base 0 song 1 decode 1 lookup 1 engine 2 output 2 compiler 3 midi 3 loaders 4 render 5 main 6", t, " ")
    for (i = 1; i in t; i += 2) rank[t[i]] = t[i + 1]
    n = split(files, list, "\n")
    for (i = 1; i <= n; i++) have[list[i]] = 1
    bad = 0
    for (i = 1; i <= n; i++)
        if (part(list[i]) == "") {
            printf "check_layers: %s belongs to no layer (add its folder to scripts/check_layers.sh and docs/design.md)\n", list[i]
            bad = 1
        }
}
$1 == "def" { definer[$3] = $2; next }
$1 == "use" { uses[++n_uses] = $2 "\t" $3; next }
$1 == "inc" {
    from = $2; inc = $3; dir = from; sub(/\/[^\/]*$/, "", dir)
    # the generated parser header belongs to the compiler
    if (inc == "grammar.tab.h") target = "src/compiler/grammar.y"
    else if ((dir "/" inc) in have) target = dir "/" inc
    else if (("src/" inc) in have) target = "src/" inc
    else { printf "check_layers: %s includes \"%s\", which is not in the tree\n", from, inc; bad = 1; next }
    edge(from, target, "includes " inc)
}
# Depth-first search for a cycle; prints each cycle it meets.
function visit(v,    k, m, w, s, path) {
    state[v] = 1; stack[++depth] = v
    m = split(succ[v], w, " ")
    for (k = 1; k <= m; k++) {
        if (state[w[k]] == 1) {
            path = w[k]
            for (s = depth; s >= 1 && stack[s] != w[k]; s--) ;
            for (s = s + 1; s <= depth; s++) path = path " -> " stack[s]
            printf "check_layers: cycle between the parts: %s -> %s\n", path, w[k]
            cycle = 1
        } else if (state[w[k]] == 0)
            visit(w[k])
    }
    depth--; state[v] = 2
}
END {
    for (i = 1; i <= n_uses; i++) {
        split(uses[i], u, "\t")
        if (u[2] in definer) edge(u[1], definer[u[2]], "uses the symbol " u[2] " of " definer[u[2]])
    }
    for (p in rank) state[p] = 0
    for (p in rank) if (state[p] == 0) visit(p)
    if (cycle) bad = 1
    if (verbose)
        for (i = 1; i <= n_edges; i++) printf "%s    (%s)\n", order[i], why[order[i]]
    if (bad) exit 1
    printf "check_layers: %d dependencies between the parts, all downward, no cycle\n", n_edges
}' "$work/edges"
