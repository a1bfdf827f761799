/*
 * Kvorane - what a SoundFont zone tells the voice that plays it: the
 * generator amounts of the zone (instrument and preset levels combined),
 * its key and velocity ranges and its sample's tuning.
 */
#ifndef SS_SF2_H
#define SS_SF2_H

/* Generator operators of a SoundFont zone, by their numbers in the bank. */
enum sf2_gen_oper {
    SF2_GEN_START_OFFSET = 0,
    SF2_GEN_END_OFFSET = 1,
    SF2_GEN_STARTLOOP_OFFSET = 2,
    SF2_GEN_ENDLOOP_OFFSET = 3,
    SF2_GEN_START_COARSE_OFFSET = 4,
    SF2_GEN_MODLFO_TO_PITCH = 5,
    SF2_GEN_VIBLFO_TO_PITCH = 6,
    SF2_GEN_MODENV_TO_PITCH = 7,
    SF2_GEN_FILTER_FC = 8,
    SF2_GEN_FILTER_Q = 9,
    SF2_GEN_MODLFO_TO_FC = 10,
    SF2_GEN_MODENV_TO_FC = 11,
    SF2_GEN_END_COARSE_OFFSET = 12,
    SF2_GEN_MODLFO_TO_VOLUME = 13,
    SF2_GEN_CHORUS_SEND = 15,
    SF2_GEN_REVERB_SEND = 16,
    SF2_GEN_PAN = 17,
    SF2_GEN_MODLFO_DELAY = 21,
    SF2_GEN_MODLFO_FREQ = 22,
    SF2_GEN_VIBLFO_DELAY = 23,
    SF2_GEN_VIBLFO_FREQ = 24,
    SF2_GEN_MODENV_DELAY = 25,
    SF2_GEN_MODENV_ATTACK = 26,
    SF2_GEN_MODENV_HOLD = 27,
    SF2_GEN_MODENV_DECAY = 28,
    SF2_GEN_MODENV_SUSTAIN = 29,
    SF2_GEN_MODENV_RELEASE = 30,
    SF2_GEN_KEY_TO_MODENV_HOLD = 31,
    SF2_GEN_KEY_TO_MODENV_DECAY = 32,
    SF2_GEN_VOLENV_DELAY = 33,
    SF2_GEN_VOLENV_ATTACK = 34,
    SF2_GEN_VOLENV_HOLD = 35,
    SF2_GEN_VOLENV_DECAY = 36,
    SF2_GEN_VOLENV_SUSTAIN = 37,
    SF2_GEN_VOLENV_RELEASE = 38,
    SF2_GEN_KEY_TO_VOLENV_HOLD = 39,
    SF2_GEN_KEY_TO_VOLENV_DECAY = 40,
    SF2_GEN_INSTRUMENT = 41,
    SF2_GEN_KEY_RANGE = 43,
    SF2_GEN_VEL_RANGE = 44,
    SF2_GEN_STARTLOOP_COARSE_OFFSET = 45,
    SF2_GEN_KEYNUM = 46,
    SF2_GEN_VELOCITY = 47,
    SF2_GEN_ATTENUATION = 48,
    SF2_GEN_ENDLOOP_COARSE_OFFSET = 50,
    SF2_GEN_COARSE_TUNE = 51,
    SF2_GEN_FINE_TUNE = 52,
    SF2_GEN_SAMPLE_ID = 53,
    SF2_GEN_SAMPLE_MODES = 54,
    SF2_GEN_SCALE_TUNING = 56,
    SF2_GEN_EXCLUSIVE_CLASS = 57,
    SF2_GEN_ROOT_KEY = 58,
    SF2_GEN_COUNT = 61
};

/* Sample modes: play once, loop for ever, loop while the key is held and
   then play the rest of the sample. */
enum { SF2_MODE_ONCE = 0, SF2_MODE_LOOP = 1, SF2_MODE_LOOP_HELD = 3 };

/* One playable zone: an instrument zone with its instrument's global zone
   as defaults, and, for a preset, the preset zone's amounts added. */
struct ss_sf2_zone {
    int gen[SF2_GEN_COUNT];    /* combined generator amounts, bank units */
    int key_lo, key_hi;        /* keys the zone serves (inclusive) */
    int vel_lo, vel_hi;        /* velocities the zone serves (inclusive) */
    int root_key;              /* overriding root key, else the sample's pitch */
    int correction;            /* the sample's pitch correction, cents */
    int sample_rate;           /* the sample's own rate, Hz */
};

/* The amount a generator has when no zone sets it. */
int ss_sf2_gen_default(int oper);

#endif /* SS_SF2_H */
