/*
 * Kvorane - the names of General MIDI: the 128 programs, the usual drum
 * kits, and the short drum names of the score language's drum mode, for
 * the scores written from MIDI files.
 */
#include "midi/midi.h"

// Turns General MIDI numbers into text through constant tables and three lookups that share no
// mutable state. The importer splits a preset into bank and program, asks for a kit name when the
// bank is the drum bank and for a program name otherwise, and puts the result in the comments of
// each track. Drum key names go into the notes themselves, so their spelling matters to the score.
// Position is the number in both tables, so entries must not be reordered. This one has a fixed
// size: a name left out would still compile, shift those after it and leave a null pointer at the
// end.
static const char *const gm_programs[128] = {
    "Acoustic Grand Piano",
    "Bright Acoustic Piano",
    "Electric Grand Piano",
    "Honky-tonk Piano",
    "Electric Piano 1",
    "Electric Piano 2",
    "Harpsichord",
    "Clavinet",
    "Celesta",
    "Glockenspiel",
    "Music Box",
    "Vibraphone",
    "Marimba",
    "Xylophone",
    "Tubular Bells",
    "Dulcimer",
    "Drawbar Organ",
    "Percussive Organ",
    "Rock Organ",
    "Church Organ",
    "Reed Organ",
    "Accordion",
    "Harmonica",
    "Tango Accordion",
    "Acoustic Guitar (nylon)",
    "Acoustic Guitar (steel)",
    "Electric Guitar (jazz)",
    "Electric Guitar (clean)",
    "Electric Guitar (muted)",
    "Overdriven Guitar",
    "Distortion Guitar",
    "Guitar Harmonics",
    "Acoustic Bass",
    "Electric Bass (finger)",
    "Electric Bass (pick)",
    "Fretless Bass",
    "Slap Bass 1",
    "Slap Bass 2",
    "Synth Bass 1",
    "Synth Bass 2",
    "Violin",
    "Viola",
    "Cello",
    "Contrabass",
    "Tremolo Strings",
    "Pizzicato Strings",
    "Orchestral Harp",
    "Timpani",
    "String Ensemble 1",
    "String Ensemble 2",
    "Synth Strings 1",
    "Synth Strings 2",
    "Choir Aahs",
    "Voice Oohs",
    "Synth Voice",
    "Orchestra Hit",
    "Trumpet",
    "Trombone",
    "Tuba",
    "Muted Trumpet",
    "French Horn",
    "Brass Section",
    "Synth Brass 1",
    "Synth Brass 2",
    "Soprano Sax",
    "Alto Sax",
    "Tenor Sax",
    "Baritone Sax",
    "Oboe",
    "English Horn",
    "Bassoon",
    "Clarinet",
    "Piccolo",
    "Flute",
    "Recorder",
    "Pan Flute",
    "Blown Bottle",
    "Shakuhachi",
    "Whistle",
    "Ocarina",
    "Lead 1 (square)",
    "Lead 2 (sawtooth)",
    "Lead 3 (calliope)",
    "Lead 4 (chiff)",
    "Lead 5 (charang)",
    "Lead 6 (voice)",
    "Lead 7 (fifths)",
    "Lead 8 (bass + lead)",
    "Pad 1 (new age)",
    "Pad 2 (warm)",
    "Pad 3 (polysynth)",
    "Pad 4 (choir)",
    "Pad 5 (bowed)",
    "Pad 6 (metallic)",
    "Pad 7 (halo)",
    "Pad 8 (sweep)",
    "FX 1 (rain)",
    "FX 2 (soundtrack)",
    "FX 3 (crystal)",
    "FX 4 (atmosphere)",
    "FX 5 (brightness)",
    "FX 6 (goblins)",
    "FX 7 (echoes)",
    "FX 8 (sci-fi)",
    "Sitar",
    "Banjo",
    "Shamisen",
    "Koto",
    "Kalimba",
    "Bag pipe",
    "Fiddle",
    "Shanai",
    "Tinkle Bell",
    "Agogo",
    "Steel Drums",
    "Woodblock",
    "Taiko Drum",
    "Melodic Tom",
    "Synth Drum",
    "Reverse Cymbal",
    "Guitar Fret Noise",
    "Breath Noise",
    "Seashore",
    "Bird Tweet",
    "Telephone Ring",
    "Helicopter",
    "Applause",
    "Gunshot",
};

// Gives an empty string, not null, for a number outside the table, because smf_import appends the
// result to a std::string without a check.
const char *smf_gm_program_name(int program)
{
    // Programs count from 0 here: 0 gives "Acoustic Grand Piano" and 40 gives "Violin".
    return program >= 0 && program < 128 ? gm_programs[program] : "";
}

// Never returns null, so smf_import can append the result as it is.
const char *smf_gm_kit_name(int program)
{
    // Kit numbers are sparse and match exactly, with no rounding down to a neighbour: 8 gives
    // "Room Kit", but 9 falls to the plain "Drum Kit".
    switch (program) {
    case 0:
        return "Standard Kit";
    case 8:
        return "Room Kit";
    case 16:
        return "Power Kit";
    case 24:
        return "Electronic Kit";
    case 25:
        return "TR-808 Kit";
    case 32:
        return "Jazz Kit";
    case 40:
        return "Brush Kit";
    case 48:
        return "Orchestra Kit";
    case 56:
        return "Sound FX Kit";
    case 127:
        return "CM-64 Kit";
    default:
        return "Drum Kit";
    }
}

/* The shortest name of each General MIDI percussion key, 35 to 81, as
   the drum mode of a score reads it. */
static const char *const gm_drums[] = {
    "bda",
    "bd",
    "ss",
    "sn",
    "hc",
    "sne",
    "tomfl",
    "hh",
    "tomfh",
    "hhp",
    "toml",
    "oh",
    "tomml",
    "tommh",
    "cr",
    "tomh",
    "rd",
    "cymch",
    "rb",
    "tamb",
    "cyms",
    "cb",
    "cymcb",
    "vibs",
    "cymrb",
    "boh",
    "bol",
    "cghm",
    "cgho",
    "cgl",
    "timh",
    "timl",
    "agh",
    "agl",
    "cab",
    "mar",
    "whs",
    "whl",
    "guis",
    "guil",
    "cl",
    "wbh",
    "wbl",
    "cuim",
    "cuio",
    "trim",
    "trio",
};

// The array takes its length from its list, so this catches a name added or dropped, 47 being
// needed. It can't notice two names swapped.
static_assert(sizeof(gm_drums) / sizeof(gm_drums[0]) == 81 - 35 + 1, "a name for each key from 35 to 81");

// Null means that the key has no drum name; pitch_text tests for it and writes a letter with
// octave marks instead, even in a drum track.
const char *smf_gm_drum_name(int key)
{
    // Both ends are included. Key 38 reads entry 3, "sn"; key 34 or 82 gives null.
    return key >= 35 && key <= 81 ? gm_drums[key - 35] : nullptr;
}
