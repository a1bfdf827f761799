#!/bin/sh
# Faults the layering check must catch, each in a small tree of its own, and
# a tree it must let pass. Run by ctest (test layering_check_catches_faults).
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kvor-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

# put FILE INCLUDES...: writes FILE into the current tree including each name
put() {
    f=$1; shift
    mkdir -p "$tree/$(dirname "$f")"
    : > "$tree/$f"
    for inc in "$@"; do printf '#include "%s"\n' "$inc" >> "$tree/$f"; done
}

# line FILE TEXT: adds the line TEXT to FILE of the current tree
line() {
    printf '%s\n' "$2" >> "$tree/$1"
}

# expect NAME STATUS TEXT [OPTIONS]: runs the check on the tree, wants the
# status (0 or 1) and, for a failure, TEXT in what it printed
expect() {
    out=$(sh "$here/check_layers.sh" $4 "$tree" 2>&1)
    got=$?
    if [ "$got" -ne "$2" ] || ! printf '%s' "$out" | grep -q -- "$3"; then
        echo "FAIL $1: status $got (wanted $2), output:"
        echo "$out"
        failed=1
    else
        echo "ok   $1"
    fi
}

new_tree() {
    tree=$work/$1
    put src/base/base.h
    put src/base/base.cpp base/base.h
    put src/decode/decode.h base/base.h
    put src/engine/engine.h base/base.h decode/decode.h
    put src/output/output.h base/base.h
    put src/engine/kernel.h engine/engine.h
    put src/engine/voice.cpp engine/engine.h engine/kernel.h
    line src/engine/voice.cpp '#include <vector>'
    put src/output/output_internal.h output/output.h
    put src/output/stage.cpp output/output_internal.h
    put src/render/render.cpp base/base.h engine/engine.h output/output.h
}

new_tree clean
expect "a tree whose folders all use lower ones, and their own headers inside, passes" 0 "all downward, no cycle"
expect "-v prints the folders by layer" 0 "  2 engine output" -v
expect "-v prints the graph of the folders" 0 "  render -> engine    (src/render/render.cpp includes engine/engine.h)" -v

new_tree upward
put src/output/stage.cpp output/output.h engine/engine.h
expect "the output stage using the engine (same layer) fails" 1 "stage.cpp includes engine/engine.h (output, layer 2) uses engine"

new_tree upward2
put src/base/settings.cpp base/base.h render/render.h
put src/render/render.h base/base.h
expect "the base using the render loop fails" 1 "settings.cpp includes render/render.h (base, layer 0) uses render"

new_tree cycle
put src/decode/decode.cpp decode/decode.h engine/engine.h
expect "decoding and the engine using each other is a cycle" 1 "cycle between the folders: .*decode.*engine"

new_tree kernel
put src/render/render.cpp base/base.h engine/engine.h engine/kernel.h
expect "the render loop including the engine's kernel.h fails" 1 "render.cpp includes engine/kernel.h, a header inside engine/ (its interface is engine/engine.h)"

new_tree internal
put src/render/render.cpp base/base.h output/output.h output/output_internal.h
expect "an _internal.h included from a folder above (downward, but inside) fails" 1 "render.cpp includes output/output_internal.h, a header inside output/"

new_tree inside
put src/engine/sf2_voice.h engine/engine.h
put src/loaders/soundfont.cpp engine/engine.h engine/sf2_voice.h
expect "any header not named for its folder stays inside it" 1 "soundfont.cpp includes engine/sf2_voice.h, a header inside engine/"

new_tree angle
line src/render/render.cpp '#include <engine/engine.h>'
expect "a project header in angle brackets fails" 1 "render.cpp includes <engine/engine.h> with angle brackets"

new_tree angle_bare
line src/render/render.cpp '#include <engine.h>'
expect "a project header in angle brackets without its folder fails" 1 "render.cpp includes <engine.h> with angle brackets"

new_tree bare
put src/engine/waves.cpp engine/engine.h kernel.h
expect "a project header without its folder fails" 1 "waves.cpp includes \"kernel.h\" without its folder: write \"engine/kernel.h\""

new_tree parser
put src/render/render.cpp base/base.h grammar.tab.h
expect "the generated parser header outside the compiler fails" 1 "render.cpp includes \"grammar.tab.h\", which belongs inside src/compiler/"

new_tree stray
put src/extra/thing.cpp base/base.h
expect "a folder outside the layers fails" 1 "src/extra/thing.cpp belongs to no layer"

new_tree missing
put src/song/song.cpp base/base.h song/nowhere.h
expect "an include that is not in the tree fails" 1 "includes \"song/nowhere.h\", which is not in the tree"

# obj FILE CODE: compiles CODE as the object of FILE into the tree's build
# directory, where CMake puts the library's objects
obj() {
    mkdir -p "$tree/build/CMakeFiles/kvorlib.dir/$(dirname "$1")"
    printf '%s\n' "$2" > "$tree/$1"
    ${CXX:-c++} -c -x c++ -o "$tree/build/CMakeFiles/kvorlib.dir/$1.o" "$tree/$1" || failed=1
}

new_tree symbols
obj src/engine/waves.cpp 'int ss_engine_value(void) { return 1; }'
obj src/output/stage.cpp 'int ss_engine_value(void); int out(void) { return ss_engine_value(); }'
expect "a declaration written by hand passes the include check" 0 "all downward" ""
expect "but the objects show the output stage calling the engine" 1 "stage.cpp uses the symbol .*ss_engine_value.* of src/engine/waves.cpp (output, layer 2) uses engine" "-o $tree/build"

new_tree symbols_down
obj src/engine/waves.cpp 'int ss_engine_value(void) { return 1; }'
obj src/render/render.cpp 'int ss_engine_value(void); int play(void) { return ss_engine_value(); }'
expect "the objects of a render loop calling the engine pass" 0 "all downward, no cycle" "-o $tree/build"

exit $failed
