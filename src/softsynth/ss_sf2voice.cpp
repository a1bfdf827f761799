/*
 * Kvorane - the SoundFont voice: what a zone's generators mean for the
 * note that plays it.
 */
#include "softsynth/ss_sf2.h"

/* Timecents of the shortest envelope and LFO times (about a millisecond). */
static constexpr int SF2_TC_MIN = -12000;

int ss_sf2_gen_default(int oper)
{
    switch (oper) {
    case SF2_GEN_FILTER_FC:
        return 13500;               /* absolute cents: about 20 kHz, open */
    case SF2_GEN_MODLFO_DELAY:
    case SF2_GEN_VIBLFO_DELAY:
    case SF2_GEN_MODENV_DELAY:
    case SF2_GEN_MODENV_ATTACK:
    case SF2_GEN_MODENV_HOLD:
    case SF2_GEN_MODENV_DECAY:
    case SF2_GEN_MODENV_RELEASE:
    case SF2_GEN_VOLENV_DELAY:
    case SF2_GEN_VOLENV_ATTACK:
    case SF2_GEN_VOLENV_HOLD:
    case SF2_GEN_VOLENV_DECAY:
    case SF2_GEN_VOLENV_RELEASE:
        return SF2_TC_MIN;
    case SF2_GEN_KEYNUM:
    case SF2_GEN_VELOCITY:
    case SF2_GEN_ROOT_KEY:
        return -1;                  /* not given */
    case SF2_GEN_SCALE_TUNING:
        return 100;                 /* cents per key: equal temperament */
    default:
        return 0;
    }
}
