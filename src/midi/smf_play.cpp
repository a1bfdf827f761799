/*
 * Kvorane - playing MIDI files: the parsed file turned into the song
 * events that a score compiles to, with General MIDI's meaning of the
 * channel messages, so that every output of a score serves a MIDI file.
 *
 * Each channel plays through one track per preset it uses (a program
 * change starts notes on another track and leaves the ringing ones be);
 * the channel's controllers go to every one of its tracks, so that they
 * all hold the channel's state. Times are seconds: the song has one tempo
 * of 240 quarter notes per minute, a whole note to a second, and the
 * file's tempo map is applied here.
 */
#include "midi/midi.h"
#include "song/song.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

/* General MIDI's drum channel (channel 10) and the bank its kits are in. */
static constexpr int SMF_DRUM_CHANNEL = 9;
static constexpr int SMF_DRUM_BANK = 128;
/* The reverb send a channel starts with, in MIDI units. */
static constexpr int SMF_START_REVERB = 40;
/* The song's one tempo: a whole note lasts one second. */
static constexpr double SMF_SONG_TEMPO = 240.0;
/* No RPN selected (101/100 at 127, or an NRPN selected). */
static constexpr int SMF_RPN_NONE = 0x3FFF;

namespace {
/* What a channel holds while the file plays. */
struct smf_channel {
    int bank_msb = 0;          /* the bank selected for the next program change */
    int bank = 0, program = 0; /* the preset in force */
    int rpn = SMF_RPN_NONE;    /* (101 << 7) | 100 */
    int data_msb = 0, data_lsb = 0;
    std::vector<int> tracks; /* the song tracks of the channel, in the order made */
    int note[128];           /* the song event of the key sounding, -1 none */
    smf_channel()
    {
        std::fill(note, note + 128, -1);
    }
};

struct smf_timed {
    const smf_event *e;
    size_t track, index;
};
} // namespace

/* The preset a channel's notes play: its bank and program, or where the
   bank lacks it the preset FluidSynth falls back to (a kit: the first kit;
   an instrument: the same program of bank 0). -1 when neither is there. */
static int chosen_preset(int channel, const smf_channel &c, const smf_bank_info *info)
{
    int want = c.bank * 128 + c.program;
    if (info == nullptr || info->presets.empty())
        return want;
    auto has = [&](int p) { return std::binary_search(info->presets.begin(), info->presets.end(), p); };
    if (has(want))
        return want;
    int fallback = channel == SMF_DRUM_CHANNEL ? SMF_DRUM_BANK * 128 : c.program;
    return has(fallback) ? fallback : -1;
}

static void program_change(int channel, smf_channel *c, int program)
{
    c->program = program;
    c->bank = channel == SMF_DRUM_CHANNEL ? SMF_DRUM_BANK : c->bank_msb;
}

static void reset_channel(int channel, smf_channel *c)
{
    c->bank_msb = 0;
    program_change(channel, c, 0);
    c->rpn = SMF_RPN_NONE;
    c->data_msb = c->data_lsb = 0;
}

static song_ev *song_ev_at(song_ev_type type, double t, int trk)
{
    song_ev *e = add_event(&song, &n_song_ev);
    e->type = type;
    e->time = t;
    e->trk_id = trk;
    e->event_id = n_song_ev - 1;
    return e;
}

static void control_to(const smf_channel &c, double t, int control, double amount)
{
    for (int trk : c.tracks) {
        song_ev *e = song_ev_at(SONG_EV_SS_CONTROL, t, trk);
        e->value = control;
        e->amount = amount;
    }
}

static void end_note(smf_channel *c, int key, double t)
{
    if (c->note[key] < 0)
        return;
    song_ev *n = &song[c->note[key]];
    n->len = t - n->time;
    c->note[key] = -1;
}

static void end_all_notes(smf_channel *c, double t)
{
    for (int k = 0; k < 128; k++)
        end_note(c, k, t);
}

/* A data entry for the RPN selected: the bend range (semitones and
   cents), the fine tuning (14 bits about 8192, a step of 100/8192 cent)
   and the coarse one (semitones about 64). */
static void data_entry(smf_channel *c, double t)
{
    switch (c->rpn) {
    case 0:
        control_to(*c, t, SONG_CTL_BEND_RANGE, c->data_msb + c->data_lsb / 100.0);
        break;
    case 1:
        control_to(*c, t, SONG_CTL_FINE_TUNE, ((c->data_msb << 7 | c->data_lsb) - 8192) * 100.0 / 8192.0);
        break;
    case 2:
        control_to(*c, t, SONG_CTL_COARSE_TUNE, c->data_msb - 64);
        break;
    default:
        break;
    }
}

/* A controller change of channel c at t. */
static void controller(smf_channel *c, int channel, int cc, int v, double t)
{
    switch (cc) {
    case 0:
        /* General MIDI's kits stay on their bank; the LSB (32) selects
           nothing, as in FluidSynth's "gs" mode */
        if (channel != SMF_DRUM_CHANNEL)
            c->bank_msb = v;
        break;
    case 1:
        control_to(*c, t, SONG_CTL_MODULATION, v);
        break;
    case 6:
        /* a new MSB starts its value afresh: an LSB may follow */
        c->data_msb = v;
        c->data_lsb = 0;
        data_entry(c, t);
        break;
    case 7:
        control_to(*c, t, SONG_CTL_VOLUME, v);
        break;
    case 10:
        control_to(*c, t, SONG_CTL_PAN, v);
        break;
    case 11:
        control_to(*c, t, SONG_CTL_EXPRESSION, v);
        break;
    case 38:
        c->data_lsb = v;
        if (c->rpn == 0 || c->rpn == 1)
            data_entry(c, t);
        break;
    case 64:
        control_to(*c, t, SONG_CTL_PEDAL, v);
        break;
    case 91:
        control_to(*c, t, SONG_CTL_REVERB_SEND, v);
        break;
    case 93:
        control_to(*c, t, SONG_CTL_CHORUS_SEND, v);
        break;
    case 98:
    case 99:
        c->rpn = SMF_RPN_NONE; /* an NRPN: its data entries change nothing here */
        break;
    case 100:
        c->rpn = (c->rpn == SMF_RPN_NONE ? 0x7F << 7 : c->rpn & (0x7F << 7)) | v;
        break;
    case 101:
        c->rpn = v << 7 | (c->rpn == SMF_RPN_NONE ? 0x7F : c->rpn & 0x7F);
        break;
    case 120:
        end_all_notes(c, t);
        control_to(*c, t, SONG_CTL_SOUND_OFF, 0);
        break;
    case 121:
        c->rpn = SMF_RPN_NONE;
        control_to(*c, t, SONG_CTL_RESET, 0);
        break;
    case 123:
        /* the notes end as by their note-offs: a pedal down still holds them */
        end_all_notes(c, t);
        control_to(*c, t, SONG_CTL_NOTES_OFF, 0);
        break;
    default:
        break;
    }
}

/* Every event of the file in the order it plays: by tick, and on one tick
   by track and then as the track has them. */
static std::vector<smf_timed> merged_events(const smf_file *f)
{
    std::vector<smf_timed> all;
    for (size_t t = 0; t < f->tracks.size(); t++)
        for (size_t k = 0; k < f->tracks[t].size(); k++)
            all.push_back({&f->tracks[t][k], t, k});
    std::stable_sort(all.begin(), all.end(), [](const smf_timed &a, const smf_timed &b) { return a.e->tick < b.e->tick; });
    return all;
}

int smf_song_events(const smf_file *f, const char *bank, const smf_bank_info *info)
{
    std::vector<smf_timed> all = merged_events(f);

    /* The tracks: one per channel and preset, in the order of their first
       notes. */
    std::map<std::pair<int, int>, int> track_of;
    std::vector<std::pair<int, int>> track_preset; /* (channel, preset) of each track */
    {
        smf_channel ch[16];
        for (int k = 0; k < 16; k++)
            reset_channel(k, &ch[k]);
        bool warned = false;
        for (const smf_timed &m : all) {
            const smf_event *e = m.e;
            if (e->kind == SMF_RESET)
                for (int k = 0; k < 16; k++)
                    reset_channel(k, &ch[k]);
            if (e->kind != SMF_CHANNEL)
                continue;
            int channel = e->status & 0x0F, type = e->status & 0xF0;
            smf_channel &c = ch[channel];
            if (type == 0xB0 && e->d1 == 0 && channel != SMF_DRUM_CHANNEL)
                c.bank_msb = e->d2;
            else if (type == 0xC0)
                program_change(channel, &c, e->d1);
            else if (type == 0x90 && e->d2 > 0) {
                int p = chosen_preset(channel, c, info);
                if (p < 0 || track_of.count({channel, p}))
                    continue;
                if ((int)track_preset.size() >= KVOR_MAX_TRACKS - 1) {
                    if (!warned)
                        fprintf(stderr, "kvor: warning: the MIDI file asks for more than %d presets on its "
                                        "channels; the notes of the further ones are left out\n",
                                KVOR_MAX_TRACKS - 1);
                    warned = true;
                    continue;
                }
                track_of[{channel, p}] = (int)track_preset.size();
                track_preset.push_back({channel, p});
            }
        }
    }

    song_ev *tempo = song_ev_at(SONG_EV_TEMPO, 0.0, -1);
    tempo->amount = SMF_SONG_TEMPO;
    for (const std::vector<smf_event> &t : f->tracks) {
        auto name = std::find_if(t.begin(), t.end(), [](const smf_event &e) { return e.kind == SMF_NAME; });
        if (name != t.end()) {
            song_ev *info_ev = song_ev_at(SONG_EV_SONG_INFO, 0.0, -1);
            info_ev->name = f->texts[(size_t)name->value].c_str();
            break;
        }
    }

    smf_channel ch[16];
    for (int k = 0; k < 16; k++)
        reset_channel(k, &ch[k]);
    for (size_t trk = 0; trk < track_preset.size(); trk++) {
        int channel = track_preset[trk].first, p = track_preset[trk].second;
        ch[channel].tracks.push_back((int)trk);
        song_ev *e = song_ev_at(SONG_EV_SS_SF2, 0.0, (int)trk);
        e->name = bank;
        e->value = SONG_SF2_PRESET;
        e->min = p / 128;
        e->max = p % 128;
    }
    for (int k = 0; k < 16; k++)
        control_to(ch[k], 0.0, SONG_CTL_REVERB_SEND, SMF_START_REVERB);

    double end = smf_tick_ms(f, f->last_tick) / 1000.0;
    for (const smf_timed &m : all) {
        const smf_event *e = m.e;
        double t = smf_tick_ms(f, e->tick) / 1000.0;
        if (e->kind == SMF_RESET) {
            for (int k = 0; k < 16; k++) {
                smf_channel &c = ch[k];
                end_all_notes(&c, t);
                reset_channel(k, &c);
                control_to(c, t, SONG_CTL_RESET, 0);
                control_to(c, t, SONG_CTL_VOLUME, 100);
                control_to(c, t, SONG_CTL_PAN, 64);
                control_to(c, t, SONG_CTL_REVERB_SEND, SMF_START_REVERB);
                control_to(c, t, SONG_CTL_CHORUS_SEND, 0);
                control_to(c, t, SONG_CTL_BEND_RANGE, 2);
                control_to(c, t, SONG_CTL_FINE_TUNE, 0);
                control_to(c, t, SONG_CTL_COARSE_TUNE, 0);
            }
            continue;
        }
        if (e->kind != SMF_CHANNEL)
            continue;
        int channel = e->status & 0x0F, type = e->status & 0xF0;
        smf_channel &c = ch[channel];
        switch (type) {
        case 0x80:
            end_note(&c, e->d1, t);
            break;
        case 0x90: {
            if (e->d2 == 0) {
                end_note(&c, e->d1, t);
                break;
            }
            /* a key struck again ends the note it sounds, as FluidSynth
               plays it; the next note-off of the key ends the new one */
            end_note(&c, e->d1, t);
            int p = chosen_preset(channel, c, info);
            auto it = p < 0 ? track_of.end() : track_of.find({channel, p});
            if (it == track_of.end())
                break;
            song_ev *n = song_ev_at(SONG_EV_NOTE, t, it->second);
            n->value = e->d1;
            n->vol = e->d2 / 127.0;
            n->len = end - t;
            c.note[e->d1] = n_song_ev - 1;
            break;
        }
        case 0xB0:
            controller(&c, channel, e->d1, e->d2, t);
            break;
        case 0xC0:
            program_change(channel, &c, e->d1);
            break;
        case 0xD0:
            control_to(c, t, SONG_CTL_PRESSURE, e->d1);
            break;
        case 0xE0:
            control_to(c, t, SONG_CTL_BEND, ((e->d2 << 7 | e->d1) - 8192) / 8192.0);
            break;
        default:
            break; /* key pressure: nothing in General MIDI's voices */
        }
    }
    /* a note never ended sounds to the end of the file */
    if (end > song_written_time)
        song_written_time = end;
    return (int)track_preset.size();
}
