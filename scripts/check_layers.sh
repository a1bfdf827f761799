#!/bin/sh
# The layering check: each folder of src/ is one layer of the program. The
# check derives the dependency graph between the folders from the code and
# fails when
#   - a folder uses one at its own layer or above it (sideways or upward),
#     by an include or, with -o, by a symbol of the library's objects;
#   - the graph of the folders has a cycle;
#   - a file includes another folder's header other than that folder's
#     interface, the header named for the folder (engine/engine.h): every
#     other header (engine/kernel.h, output/output_internal.h, ...) belongs
#     inside its folder;
#   - a project header is included with angle brackets, or without its
#     folder ("kernel.h" for "engine/kernel.h"): project headers are
#     included with quotes and the folder, from src/;
#   - an include names no file of the tree, or a file lies outside the
#     folders of the layers.
#   sh scripts/check_layers.sh [-v] [-o BUILD] [ROOT]
# With -o the graph also comes from the object files of the library in the
# build directory BUILD: which file's object calls or reads a symbol defined
# in which other file's object (this catches a declaration written by hand
# instead of included). -v prints the folders by layer and the graph of the
# folders, each edge with the first place that makes it.
# The layers, lowest first (docs/design.md draws them):
#   0 base      settings, limits, memory policy, saturating reads, output guard
#   1 song      the song event list, sort, dump, measure check
#   1 decode    little-endian readers, PCM samples
#   1 lookup    library path, converters, SHA-1
#   2 engine    waves, voices, instruments, effects, SoundFont voices, threads
#   2 output    output stage, CUE sheet, drivers, encoders, loudness
#   3 compiler  scanner, grammar, compiler, messages
#   3 midi      MIDI conversion, device and files
#   4 loaders   WAV, PAT and SoundFont loaders
#   5 render    song list to frame events, the render loop
#   5 tools     the piano roll, the watch of a song's files
#   6 main      the command-line front end
# A folder may use the folders of lower layers only.
layers="base 0 song 1 decode 1 lookup 1 engine 2 output 2 compiler 3 midi 3 loaders 4 render 5 tools 5 main 6"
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

# "inc<TAB>file<TAB>included name" for an include with quotes and
# "sys<TAB>file<TAB>included name" for one with angle brackets.
for f in $files; do
    sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/inc	\1/p' \
        -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/sys	\1/p' "$f" |
        while IFS='	' read -r kind inc; do
            printf '%s\t%s\t%s\n' "$kind" "$f" "$inc"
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

awk -F '\t' -v verbose="$verbose" -v files="$files" -v layers="$layers" '
# The folder of a file of src/, when it is a layer; "" otherwise.
function part(path,    p) {
    if (path !~ /^src\/[^\/]+\//) return ""
    p = path; sub(/^src\//, "", p); sub(/\/.*/, "", p)
    return (p in rank) ? p : ""
}
function base_name(path,    b) { b = path; sub(/.*\//, "", b); return b }
function fail(text) { print "check_layers: " text; bad = 1 }
function edge(from, target, how,    a, b, e) {
    a = part(from); b = part(target)
    if (a == b || a == "" || b == "") return
    e = a " -> " b
    if (!(e in why)) { why[e] = from " " how; order[++n_edges] = e; succ[a] = succ[a] " " b }
    if (rank[b] >= rank[a] && !(e in reported)) {
        reported[e] = 1
        fail(sprintf("%s (%s, layer %d) uses %s (layer %d), against the direction of the layers", why[e], a, rank[a], b, rank[b]))
    }
}
BEGIN {
    n_layers = split(layers, t, " ")
    for (i = 1; i < n_layers; i += 2) { rank[t[i]] = t[i + 1]; by_rank[t[i + 1]] = by_rank[t[i + 1]] " " t[i] }
    n = split(files, list, "\n")
    for (i = 1; i <= n; i++) {
        have[list[i]] = 1
        if (list[i] ~ /\.h$/) { b = base_name(list[i]); header_named[b] = header_named[b] " " list[i] }
        if (part(list[i]) == "")
            fail(sprintf("%s belongs to no layer (add its folder to scripts/check_layers.sh and docs/design.md)", list[i]))
    }
    bad = bad + 0
}
$1 == "def" { definer[$3] = $2; next }
$1 == "use" { uses[++n_uses] = $2 "\t" $3; next }
$1 == "sys" {
    from = $2; inc = $3; dir = from; sub(/\/[^\/]*$/, "", dir)
    if (("src/" inc) in have || (dir "/" inc) in have || inc == "grammar.tab.h" || (inc !~ /\// && (inc in header_named)))
        fail(sprintf("%s includes <%s> with angle brackets: a project header is included with quotes and its folder", from, inc))
    next
}
$1 == "inc" {
    from = $2; inc = $3; dir = from; sub(/\/[^\/]*$/, "", dir)
    # the generated parser header, in the build directory, belongs to the compiler
    if (inc == "grammar.tab.h") {
        if (part(from) != "compiler")
            fail(sprintf("%s includes \"%s\", which belongs inside src/compiler/", from, inc))
        next
    }
    if (("src/" inc) in have) target = "src/" inc
    else if ((dir "/" inc) in have) {
        fail(sprintf("%s includes \"%s\" without its folder: write \"%s\"", from, inc, substr(dir "/" inc, 5)))
        target = dir "/" inc
    } else { fail(sprintf("%s includes \"%s\", which is not in the tree", from, inc)); next }
    b = part(target)
    if (b != "" && b != part(from) && base_name(target) != b ".h")
        fail(sprintf("%s includes %s, a header inside %s/ (its interface is %s/%s.h)", from, inc, b, b, b))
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
            fail(sprintf("cycle between the folders: %s -> %s", path, w[k]))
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
    for (i = 1; i < n_layers; i += 2) if (state[t[i]] == 0) visit(t[i])
    if (verbose) {
        print "check_layers: the folders of src/ by layer, lowest first:"
        for (r = 0; r in by_rank; r++) printf "  %d%s\n", r, by_rank[r]
        print "check_layers: the graph of the folders (each edge: the first place that makes it):"
        for (i = 1; i <= n_edges; i++) printf "  %s    (%s)\n", order[i], why[order[i]]
    }
    if (bad) exit 1
    printf "check_layers: %d dependencies between the folders, all downward, no cycle\n", n_edges
}' "$work/edges"
