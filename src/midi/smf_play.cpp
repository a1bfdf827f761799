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

/* The song's one tempo: a whole note lasts one second. */
static constexpr double SMF_SONG_TEMPO = 240.0;

namespace {
/* What a channel holds while the file plays. */
struct smf_channel {
    smf_gm_channel gm;
    std::vector<int> tracks; /* the song tracks of the channel, in the order made */
    int note[128];           /* the song event of the key sounding, -1 none */
    smf_channel()
    {
        std::fill(note, note + 128, -1);
    }
};
} // namespace

int smf_gm_preset(int channel, const smf_gm_channel &c, const smf_bank_info *info)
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

void smf_gm_program_change(int channel, smf_gm_channel *c, int program)
{
    c->program = program;
    c->bank = channel == SMF_DRUM_CHANNEL ? SMF_DRUM_BANK : c->bank_msb;
}

void smf_gm_reset(int channel, smf_gm_channel *c)
{
    c->bank_msb = 0;
    smf_gm_program_change(channel, c, 0);
    c->rpn = SMF_RPN_NONE;
    c->data_msb = c->data_lsb = 0;
}

/* A data entry for the RPN selected: the bend range (semitones and
   cents), the fine tuning (14 bits about 8192, a step of 100/8192 cent)
   and the coarse one (semitones about 64). */
static int data_entry(const smf_gm_channel &c, double *value)
{
    switch (c.rpn) {
    case 0:
        *value = c.data_msb + c.data_lsb / 100.0;
        return SONG_CTL_BEND_RANGE;
    case 1:
        *value = ((c.data_msb << 7 | c.data_lsb) - 8192) * 100.0 / 8192.0;
        return SONG_CTL_FINE_TUNE;
    case 2:
        *value = c.data_msb - 64;
        return SONG_CTL_COARSE_TUNE;
    default:
        return -1;
    }
}

int smf_gm_controller(int channel, smf_gm_channel *c, int cc, int v, double *value)
{
    switch (cc) {
    case 0:
        /* General MIDI's kits stay on their bank; the LSB (32) selects
           nothing, as in FluidSynth's "gs" mode */
        if (channel != SMF_DRUM_CHANNEL)
            c->bank_msb = v;
        return -1;
    case 6:
        /* a new MSB starts its value afresh: an LSB may follow */
        c->data_msb = v;
        c->data_lsb = 0;
        return data_entry(*c, value);
    case 38:
        c->data_lsb = v;
        return c->rpn == 0 || c->rpn == 1 ? data_entry(*c, value) : -1;
    case 98:
    case 99:
        c->rpn = SMF_RPN_NONE; /* an NRPN: its data entries change nothing here */
        return -1;
    case 100:
        c->rpn = (c->rpn == SMF_RPN_NONE ? 0x7F << 7 : c->rpn & (0x7F << 7)) | v;
        return -1;
    case 101:
        c->rpn = v << 7 | (c->rpn == SMF_RPN_NONE ? 0x7F : c->rpn & 0x7F);
        return -1;
    case 121:
        c->rpn = SMF_RPN_NONE;
        return -1;
    default:
        return -1;
    }
}

std::vector<smf_timed> smf_merged_events(const smf_file *f)
{
    std::vector<smf_timed> all;
    for (size_t t = 0; t < f->tracks.size(); t++)
        for (size_t k = 0; k < f->tracks[t].size(); k++)
            all.push_back({&f->tracks[t][k], t, k});
    std::stable_sort(all.begin(), all.end(), [](const smf_timed &a, const smf_timed &b) { return a.e->tick < b.e->tick; });
    return all;
}

bool smf_gm_tracks(const std::vector<smf_timed> &all, const smf_bank_info *info,
                   std::vector<std::pair<int, int>> *tracks)
{
    tracks->clear();
    std::map<std::pair<int, int>, int> track_of;
    smf_gm_channel ch[16];
    for (int k = 0; k < 16; k++)
        smf_gm_reset(k, &ch[k]);
    bool over = false;
    for (const smf_timed &m : all) {
        const smf_event *e = m.e;
        if (e->kind == SMF_RESET)
            for (int k = 0; k < 16; k++)
                smf_gm_reset(k, &ch[k]);
        if (e->kind != SMF_CHANNEL)
            continue;
        int channel = e->status & 0x0F, type = e->status & 0xF0;
        smf_gm_channel &c = ch[channel];
        if (type == 0xB0 && e->d1 == 0) {
            double unused;
            smf_gm_controller(channel, &c, e->d1, e->d2, &unused);
        }
        else if (type == 0xC0)
            smf_gm_program_change(channel, &c, e->d1);
        else if (type == 0x90 && e->d2 > 0) {
            int p = smf_gm_preset(channel, c, info);
            if (p < 0 || track_of.count({channel, p}))
                continue;
            if ((int)tracks->size() >= KVOR_MAX_TRACKS - 1) {
                over = true;
                continue;
            }
            track_of[{channel, p}] = (int)tracks->size();
            tracks->push_back({channel, p});
        }
    }
    return over;
}

/* The millisecond FluidSynth's player reads at the start of block j, and
   the tick it has counted to then. */
static long long clock_ms(const smf_clock *c, long long j)
{
    return (long long)(1000.0 * (double)(j * SMF_FS_BLOCK) / c->rate);
}

static long long clock_tick(const smf_clock *c, long long j)
{
    return c->start_tick + (long long)((double)(clock_ms(c, j) - c->start_ms) / c->tick_ms + 0.5);
}

/* Moves the clock on to the first block whose count has reached tick. */
static void clock_reach(smf_clock *c, long long tick)
{
    /* no block before the one whose millisecond is short of the count's
       rounding can reach it: start a block under that */
    double need = (double)c->start_ms + ((double)(tick - c->start_tick) - 0.5) * c->tick_ms;
    long long from = (long long)(need * c->rate / (1000.0 * SMF_FS_BLOCK)) - 1;
    if (from > c->block)
        c->block = from;
    while (clock_tick(c, c->block) < tick)
        c->block++;
}

double smf_clock_seconds(smf_clock *c, const smf_file *f, long long tick)
{
    if (c->rate <= 0 || f->division <= 0)
        return smf_tick_ms(f, tick) / 1000.0;
    if (c->tick_ms <= 0)
        c->tick_ms = 500.0 / f->division; /* 120 a minute until a tempo event */
    /* the tempo events up to tick, each from the block it is sent in */
    while (c->next_tempo < f->tempo.size() && f->tempo[c->next_tempo].tick <= tick) {
        const smf_tempo &t = f->tempo[c->next_tempo++];
        clock_reach(c, t.tick);
        c->start_tick = clock_tick(c, c->block);
        c->start_ms = clock_ms(c, c->block);
        c->tick_ms = t.uspq / 1000.0 / f->division;
    }
    clock_reach(c, tick);
    /* the middle of the block's first frame: the render's frame of the
       time is that frame, whatever the rounding of the division */
    return ((double)((c->block + 1) * SMF_FS_BLOCK) + 0.5) / c->rate;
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

/* A controller change of channel c at t. */
static void controller(smf_channel *c, int channel, int cc, int v, double t)
{
    double value = 0;
    int set = smf_gm_controller(channel, &c->gm, cc, v, &value);
    if (set >= 0)
        control_to(*c, t, set, value);
    switch (cc) {
    case 1:
        control_to(*c, t, SONG_CTL_MODULATION, v);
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
    case 64:
        control_to(*c, t, SONG_CTL_PEDAL, v);
        break;
    case 91:
        control_to(*c, t, SONG_CTL_REVERB_SEND, v);
        break;
    case 93:
        control_to(*c, t, SONG_CTL_CHORUS_SEND, v);
        break;
    case 120:
        end_all_notes(c, t);
        control_to(*c, t, SONG_CTL_SOUND_OFF, 0);
        break;
    case 121:
        control_to(*c, t, SONG_CTL_RESET, 0);
        break;
    case 123:
        /* the notes end as by their note-offs: a pedal down still holds them */
        end_all_notes(c, t);
        control_to(*c, t, SONG_CTL_NOTES_OFF, 0);
        break;
    default:
        break; /* bank select and the registered parameters: above */
    }
}

int smf_song_events(const smf_file *f, const char *bank, const smf_bank_info *info)
{
    std::vector<smf_timed> all = smf_merged_events(f);
    std::vector<std::pair<int, int>> track_preset; /* (channel, preset) of each track */
    if (smf_gm_tracks(all, info, &track_preset))
        fprintf(stderr, "kvor: warning: the MIDI file asks for more than %d presets on its "
                        "channels; the notes of the further ones are left out\n",
                KVOR_MAX_TRACKS - 1);
    std::map<std::pair<int, int>, int> track_of;
    for (size_t trk = 0; trk < track_preset.size(); trk++)
        track_of[track_preset[trk]] = (int)trk;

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
        smf_gm_reset(k, &ch[k].gm);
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

    smf_clock clock, end_clock;
    clock.rate = end_clock.rate = settings.midi_fs_clock ? settings.ss_frequency : 0;
    double end = smf_clock_seconds(&end_clock, f, f->last_tick);
    for (const smf_timed &m : all) {
        const smf_event *e = m.e;
        double t = smf_clock_seconds(&clock, f, e->tick);
        if (e->kind == SMF_RESET) {
            for (int k = 0; k < 16; k++) {
                smf_channel &c = ch[k];
                end_all_notes(&c, t);
                smf_gm_reset(k, &c.gm);
                control_to(c, t, SONG_CTL_RESET, 0);
                for (const smf_control_value &v : smf_gm_system_reset)
                    control_to(c, t, v.control, v.amount);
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
            int p = smf_gm_preset(channel, c.gm, info);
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
            smf_gm_program_change(channel, &c.gm, e->d1);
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
