" Vim syntax file
" Language:    Kvorane score (.kvs)
" Maintainer:  the Kvorane developers
" Install:     see editors/README.md
"
" The score: notes (c d e f g a b with # & ' , and a length), rests and
" the statement letters, marks, blocks, inserted files and the directives
" in braces with their words, quoted texts, times and absolute notes.

if exists("b:current_syntax")
  finish
endif
syn case match

" comments, in the score and inside braces
syn region kvsComment start="/\*" end="\*/" contains=kvsTodo,@Spell
syn keyword kvsTodo contained TODO FIXME XXX

" directives: { word values... }
syn region kvsDirective matchgroup=kvsBrace start="{" end="}" contains=kvsComment,kvsWord,kvsString,kvsTime,kvsAbsNote,kvsNumber
syn keyword kvsWord contained reset_controllers print_wave_tempo master_volume
syn keyword kvsWord contained pitch_stretch square_wobble midi_channel
syn keyword kvsWord contained midi_generic midi_program time_stretch
syn keyword kvsWord contained track_volume chorus_send coarse_tune half_wobble
syn keyword kvsWord contained reverb_send bend_range expression modulation
syn keyword kvsWord contained portamento sf2_preset fine_tune notes_off
syn keyword kvsWord contained overdrive song_info sound_off foldback humanize
syn keyword kvsWord contained pressure allpass channel control decresc distort
syn keyword kvsWord contained fermata flanger sustain vibrato attack reverb
syn keyword kvsWord contained wobble accel cresc delay drums fader pedal swing
syn keyword kvsWord contained atan bend comb down echo seed dim fff off pan
syn keyword kvsWord contained pat ppp rit sf2 vol wav ff mf mp pp up f p
syn region kvsString contained start=+"+ end=+"+
syn region kvsString contained start=+'+ end=+'+
syn match kvsTime contained "\<[0-9.]\+m\?s\>"
syn match kvsAbsNote contained "\<[a-g][#&]\?[0-9]\+\>"
syn match kvsNumber contained "[-+]\?[0-9.]\+"

" the score
syn match kvsNote "[a-g][#&',]*[0-9]*\(/[35]\|\.\|\*[0-9.]\+\)*"
syn match kvsStatement "[zovtslrkxTM]"
syn match kvsAlteration "A[-#&]*"
syn match kvsLibPath "L\S\+"
syn match kvsMark "[\^@!][A-Za-z0-9_-]\+"
syn match kvsBlockName "[$][A-Za-z0-9_#&-]\+"
syn match kvsBlockName "=\s*[A-Za-z0-9_#&-]\+"
syn region kvsBlock matchgroup=kvsParen start="(" end=")" contains=ALLBUT,kvsWord,kvsString,kvsTime,kvsAbsNote,kvsTodo
syn match kvsInsert "`[^`]\+`"
syn match kvsNumber "[-+]\?[0-9][0-9.]*"
syn match kvsGroup "[<;>]"
syn match kvsBar "|"
syn match kvsTrack "\\"

hi def link kvsComment Comment
hi def link kvsTodo Todo
hi def link kvsBrace Delimiter
hi def link kvsWord Keyword
hi def link kvsString String
hi def link kvsTime Number
hi def link kvsAbsNote Constant
hi def link kvsNumber Number
hi def link kvsNote Identifier
hi def link kvsStatement Statement
hi def link kvsAlteration Statement
hi def link kvsLibPath PreProc
hi def link kvsMark Label
hi def link kvsBlockName Function
hi def link kvsParen Delimiter
hi def link kvsInsert Include
hi def link kvsGroup Operator
hi def link kvsBar Special
hi def link kvsTrack Special

let b:current_syntax = "kvs"
