/*
 * Kvorane - the song renderer: the song, timed in whole notes, becomes a list
 * of events timed in output frames with every note split into its start and
 * end, played stretch by stretch through one instrument per track.
 */
#include "base/base.h"
#include "render/render.h"
#include "compiler/compiler.h"
#include "decode/decode.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "output/output.h"
#include "engine/engine.h"
#include "song/song.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

song_ev *ss_song = nullptr;
int n_ss_ev = 0;

/* Largest frame the conversion gives an event. Note ends may lie one frame
   later and the end of the song is clamped below INT_MAX, so that the frame
   counter of the render loop can always take one more step. */
static constexpr int SS_FRAME_LIMIT = INT_MAX - 2;

/* The event cursor of the render loop: SS_CURSOR_NOT_STARTED, an index
   into ss_song, or n_ss_ev once the stream is finished. */
static constexpr int SS_CURSOR_NOT_STARTED = -1;

/* The Gravis patches loaded in this render, by located file, with the
   layers the loader made: held whole and never changed while they play,
   they are shared by every later load of the same patch, so that loading a
   patch again costs no memory. */
struct pat_loaded {
    std::string path;
    std::vector<ss_wave *> layers;
};

/* The layers that each sample load of the song gave, made before the
   output opens and added to the track's instrument when the render
   reaches the load: entry by entry in the order of the events. */
struct loaded_event {
    int event; /* index in ss_song */
    std::vector<ss_wave *> layers;
};

/* A tempo change as the conversion met it: from time on (whole notes)
   the frames run at fpw a whole note from frame. */
struct tempo_mark {
    double time;
    int64_t frame;
    double fpw;
    song_tempo_curve curve; /* the tempo curve from here on, when it moves */
    double frac;            /* the fraction of a frame the curve starts at */
};

/* A meter change: num beats of 1/den from time on. */
struct meter_mark {
    double time;
    int num;
    int den;
};

/* The renderer's state besides the converted song: its position, its
   instruments and what its loads gave. The reset frees what the
   instruments and loads hold and assigns a fresh record. */
struct song_render {
    double tempo = KVOR_START_TEMPO; /* quarter notes per minute, in force */
    int frame = 0;                   /* the frame counter */
    /* The first frame at or after the current one that starts a whole
       second of the song (for the clock printed at verbosity 1 and
       above). */
    int next_second = 0;
    /* The written end of the song: the frame where its last note or rest
       ends. The render goes on to it even when nothing sounds before. */
    int64_t written_end = 0;
    std::vector<ss_ins> ss_song_ins;         /* one per track, entry t for track t */
    std::vector<pat_loaded> pat_cache;       /* the patches loaded so far */
    std::vector<loaded_event> loaded_events; /* the layers of the loads not yet reached */
    int ss_song_load_failed = 0;             /* a sample did not load: the render stops there */
    int ss_song_refused = 0;                 /* the song has a track number the renderer refuses */
    /* This render shows its progress: on a terminal alone, so that a pipe
       or a log gets none of it. */
    bool progress_on = false;
    /* The tracks heard (--mute, --solo); empty: all. */
    std::vector<char> heard;
    /* The song's times as the conversion found them, for --from and --to:
       the tempo changes, the meter changes and the bar lines of the track
       that counts the bars. */
    std::vector<tempo_mark> tempos;
    std::vector<meter_mark> meters;
    std::vector<double> bar_lines; /* whole notes */
    int64_t from_frame = 0;        /* the first frame written */
};
static song_render render;

/* Frees what the render's instruments hold: their effect chains, channel
   volumes and layer lists, and every wave of their layers once (tracks
   that load the same SoundFont instrument share its waves), giving the
   SoundFont samples back to the song's memory account. */
static void free_song_instruments(void)
{
    std::vector<ss_wave *> waves;
    for (ss_ins &i : render.ss_song_ins) {
        for (int n = 0; n < i.n_layers; n++)
            waves.push_back(i.layers[n]);
        ss_ins_free(&i);
    }
    /* loads that the render did not reach hold their waves alone */
    for (const loaded_event &l : render.loaded_events)
        waves.insert(waves.end(), l.layers.begin(), l.layers.end());
    render.loaded_events.clear();
    std::sort(waves.begin(), waves.end());
    waves.erase(std::unique(waves.begin(), waves.end()), waves.end());
    for (ss_wave *w : waves) {
        if (w->sf2 != nullptr)
            kvor_mem_release(ss_sf2_wave_bytes(w));
        ss_free_wave(w);
    }
    render.ss_song_ins.clear();
    ss_sf2_cache_clear();
    render.pat_cache.clear();
}

/* ------------------------------------------------------------------ */
/* Mute and solo                                                       */

/* A list of track numbers, "0,3": whole numbers from 0 below
   KVOR_MAX_TRACKS, parted by commas. Null for another text. */
static bool track_list(const char *text, std::vector<int> *tracks)
{
    const char *p = text;
    if (*p == '\0')
        return false;
    for (;;) {
        if (*p < '0' || *p > '9')
            return false;
        long v = 0;
        for (; *p >= '0' && *p <= '9'; p++)
            v = v >= KVOR_MAX_TRACKS ? v : v * 10 + (*p - '0');
        if (v >= KVOR_MAX_TRACKS)
            return false;
        if (tracks != nullptr)
            tracks->push_back((int)v);
        if (*p == '\0')
            return true;
        if (*p++ != ',')
            return false;
    }
}

bool ss_song_track_list_valid(const char *text)
{
    return text != nullptr && track_list(text, nullptr);
}

/* The tracks heard, from --solo (those alone) and --mute (all but those). */
static void set_heard_tracks(void)
{
    render.heard.clear();
    if (settings.solo_list == nullptr && settings.mute_list == nullptr)
        return;
    std::vector<int> solo, mute;
    if (settings.solo_list != nullptr)
        track_list(settings.solo_list, &solo);
    if (settings.mute_list != nullptr)
        track_list(settings.mute_list, &mute);
    render.heard.assign((size_t)KVOR_MAX_TRACKS, settings.solo_list == nullptr ? 1 : 0);
    for (int t : solo)
        render.heard[(size_t)t] = 1;
    for (int t : mute)
        render.heard[(size_t)t] = 0;
}

static bool track_heard(int t)
{
    return render.heard.empty() || t < 0 || (size_t)t >= render.heard.size() || render.heard[(size_t)t];
}

/* ------------------------------------------------------------------ */
/* Conversion                                                          */

static void free_converted_song(void)
{
    free(ss_song);
    ss_song = nullptr;
    n_ss_ev = 0;
}

/* A frame position computed from song times and tempos, truncated toward
   zero (NaN gives 0), and a sum of frame positions, held to what the
   renderer can count. */
static int64_t clamp_frames(double f)
{
    return sat_trunc(f, -(int64_t)SS_FRAME_LIMIT, SS_FRAME_LIMIT);
}

static int64_t clamp_sum(int64_t f)
{
    return sat_clamp(f, -(int64_t)SS_FRAME_LIMIT, SS_FRAME_LIMIT);
}

static song_ev *add_ss_ev(const song_ev *e)
{
    return copy_event(&ss_song, &n_ss_ev, e);
}

/* Frame, then type, then creation order: within a frame tempo first, then
   settings, loads and effects, note ends before note starts, the end of
   the song last. */
static int frame_type_eventid_cmp(const void *a, const void *b)
{
    const song_ev *e1 = (const song_ev *)a;
    const song_ev *e2 = (const song_ev *)b;

    if (e1->frame != e2->frame)
        return e1->frame < e2->frame ? -1 : 1;
    if (e1->type != e2->type)
        return e1->type < e2->type ? -1 : 1;
    if (e1->event_id != e2->event_id)
        return e1->event_id < e2->event_id ? -1 : 1;
    return 0;
}

/* A song whose track numbers reach KVOR_MAX_TRACKS would need that many
   instruments (and end-of-track events); it is refused before any is
   made. Returns the offending track number, or -1. */
static int song_too_many_tracks(void)
{
    for (int n = 0; n < n_song_ev; n++)
        if (song[n].trk_id >= KVOR_MAX_TRACKS)
            return song[n].trk_id;
    return -1;
}

/* The events that build on a channel's effect chain: one row each of the
   table of effect constructors (perform_event), in the order of their
   types. */
static constexpr bool is_effect_event(int type)
{
    return type >= SONG_EV_SS_EFF_OFF && type <= SONG_EV_SS_EFF_OVERDRIVE;
}

/* Rebuilds ss_song from song: sorts the song (adding its end-of-track
   events), gives every event its frame from the tempo events, splits notes
   into start and end, drops what the synthesizer does not act on, appends
   the end of the song one second after the last frame and sorts by frame.
   Stores the number of output channels the channel events use (0 for none).
   A note shorter than a frame still ends one frame after it starts; events
   that back steps move before the start land on frame 0. */
void ss_song_convert_events(int *n_channels)
{
    *n_channels = -1;
    free_converted_song();
    render.ss_song_refused = 0;
    render.tempos.clear();
    render.meters.clear();
    render.bar_lines.clear();
    set_heard_tracks();

    int big = song_too_many_tracks();
    if (big >= 0) {
        fprintf(stderr, "Error: track %d is beyond the %d tracks the synthesizer can play\n", big, KVOR_MAX_TRACKS);
        render.ss_song_refused = 1;
        *n_channels = 0;
        return;
    }

    song_sort();

    int note_id = 1;
    int64_t frame_ac = 0; /* frame of the last tempo change, moved by back steps */
    int64_t f_frame = 0;  /* largest frame seen */
    double fpw = 0.0;     /* frames per whole note */
    double time_ac = 0.0; /* time of the last tempo change */
    /* Once a ramp or hold is met the frames follow the tempo curve, and
       the base keeps the fraction of a frame where the curve was last
       rebased; until then frame_frac is 0 and the frames are those of
       the plain tempo in force. */
    song_tempo_curve curve;
    song_curve_set(&curve, 0.0, KVOR_START_TEMPO);
    double frame_frac = 0.0;
    /* the frames from the base to t: through the curve once it moves (a
       time a hair before the base, which the sort allows, at the
       stretch of the base) */
    auto frames_to = [&](double t) {
        if (!song_curve_moves(&curve))
            return (t - time_ac) * fpw;
        double x = t >= time_ac ? song_curve_span(&curve, time_ac, t)
                                : (t - time_ac) * song_curve_stretch_at(&curve, time_ac);
        return x * fpw + frame_frac;
    };
    auto frame_at = [&](double t) { return clamp_sum(clamp_frames(frames_to(t)) + frame_ac); };

    for (int n = 0; n < n_song_ev; n++) {
        song_ev *e = &song[n];
        int64_t raw = frame_at(e->time);
        int64_t fr = raw < 0 ? 0 : raw;

        e->frame = (int)fr;

        switch (e->type) {
        case SONG_EV_TEMPO:
            if (e->value == SONG_TEMPO_RAMP || e->value == SONG_TEMPO_HOLD) {
                /* the curve is rebased here, on the exact frame */
                double exact = frames_to(e->time);
                double whole = std::floor(exact);
                frame_ac = clamp_sum(clamp_frames(whole) + frame_ac);
                frame_frac = std::isfinite(exact) ? exact - whole : 0.0;
                time_ac = e->time;
                fpw = (double)settings.ss_frequency * 60 / (song_curve_event(&curve, e) / 4);
                render.tempos.push_back(tempo_mark{time_ac, frame_ac, fpw, curve, frame_frac});
                break;
            }
            frame_ac = raw;
            time_ac = e->time;
            frame_frac = 0.0;
            song_curve_event(&curve, e);
            fpw = (double)settings.ss_frequency * 60 / (e->amount / 4);
            render.tempos.push_back(tempo_mark{time_ac, frame_ac, fpw, curve, frame_frac});
            add_ss_ev(e);
            break;

        case SONG_EV_METER:
            render.meters.push_back(meter_mark{e->time, e->min, e->max});
            break;

        case SONG_EV_MEASURE:
            if (e->vel == settings.bars_of)
                render.bar_lines.push_back(e->time);
            break;
        case SONG_EV_SS_CHANNEL:
            if (e->channel < KVOR_MAX_CHANNELS && e->channel > *n_channels)
                *n_channels = e->channel;
            add_ss_ev(e);
            break;

        case SONG_EV_NOTE:
        case SONG_EV_SS_PITCH_STRETCH: {
            e->note_id = note_id++;
            int64_t end = song_curve_moves(&curve) ? frame_at(e->time + e->len)
                                                   : clamp_sum(raw + clamp_frames(e->len * fpw));
            if (end <= fr)
                end = fr + 1;
            /* a silenced track keeps its settings and its length, not its notes */
            if (track_heard(e->trk_id)) {
                add_ss_ev(e);
                song_ev *off = add_ss_ev(e);
                off->type = SONG_EV_NOTE_OFF;
                off->frame = (int)end;
            }
            fr = end;
            break;
        }

        case SONG_EV_BACK:
            /* a step back at the tempo of its moment */
            frame_ac = clamp_sum(
                frame_ac -
                clamp_frames(e->len * fpw * (song_curve_moves(&curve) ? song_curve_stretch_at(&curve, e->time) : 1.0)));
            break;

        case SONG_EV_SS_CONTROL: {
            /* a ramp's length at the tempo of its start, or through the
               tempo curve once it moves */
            int64_t ramp = e->len > 0.0 ? (song_curve_moves(&curve) ? frame_at(e->time + e->len) - raw
                                                                    : clamp_frames(e->len * fpw))
                                        : 0;
            song_ev *c = add_ss_ev(e);
            c->ramp_frames = (int)(ramp > INT_MAX ? INT_MAX : ramp);
            break;
        }

        case SONG_EV_SS_SUSTAIN:
        case SONG_EV_SS_ATTACK:
        case SONG_EV_SS_VIBRATO:
        case SONG_EV_SS_PORTAMENTO:
        case SONG_EV_SS_WAV:
        case SONG_EV_SS_PAT:
        case SONG_EV_SS_SF2:
        case SONG_EV_SS_PRINT_WAVE_TEMPO:
        case SONG_EV_SS_MASTER_VOLUME:
        case SONG_EV_SONG_INFO:
        case SONG_EV_EOT:
            add_ss_ev(e);
            break;

        default:
            /* The effect events go to the synthesizer too; MIDI events,
               note ends, ends of song, muted events and unknown values
               are nothing for it. */
            if (is_effect_event(e->type))
                add_ss_ev(e);
            break;
        }

        if (fr > f_frame)
            f_frame = fr;
    }

    /* the last rest of a track ends where its clock stopped: at the song's
       last tempo, like an event at that time */
    render.written_end = f_frame;
    if (song_written_time > 0.0 && fpw > 0.0) {
        int64_t rest_end = frame_at(song_written_time);
        if (rest_end > render.written_end)
            render.written_end = rest_end;
    }
    song_ev *end = add_event(&ss_song, &n_ss_ev);
    end->type = SONG_EV_END;
    int64_t end_frame = f_frame + settings.ss_frequency;
    end->frame = (int)(end_frame > INT_MAX - 1 ? INT_MAX - 1 : (end_frame < 0 ? 0 : end_frame));
    end->event_id = -1;

    qsort(ss_song, (size_t)n_ss_ev, sizeof(song_ev), frame_type_eventid_cmp);

    *n_channels += 1;
}

/* ------------------------------------------------------------------ */
/* A passage (--from, --to)                                            */

/* A point of the song as written: a time in seconds, or a bar (from 1)
   and a beat in it (from 1). */
struct song_point {
    bool bars = false;
    double seconds = 0.0;
    long bar = 1;
    long beat = 1;
};

/* Reads "75.5", "75s", "1:15.5" (seconds, minutes and seconds: a decimal
   point or an s makes a time) or "17", "17:3" (a bar, a bar and a beat). */
static bool point_parse(const char *text, song_point *p)
{
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return false;
    const char *colon = strchr(text, ':');
    std::string t = text;
    bool is_time = strchr(text, '.') != nullptr || t.back() == 's';
    if (t.back() == 's')
        t.pop_back();
    if (t.empty() || t.find_first_not_of("0123456789.:") != std::string::npos || t.back() == ':' ||
        std::count(t.begin(), t.end(), ':') > 1)
        return false;
    size_t c = colon != nullptr ? (size_t)(colon - text) : std::string::npos;
    std::string first = c == std::string::npos ? t : t.substr(0, c);
    std::string second = c == std::string::npos ? "" : t.substr(c + 1);
    if (first.empty() || (c != std::string::npos && second.empty()))
        return false;
    if (is_time) {
        char *end = nullptr;
        if (c == std::string::npos) {
            p->seconds = strtod(first.c_str(), &end);
            if (*end != '\0')
                return false;
        }
        else {
            if (first.find('.') != std::string::npos)
                return false;
            double sec = strtod(second.c_str(), &end);
            if (*end != '\0' || sec >= 60.0)
                return false;
            p->seconds = strtod(first.c_str(), nullptr) * 60.0 + sec;
        }
        p->bars = false;
        return std::isfinite(p->seconds);
    }
    if (first.size() > 9 || second.size() > 9)
        return false;
    p->bars = true;
    p->bar = strtol(first.c_str(), nullptr, 10);
    p->beat = second.empty() ? 1 : strtol(second.c_str(), nullptr, 10);
    return p->bar >= 1 && p->beat >= 1;
}

bool ss_song_point_valid(const char *text)
{
    song_point p;
    return point_parse(text, &p);
}

/* The frame of a song time in whole notes, by the tempo changes and the
   curve of a ramp or a hold, as the events' own frames are reckoned. */
static int64_t frame_of_time(double t)
{
    const tempo_mark *m = nullptr;
    for (const tempo_mark &k : render.tempos)
        if (k.time <= t)
            m = &k;
    if (m == nullptr)
        return 0;
    double x = song_curve_moves(&m->curve) ? song_curve_span(&m->curve, m->time, t) * m->fpw + m->frac
                                           : (t - m->time) * m->fpw;
    int64_t f = clamp_sum(clamp_frames(x) + m->frame);
    return f < 0 ? 0 : f;
}

/* The meter in force at song time t (4/4 before any). */
static meter_mark meter_at(double t)
{
    meter_mark m{0.0, 4, 4};
    for (const meter_mark &k : render.meters)
        if (k.time <= t)
            m = k;
    return m;
}

/* The frame of a point: bar 1 begins at the start, bar n at the track's
   (n-1)th bar line; past its last bar line the bars go on by the meter. */
static int64_t point_frame(const song_point &p)
{
    if (!p.bars)
        return sat_trunc(p.seconds * settings.ss_frequency + 0.5, 0, SS_FRAME_LIMIT);
    double start = 0.0;
    long known = 1;
    if (!render.bar_lines.empty()) {
        long lines = (long)render.bar_lines.size();
        long k = p.bar - 1 < lines ? p.bar - 1 : lines;
        if (k > 0) {
            start = render.bar_lines[(size_t)(k - 1)];
            known = k + 1;
        }
    }
    meter_mark m = meter_at(start);
    start += (double)(p.bar - known) * m.num / m.den;
    m = meter_at(start);
    return frame_of_time(start + (double)(p.beat - 1) / m.den);
}

/* The frames of the passage: [*from, *to). Returns 0, or
   KVOR_EXIT_USAGE after the message for an empty passage. */
static int passage_frames(int64_t *from, int64_t *to)
{
    *from = 0;
    *to = INT64_MAX;
    song_point p;
    if (settings.from_point != nullptr && point_parse(settings.from_point, &p))
        *from = point_frame(p);
    if (settings.to_point != nullptr && point_parse(settings.to_point, &p))
        *to = point_frame(p);
    if (*to <= *from) {
        fprintf(stderr, "kvor: the passage from '%s' to '%s' is empty\n",
                settings.from_point != nullptr ? settings.from_point : "the start", settings.to_point);
        return KVOR_EXIT_USAGE;
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* Events of one frame                                                 */

/* The effect chain of the event's channel, or null (reported) when the
   instrument has no such channel. */
static ss_eff **event_chain(ss_ins *i, const song_ev *e)
{
    if (e->channel < 0 || e->channel >= i->n_channels) {
        kvor_progress_clear();
        fprintf(stderr, "Ignoring channel %d of track %d\n", e->channel, e->trk_id);
        return nullptr;
    }
    return &i->effs[e->channel];
}

/* Loads the patch file into i as ss_load_pat_file does, or gives i the
   layers of the same patch loaded earlier in this render. Returns the
   loader's result (0 for a shared patch). */
static int load_pat_instrument(ss_ins *i, const char *file)
{
    const char *located = file != nullptr ? libpath_locate(file) : nullptr;
    if (located == nullptr)
        return ss_load_pat_file(i, file);
    std::string path = located;

    for (const pat_loaded &l : render.pat_cache) {
        if (l.path == path) {
            for (ss_wave *w : l.layers)
                ss_ins_add_layer(i, w);
            return 0;
        }
    }

    int before = i->n_layers;
    int r = ss_load_pat_file(i, file);
    if (r == 0)
        render.pat_cache.push_back({path, std::vector<ss_wave *>(i->layers + before, i->layers + i->n_layers)});
    return r;
}

/* ------------------------------------------------------------------ */
/* Sample loads                                                        */

static bool is_load(song_ev_type t)
{
    return t == SONG_EV_SS_WAV || t == SONG_EV_SS_PAT || t == SONG_EV_SS_SF2;
}

static bool is_preset(const song_ev *e)
{
    return e->type == SONG_EV_SS_SF2 && e->value == SONG_SF2_PRESET;
}

/* Loads what the load event e asks for, its layers into *layers in the
   order the loader makes them (also those a failed load leaves, which
   the render frees). Returns 0 or the loader's negative result; a WAV
   that does not load gives SS_ERR_OPEN. */
static int load_event_layers(const song_ev *e, std::vector<ss_wave *> *layers)
{
    if (e->type == SONG_EV_SS_WAV) {
        ss_wave *w = ss_load_wav_file(e->name, ss_note_frequency(e->value), ss_note_frequency(e->min),
                                      ss_note_frequency(e->max), e->start, e->end, e->channel, e->skip_channels);
        if (w == nullptr)
            return SS_ERR_OPEN;
        layers->push_back(w);
        return 0;
    }
    ss_ins held;
    memset((void *)&held, 0, sizeof held);
    int r;
    if (e->type == SONG_EV_SS_PAT)
        r = load_pat_instrument(&held, e->name);
    else if (is_preset(e) && (e->min < 0 || e->min > SONG_SF2_MAX_BANK || e->max < 0 || e->max > 127))
        r = SS_ERR_NO_INS; /* never the listing that no bank asks for */
    else
        r = ss_sf2_load_shared(&held, e->name, e->str2, is_preset(e) ? e->min : -1, e->max);
    layers->insert(layers->end(), held.layers, held.layers + held.n_layers);
    free(held.layers);
    return r;
}

/* The name nearest to want among names: one that differs in case alone,
   else one a few edits away, ignoring case; null when none is near. */
static const char *nearest_of(const char *want, const std::vector<std::string> &names)
{
    for (const std::string &n : names)
        if (strcasecmp(n.c_str(), want) == 0)
            return n.c_str();
    /* a bank's names often add a variant to a plain word ("Strings CLP0"):
       the first name that begins with what was asked */
    size_t wlen = strlen(want);
    for (const std::string &n : names)
        if (wlen > 0 && strncasecmp(n.c_str(), want, wlen) == 0)
            return n.c_str();
    auto lower = [](std::string t) {
        for (char &c : t)
            if (c >= 'A' && c <= 'Z')
                c = (char)(c - 'A' + 'a');
        return t;
    };
    std::vector<std::string> low;
    for (const std::string &n : names)
        low.push_back(lower(n));
    std::vector<const char *> ptrs;
    for (const std::string &n : low)
        ptrs.push_back(n.c_str());
    const char *m = nearest_name(lower(want).c_str(), ptrs.data(), (int)ptrs.size());
    for (size_t k = 0; m != nullptr && k < ptrs.size(); k++)
        if (ptrs[k] == m)
            return names[k].c_str();
    return nullptr;
}

/* What is wrong with the file of a load that could not open it. */
static std::string open_failure(const char *name)
{
    /* a name as given that exists is one that cannot be read */
    if (access(name, F_OK) == 0) {
        FILE *f = fopen(name, "rb");
        int err = errno;
        if (f != nullptr)
            fclose(f);
        else
            return std::string("can't open '") + name + "': " + strerror(err);
    }
    return std::string("can't find '") + name + "' in the library path";
}

/* The message of a SoundFont load that failed with result r. */
static std::string sf2_failure(const song_ev *e, int r)
{
    const char *file = e->name;
    std::string bank = std::string("'") + file + "'";
    switch (r) {
    case SS_ERR_OPEN:
        return open_failure(file);
    case SS_ERR_MAGIC:
    case SS_ERR_MAGIC2:
        return bank + " is no SoundFont 2 bank";
    case SS_ERR_VERSION:
        return bank + " is a SoundFont 1 bank; kvor reads SoundFont 2 banks";
    case SS_ERR_MEMORY:
        return "no memory for the samples of " + bank;
    case SS_ERR_NO_INS:
        break;
    default:
        return "can't load from " + bank;
    }

    std::vector<std::string> instruments;
    std::vector<ss_sf2_preset_info> presets;
    bool read = ss_sf2_contents(file, &instruments, &presets) == 0;
    if (is_preset(e)) {
        std::string t = "no preset of bank " + std::to_string(e->min) + ", program " + std::to_string(e->max) +
                        " in " + bank;
        if (read && presets.empty())
            return t + ", which holds no presets (a damaged bank?)";
        /* the same program in the nearest bank that has it */
        const ss_sf2_preset_info *near = nullptr;
        for (const ss_sf2_preset_info &p : presets)
            if (p.program == e->max &&
                (near == nullptr || std::abs(p.bank - e->min) < std::abs(near->bank - e->min)))
                near = &p;
        if (near != nullptr)
            return t + "; did you mean bank " + std::to_string(near->bank) + ", program " +
                   std::to_string(near->program) + " (\"" + near->name + "\")?";
        return t + "; kvor --presets " + bank + " lists them";
    }
    std::string want = e->str2 != nullptr ? e->str2 : "";
    std::string t = "no instrument \"" + want + "\" in " + bank;
    if (read && instruments.empty())
        return t + ", which holds no instruments (a damaged bank?)";
    const char *meant = nearest_of(want.c_str(), instruments);
    if (meant != nullptr)
        return t + "; did you mean \"" + meant + "\"?";
    return t + "; kvor " + bank + " lists them";
}

/* The message of a WAV sample that did not load, and why. */
static std::string wav_failure(const char *file, const char *reason)
{
    return std::string("can't load wav '") + file + "': " + reason;
}

/* The message of a load event that failed with result r. */
static std::string load_failure(const song_ev *e, int r)
{
    const char *file = e->name != nullptr ? e->name : "";
    if (e->type == SONG_EV_SS_WAV) {
        if (file[0] == '|')
            return wav_failure(file, "the command gave no WAV file that kvor reads");
        if (r == SS_ERR_OPEN && libpath_locate(file) == nullptr)
            return open_failure(file);
        /* the loader's reason for the load just tried */
        const char *why = ss_load_wav_error();
        return wav_failure(file, why != nullptr && why[0] != '\0' ? why : "no WAV file that kvor reads");
    }
    if (e->type == SONG_EV_SS_PAT) {
        switch (r) {
        case SS_ERR_OPEN:
            return open_failure(file);
        case SS_ERR_MAGIC:
        case SS_ERR_MAGIC2:
            return std::string("'") + file + "' is no Gravis patch (GF1PATCH110, ID#000002)";
        case SS_ERR_MEMORY:
            return std::string("no memory for the samples of '") + file + "'";
        default:
            return std::string("can't load pat '") + file + "'";
        }
    }
    song_ev named = *e;
    named.name = file;
    return sf2_failure(&named, r);
}

/* Loads the samples of every load the render will perform, in the order
   it performs them (so the library path grows as it would), before the
   output is opened: a song whose samples do not load writes nothing. A
   failed load is reported at its directive, each place once and in the
   order of the script, and the others are still tried, so that one run
   names every fault. Returns 0, KVOR_EXIT_LOAD after the messages, or
   SS_RENDER_INTERRUPTED when a converter was stopped by a signal. */
static int load_song_samples(void)
{
    render.loaded_events.clear();
    std::set<std::pair<int, std::string>> failures; /* place (none last), message */
    for (int k = 0; k < n_ss_ev && ss_song[k].type != SONG_EV_END; k++) {
        const song_ev *e = &ss_song[k];
        if (!is_load(e->type) || e->trk_id < 0 || e->trk_id >= n_song_tracks)
            continue;
        render.loaded_events.push_back(loaded_event{k, {}});
        int r = load_event_layers(e, &render.loaded_events.back().layers);
        if (transconv_interrupted)
            return SS_RENDER_INTERRUPTED;
        if (r < 0)
            failures.insert({e->place > 0 ? e->place : INT_MAX, load_failure(e, r)});
    }
    for (const auto &f : failures)
        compiler_show_place(f.first == INT_MAX ? 0 : f.first, f.second.c_str());
    return failures.empty() ? 0 : KVOR_EXIT_LOAD;
}

/* Adds to i the layers that the load event e gave before the render
   began (or loads them now, for an event that was not loaded then).
   Returns 0, or -1 after the message when the load failed. */
static int add_loaded_layers(const song_ev *e, ss_ins *i)
{
    int k = (int)(e - ss_song);
    auto l = std::lower_bound(render.loaded_events.begin(), render.loaded_events.end(), k,
                              [](const loaded_event &a, int event) { return a.event < event; });
    if (l == render.loaded_events.end() || l->event != k) {
        loaded_event made{k, {}};
        int r = load_event_layers(e, &made.layers);
        l = render.loaded_events.insert(l, std::move(made));
        if (r < 0) {
            compiler_show_place(e->place, load_failure(e, r).c_str());
            return -1;
        }
    }
    for (ss_wave *w : l->layers)
        ss_ins_add_layer(i, w);
    /* the instrument holds them now */
    l->layers.clear();
    return 0;
}

/* The effect events, in the order of their types from SONG_EV_SS_EFF_OFF
   on: what each does to the channel's chain with the event's fields. */
typedef void (*effect_constructor)(ss_eff **ec, const song_ev *e);
static constexpr struct {
    song_ev_type type;
    effect_constructor build;
} effect_constructors[] = {
    {SONG_EV_SS_EFF_OFF, [](ss_eff **ec, const song_ev *) { ss_eff_off(ec); }},
    {SONG_EV_SS_EFF_DELAY, [](ss_eff **ec, const song_ev *e) { ss_eff_delay(ec, e->len); }},
    {SONG_EV_SS_EFF_ECHO, [](ss_eff **ec, const song_ev *e) { ss_eff_echo(ec, e->len, e->vol); }},
    {SONG_EV_SS_EFF_COMB, [](ss_eff **ec, const song_ev *e) { ss_eff_comb(ec, e->len, e->vol); }},
    {SONG_EV_SS_EFF_ALLPASS, [](ss_eff **ec, const song_ev *e) { ss_eff_allpass(ec, e->len, e->vol); }},
    {SONG_EV_SS_EFF_FLANGER,
     [](ss_eff **ec, const song_ev *e) { ss_eff_flanger(ec, e->len, e->vol, e->depth, e->freq, e->phase); }},
    {SONG_EV_SS_EFF_WOBBLE, [](ss_eff **ec, const song_ev *e) { ss_eff_wobble(ec, e->freq, e->phase, e->vol); }},
    {SONG_EV_SS_EFF_SQWOBBLE, [](ss_eff **ec, const song_ev *e) { ss_eff_square_wobble(ec, e->freq, e->phase); }},
    {SONG_EV_SS_EFF_HFWOBBLE, [](ss_eff **ec, const song_ev *e) { ss_eff_half_wobble(ec, e->freq, e->phase); }},
    {SONG_EV_SS_EFF_FADER, [](ss_eff **ec, const song_ev *e) { ss_eff_fader(ec, e->len, e->initial, e->final); }},
    {SONG_EV_SS_EFF_REVERB, [](ss_eff **ec, const song_ev *) { ss_eff_reverb(ec); }},
    {SONG_EV_SS_EFF_FOLDBACK, [](ss_eff **ec, const song_ev *e) { ss_eff_foldback(ec, e->vol); }},
    {SONG_EV_SS_EFF_ATAN, [](ss_eff **ec, const song_ev *e) { ss_eff_atan(ec, e->vol); }},
    {SONG_EV_SS_EFF_DISTORT, [](ss_eff **ec, const song_ev *e) { ss_eff_distort(ec, e->vol); }},
    {SONG_EV_SS_EFF_OVERDRIVE, [](ss_eff **ec, const song_ev *e) { ss_eff_overdrive(ec, e->vol); }},
};

/* Row n of the table serves type SONG_EV_SS_EFF_OFF + n, and the rows
   are the effect events, no more and no fewer. */
static constexpr bool effect_rows_in_order(void)
{
    int n = 0;
    for (const auto &row : effect_constructors)
        if (row.type != SONG_EV_SS_EFF_OFF + n++ || !is_effect_event(row.type))
            return false;
    return !is_effect_event(SONG_EV_SS_EFF_OFF - 1) && !is_effect_event(SONG_EV_SS_EFF_OFF + n);
}
static_assert(effect_rows_in_order(), "effect_constructors must list the effect events in the order of their types");

/* Performs one event with i the instrument of its track (null for the
   global events). Returns 0, or -1 when a sample could not be loaded. */
static int perform_event(const song_ev *e, ss_ins *i)
{
    ss_eff **ec;
    ss_wave *w;

    if (i == nullptr) {
        switch (e->type) {
        case SONG_EV_TEMPO:
        case SONG_EV_SS_MASTER_VOLUME:
        case SONG_EV_SONG_INFO:
        case SONG_EV_END:
            break;
        default:
            return 0; /* an instrument event without an instrument */
        }
    }

    switch (e->type) {
    case SONG_EV_TEMPO:
        render.tempo = e->amount;
        break;

    case SONG_EV_SS_SUSTAIN:
        ss_ins_set_sustain(i, e->amount);
        break;

    case SONG_EV_SS_ATTACK:
        ss_ins_set_attack(i, e->amount);
        break;

    case SONG_EV_SS_VIBRATO:
        ss_ins_set_vibrato(i, e->depth, e->freq);
        break;

    case SONG_EV_SS_CONTROL:
        ss_ins_set_control(i, e->value, e->amount, e->ramp_frames);
        break;

    case SONG_EV_SS_PORTAMENTO:
        ss_ins_set_portamento(i, (e->amount * 44100.0) / ((double)settings.ss_frequency * 1000000.0));
        break;

    case SONG_EV_SS_CHANNEL:
        if (e->channel < 0 || e->channel >= KVOR_MAX_CHANNELS) {
            kvor_progress_clear();
            fprintf(stderr, "Ignoring channel %d of track %d\n", e->channel, e->trk_id);
        }
        else
            ss_ins_set_channel(i, e->channel, e->vol);
        break;

    case SONG_EV_SS_WAV:
    case SONG_EV_SS_PAT:
    case SONG_EV_SS_SF2:
        return add_loaded_layers(e, i);

    case SONG_EV_NOTE_OFF:
        ss_ins_note_off(i, e->note_id);
        break;

    case SONG_EV_NOTE:
        if (ss_ins_note_on(i, e->value, e->vol, e->note_id) < 0 && settings.verbose > 0) {
            kvor_progress_clear();
            fprintf(stderr, "ss_ins_note_on error: track %d note %d\n", e->trk_id, e->value);
        }
        break;

    case SONG_EV_SS_PITCH_STRETCH: {
        double f = ss_note_frequency(e->value);
        w = ss_ins_find_layer(i, f, nullptr);
        if (w == nullptr) {
            if (settings.verbose > 0) {
                kvor_progress_clear();
                fprintf(stderr, "No layer for note %d of track %d\n", e->value, e->trk_id);
            }
            break;
        }
        f = ss_pitch_from_tempo(w, render.tempo, e->len);
        if (ss_ins_play(i, f, e->vol, e->note_id, w) < 0 && settings.verbose > 0) {
            kvor_progress_clear();
            fprintf(stderr, "ss_ins_play error: track %d freq %f\n", e->trk_id, f);
        }
        break;
    }

    case SONG_EV_SS_PRINT_WAVE_TEMPO:
        w = ss_ins_find_layer(i, ss_note_frequency(e->value), nullptr);
        if (w == nullptr) {
            if (settings.verbose > 0) {
                kvor_progress_clear();
                fprintf(stderr, "No layer for note %d of track %d\n", e->value, e->trk_id);
            }
            break;
        }
        kvor_progress_clear();
        fprintf(stderr, "Optimal tempo: %lf\n", ss_tempo_from_wave(w, e->value, e->len));
        break;

    case SONG_EV_SS_MASTER_VOLUME:
        settings.ss_master_volume = e->vol;
        break;

    case SONG_EV_SONG_INFO:
        cue_file_song_info(render.frame > render.from_frame ? (int)(render.frame - render.from_frame) : 0, e->str2,
                           e->name);
        break;

    case SONG_EV_EOT:
        ss_ins_disable(i);
        break;

    default:
        /* an effect event builds on its channel's chain; meter, measure,
           MIDI, back steps, muted events: nothing */
        if (is_effect_event(e->type) && (ec = event_chain(i, e)))
            effect_constructors[e->type - SONG_EV_SS_EFF_OFF].build(ec, e);
        break;
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* Progress                                                            */

static constexpr int PROGRESS_BAR = 24;

/* The progress line at second `second` of the song: the time played and
   the song's written length, and a bar of the part played (full once the
   render runs on into the last notes' ringing). */
static void show_progress(int second)
{
    if (!render.progress_on)
        return;
    int64_t total = settings.ss_frequency > 0 ? (render.written_end + settings.ss_frequency - 1) / settings.ss_frequency : 0;
    int filled = total <= 0 || second >= total ? PROGRESS_BAR : (int)((int64_t)second * PROGRESS_BAR / total);
    char bar[PROGRESS_BAR + 1];
    for (int n = 0; n < PROGRESS_BAR; n++)
        bar[n] = n < filled ? '#' : '-';
    bar[PROGRESS_BAR] = '\0';
    char line[96];
    snprintf(line, sizeof line, "[%02d:%02d / %02d:%02d] [%s]", second / 60, second % 60, (int)(total / 60),
             (int)(total % 60), bar);
    kvor_progress_show(line);
}

static bool is_skippable(song_ev_type t)
{
    return t == SONG_EV_NOTE || t == SONG_EV_NOTE_OFF || t == SONG_EV_SS_PITCH_STRETCH;
}

/* Performs the events due at the current frame and advances the frame
   counter by one. Notes before skip_frames are not performed: each makes
   the counter jump to the next event's frame, so skipping costs in
   proportion to the events skipped. Returns the cursor (n_ss_ev once the
   end of the song was performed or a sample failed to load). */
static int process_this_frame_events(int cursor, int skip_frames)
{
    if (cursor == SS_CURSOR_NOT_STARTED) {
        cursor = 0;
        render.tempo = KVOR_START_TEMPO;
        render.frame = 0;
        render.next_second = 0;
    }

    /* The clock at every whole second. The frame only moves forward, so
       the next whole second is kept instead of a division in every frame.
       The line is drawn after the frame's events, so that what loading an
       instrument prints comes before it. */
    int tick = -1;
    if (settings.verbose > 0 && render.frame >= render.next_second) {
        if (render.frame > render.next_second && settings.ss_frequency > 0)
            render.next_second = (int)(((int64_t)render.frame + settings.ss_frequency - 1) / settings.ss_frequency * settings.ss_frequency > INT_MAX
                                           ? INT_MAX
                                           : ((int64_t)render.frame + settings.ss_frequency - 1) / settings.ss_frequency * settings.ss_frequency);
        if (render.frame == render.next_second && render.frame % settings.ss_frequency == 0) {
            tick = render.frame / settings.ss_frequency;
            render.next_second = render.frame > INT_MAX - settings.ss_frequency ? INT_MAX : render.frame + settings.ss_frequency;
        }
    }

    while (cursor < n_ss_ev && ss_song[cursor].frame == render.frame) {
        const song_ev *e = &ss_song[cursor];

        /* a loader may print (a bank's listing, a converter's words, a
           failure): on a line of its own, not after the progress */
        if (e->type == SONG_EV_SS_WAV || e->type == SONG_EV_SS_PAT || e->type == SONG_EV_SS_SF2)
            kvor_progress_clear();

        if (is_skippable(e->type) && render.frame < skip_frames) {
            cursor++;
            if (cursor < n_ss_ev)
                render.frame = ss_song[cursor].frame;
            continue;
        }

        int t = e->trk_id;
        ss_ins *i = (t >= 0 && (size_t)t < render.ss_song_ins.size()) ? &render.ss_song_ins[(size_t)t] : nullptr;

        if (perform_event(e, i) < 0) {
            render.ss_song_load_failed = 1;
            cursor = n_ss_ev;
        }
        else if (e->type == SONG_EV_END)
            cursor = n_ss_ev;
        else
            cursor++;
    }

    if (tick >= 0)
        show_progress(tick);

    if (render.frame < INT_MAX)
        render.frame++;
    return cursor;
}

/* How many frames, from the one just begun (from is the frame after it),
   can be mixed at once: most at a time, up to the next event and the next
   second of the clock, which the following frames must reach through
   process_this_frame_events. One at a time at the verbosity that reports
   page loads and edge reads as they come, and near the end of the frame
   counter. */
static int stretch_frames_from(int64_t from, int cursor, int most, int64_t clock)
{
    int n = most;

    if (settings.verbose > 2 || from >= INT_MAX - most)
        return 1;
    /* from is the one after the frame begun; n frames reach from + n - 2 */
    if (cursor >= 0 && cursor < n_ss_ev) {
        int64_t room = (int64_t)ss_song[cursor].frame - from + 1;
        if (room < n)
            n = (int)room;
    }
    if (settings.verbose > 0) {
        int64_t room = clock - from + 1;
        if (room < n)
            n = (int)room;
    }
    return n < 1 ? 1 : n;
}

static int stretch_frames(int cursor, int most)
{
    return stretch_frames_from(render.frame, cursor, most, render.next_second);
}

/* Events that act on their own track's instrument alone, and only on
   what it plays: a segment may run past them (the others' lanes go on
   while they are performed). */
static bool acts_on_its_track_alone(song_ev_type t)
{
    switch (t) {
    case SONG_EV_NOTE:
    case SONG_EV_NOTE_OFF:
    case SONG_EV_SS_PITCH_STRETCH:
    case SONG_EV_SS_SUSTAIN:
    case SONG_EV_SS_ATTACK:
    case SONG_EV_SS_VIBRATO:
    case SONG_EV_SS_PORTAMENTO:
    case SONG_EV_SS_CONTROL:
    case SONG_EV_EOT:
        return true;
    default:
        return false;
    }
}

/* The stretches from the frame just begun up to the next frame at which
   the clock ticks or an event is due, as the render loop will take them:
   nothing but the instruments' own frames happens in between. With past
   set, the segment runs on past the frames whose events all act on their
   own tracks alone (after the skip): gates gets the stretch at whose start
   each such event is due and its track. */
static void plan_segment(int cursor, int most, bool past, int skip_frames, std::vector<int> &stretches,
                         std::vector<ss_gate> &gates)
{
    int64_t from = render.frame;
    int64_t clock = settings.verbose > 0 ? (int64_t)render.next_second : INT64_MAX;
    int c = cursor;

    stretches.clear();
    gates.clear();
    for (;;) {
        int n = stretch_frames_from(from, c, most, render.next_second);
        stretches.push_back(n);
        from += n;
        /* the next stretch begins at from - 1 */
        int64_t begun = from - 1;
        if (begun >= clock || settings.verbose > 2 || (int)stretches.size() >= SS_SEGMENT_STRETCHES || from >= INT_MAX - most)
            break;
        if (c < 0 || c >= n_ss_ev || ss_song[c].frame != begun)
            continue;
        if (!past || begun < skip_frames)
            break;
        int e = c;
        bool alone = true;
        for (; e < n_ss_ev && ss_song[e].frame == begun && alone; e++) {
            int t = ss_song[e].trk_id;
            alone = acts_on_its_track_alone(ss_song[e].type) && t >= 0 && (size_t)t < render.ss_song_ins.size();
        }
        if (!alone)
            break;
        for (int k = c; k < e; k++)
            gates.push_back(ss_gate{(int)stretches.size(), ss_song[k].trk_id});
        c = e;
    }
}

/* ------------------------------------------------------------------ */
/* Stems                                                               */

/* A stem's name: the track's number and what it first loads (the
   SoundFont instrument, or the file's name without its directory and
   extension), in letters, digits, '-', '_' and '.' alone. */
static std::string stem_name(int track)
{
    std::string what;
    for (int k = 0; k < n_ss_ev && what.empty(); k++) {
        const song_ev *e = &ss_song[k];
        if (e->trk_id != track || !is_load(e->type))
            continue;
        if (e->type == SONG_EV_SS_SF2 && is_preset(e))
            what = "bank" + std::to_string(e->min) + "-program" + std::to_string(e->max);
        else if (e->type == SONG_EV_SS_SF2 && e->str2 != nullptr && e->str2[0] != '\0')
            what = e->str2;
        else if (e->name != nullptr) {
            std::string f = e->name;
            size_t slash = f.find_last_of('/');
            f = slash == std::string::npos ? f : f.substr(slash + 1);
            size_t dot = f.find_last_of('.');
            what = dot == std::string::npos || dot == 0 ? f : f.substr(0, dot);
        }
    }
    std::string clean;
    for (char c : what) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        clean += kept ? c : '_';
    }
    while (!clean.empty() && clean[0] == '.')
        clean.erase(0, 1);
    char number[16];
    snprintf(number, sizeof number, "%02d", track);
    return clean.empty() ? std::string(number) + "-track" : std::string(number) + "-" + clean.substr(0, 64);
}

/* Whether the output file is FLAC, whose stems are FLAC too. */
static bool output_is_flac(const char *devfile)
{
    const char *dot = devfile != nullptr ? strrchr(devfile, '.') : nullptr;
    return dot != nullptr && strcasecmp(dot, ".flac") == 0;
}

/* The stems of the render: the frames of each track heard, the mix's
   being the output's own. */
struct stem_frames {
    std::vector<std::vector<sample_t>> frames; /* by track; empty for one not heard */
    std::vector<sample_t *> at;                /* null for a track without a stem */
    std::vector<const sample_t *> written;     /* the stems as written, the mix last */
    bool effects = false;                      /* the reverb and chorus have a stem of their own */
    std::vector<sample_t> wet;                 /* its frames: the mix after the units less before */
};

/* A stem that would be written over the output or a sample of the song:
   its message, and true. */
static bool stem_clashes(const std::string &path, const char *devfile)
{
    if (devfile != nullptr && guard_same_file(path.c_str(), devfile)) {
        fprintf(stderr, "kvor: the stem '%s' is the same file as the output '%s'\n", path.c_str(), devfile);
        return true;
    }
    for (int k = 0; k < n_ss_ev; k++) {
        const song_ev *e = &ss_song[k];
        const char *located = is_load(e->type) && e->name != nullptr && e->name[0] != '|' ? libpath_locate(e->name) : nullptr;
        if (located != nullptr && guard_same_file(path.c_str(), located)) {
            fprintf(stderr, "kvor: the stem '%s' is the same file as the sample '%s'\n", path.c_str(), located);
            return true;
        }
    }
    return false;
}

/* Opens the stems of the tracks heard and of the mix. 0, KVOR_EXIT_USAGE
   for a stem that would be written over an input or the output, or
   KVOR_EXIT_WRITE, after the message. */
static int open_stems(stem_frames *st, const char *devfile, bool effects)
{
    std::vector<std::string> names;
    st->effects = effects;
    size_t n = (size_t)(n_song_tracks > 0 ? n_song_tracks : 0);
    st->frames.assign(n, std::vector<sample_t>());
    st->at.assign(n, nullptr);
    for (size_t t = 0; t < n; t++)
        if (track_heard((int)t))
            names.push_back(stem_name((int)t));
    /* the song's reverb and chorus return, shared by the tracks, is a stem
       beside theirs, so that the stems still sum to the mix */
    if (effects)
        names.push_back("effects");
    names.push_back("mix");
    bool flac = output_is_flac(devfile);
    std::vector<const char *> ptrs;
    for (const std::string &m : names) {
        if (stem_clashes(std::string(settings.stems_dir) + "/" + m + (flac ? ".flac" : ".wav"), devfile))
            return KVOR_EXIT_USAGE;
        ptrs.push_back(m.c_str());
    }
    if (ss_stems_open(settings.stems_dir, (int)ptrs.size(), ptrs.data(), settings.ss_frequency,
                      settings.ss_nchannels < KVOR_MAX_CHANNELS ? settings.ss_nchannels : KVOR_MAX_CHANNELS,
                      flac) != 0)
        return KVOR_EXIT_WRITE;
    return 0;
}

/* Clears each stem's frames for a stretch of n frames at stride. */
static void clear_stems(stem_frames *st, int n, int stride)
{
    for (size_t t = 0; t < st->frames.size(); t++) {
        if (!track_heard((int)t))
            continue;
        std::vector<sample_t> &f = st->frames[t];
        if (f.size() < (size_t)n * (size_t)stride)
            f.resize((size_t)n * (size_t)stride);
        std::fill(f.begin(), f.begin() + (ptrdiff_t)n * stride, 0.0);
        st->at[t] = f.data();
    }
}

/* n frames from frame first of the stretch to the stems' files. */
static void write_stems(stem_frames *st, const sample_t *mix, int stride, int first, int n)
{
    st->written.clear();
    for (size_t t = 0; t < st->frames.size(); t++)
        if (st->at[t] != nullptr)
            st->written.push_back(st->at[t] + (ptrdiff_t)first * stride);
    if (st->effects)
        st->written.push_back(st->wet.data() + (ptrdiff_t)first * stride);
    st->written.push_back(mix + (ptrdiff_t)first * stride);
    ss_stems_write(st->written.data(), stride, n, settings.ss_master_volume);
}

/* ------------------------------------------------------------------ */
/* Render                                                              */

/* Converts the song and, unless tracing, renders it frame by frame to the
   output driver until every track has ended and fallen silent. Returns 0,
   KVOR_EXIT_DRIVER when no driver opens, KVOR_EXIT_LOAD when a sample
   failed to load, KVOR_EXIT_WRITE when the output could not be written,
   KVOR_EXIT_COMPILE for a song with too many tracks, or
   SS_RENDER_INTERRUPTED; the output is closed complete in every case. */
/* Whether a track of the frame-timed list ever sends to the reverb or the
   chorus: a send controller moved above 0. */
static bool song_sends(const song_ev *ev, int n)
{
    for (int k = 0; k < n; k++)
        if (ev[k].type == SONG_EV_SS_CONTROL &&
            (ev[k].value == SONG_CTL_REVERB_SEND || ev[k].value == SONG_CTL_CHORUS_SEND) && ev[k].amount > 0.0)
            return true;
    return false;
}

int ss_song_render(int skip_secs, const char *driver, const char *devfile)
{
    int n_channels;

    ss_song_convert_events(&n_channels);
    if (render.ss_song_refused)
        return KVOR_EXIT_COMPILE;

    if (settings.verbose > 1)
        fprintf(stderr, "Tracks: %d Channels: %d Events: %d\n", n_song_tracks, n_channels, n_ss_ev);
    ss_gen_count_frames(settings.verbose > 1 ? 1 : 0);

    if (settings.trace) {
        printf("** SOFTWARE SYNTHESIZER EVENT DUMP **\n\n");
        dump_song_events(ss_song, n_ss_ev);
        return KVOR_EXIT_OK;
    }

    if (settings.ss_nchannels == -1)
        settings.ss_nchannels = n_channels > 0 ? n_channels : 2;

    int64_t from = 0, to = INT64_MAX;
    int refused = passage_frames(&from, &to);
    if (refused != 0)
        return refused;
    render.from_frame = from;

    free_song_instruments();
    int loaded = load_song_samples();
    if (loaded != 0) {
        free_song_instruments();
        return loaded;
    }

    /* The stems are mixed on the main thread, each track into frames of
       its own: the same bits as the lanes of the helpers give. They are
       opened first, so that one that cannot be leaves no output behind. */
    bool with_stems = settings.stems_dir != nullptr;
    /* the reverb and chorus play for a song in which a track sends */
    bool with_fx = song_sends(ss_song, n_ss_ev) && !settings.ss_dry;
    stem_frames stems;
    int stems_refused = with_stems ? open_stems(&stems, devfile, with_fx) : 0;
    if (stems_refused != 0) {
        ss_stems_close(false);
        free_song_instruments();
        return stems_refused;
    }

    if (ss_output_open(driver, devfile, settings.ss_frequency, settings.ss_nchannels) < 0) {
        fprintf(stderr, "Error: can't init driver\n");
        ss_output_print_open_failure();
        if (with_stems)
            ss_stems_close(false);
        free_song_instruments();
        return KVOR_EXIT_DRIVER;
    }

    ss_gen_init();
    if (with_fx)
        ss_fx_start(settings.ss_frequency);
    else
        ss_fx_reset();
    render.ss_song_ins.assign((size_t)(n_song_tracks > 0 ? n_song_tracks : 0), ss_ins());
    for (ss_ins &i : render.ss_song_ins)
        ss_ins_init(&i);

    ss_workers_start(with_stems ? 1 : (int)render.ss_song_ins.size());

    int64_t skip = (int64_t)skip_secs * settings.ss_frequency;
    int skip_frames = skip > INT_MAX ? INT_MAX : (skip < 0 ? 0 : (int)skip);
    int cursor = SS_CURSOR_NOT_STARTED;
    int status = KVOR_EXIT_OK;
    /* the frames mixed at once, up to KVOR_MAX_CHANNELS samples each */
    std::vector<sample_t> output_frames;
    sample_t *output = nullptr;
    std::vector<int> segment_frames;
    std::vector<ss_gate> segment_gates;
    bool more = true;

    render.ss_song_load_failed = 0;
    ss_page_lost = 0;
    render.progress_on = settings.verbose > 0 && isatty(STDERR_FILENO);
    transconv_interrupted = 0;
    /* a skip beyond the written end leaves nothing of it to wait for */
    int64_t end_at = render.written_end > skip_frames ? render.written_end : 0;

    /* The frame's events, then the stretch of frames up to the next event
       (or the next second of the clock) mixed at once: every instrument
       adds its voices, channel volumes and effect chains into the cleared
       frames, which the output stage scales, clips and writes one by one.
       Nothing changes an instrument between two events, so this is the
       same as one frame at a time through every instrument, to the bit.
       The end of the song does not stop the loop: it runs until every
       track's end has been performed, its last voice has faded and its
       effect chains have rung out (the frame in which no instrument is
       active is the last one written), and at least to the written end of
       the song, so a release, an echo's tail or a long note after the end
       still sounds and a last note whose sample ends early keeps its
       length. A failed
       sample load, an interrupt or a failed write stops it between two
       frames, and the output is then closed complete. */
    do {
        cursor = process_this_frame_events(cursor, skip_frames);
        ss_workers_events_done();
        if (render.ss_song_load_failed) {
            /* a converter killed by a signal asked for the interrupt */
            status = ss_output_interrupted || transconv_interrupted ? (int)SS_RENDER_INTERRUPTED
                                                                    : (int)KVOR_EXIT_LOAD;
            break;
        }

        /* The frames lie as close as the channels that the output and
           the instruments use allow: 2 of 16 in the usual song, which
           keeps them in the nearest cache while the voices stream their
           waves through it. */
        int most = ss_workers_stretch_limit(render.ss_song_ins.data(), (int)render.ss_song_ins.size());
        int n = ss_workers_in_segment() ? ss_workers_next_frames() : stretch_frames(cursor, most);
        int stride = settings.ss_nchannels < 2 ? 2 : (settings.ss_nchannels > KVOR_MAX_CHANNELS ? KVOR_MAX_CHANNELS : settings.ss_nchannels);
        for (const ss_ins &i : render.ss_song_ins)
            if (i.n_channels > stride)
                stride = i.n_channels > KVOR_MAX_CHANNELS ? KVOR_MAX_CHANNELS : i.n_channels;
        /* the sends to the reverb and chorus in two columns after all
           the channels */
        if (ss_fx_on())
            stride = ss_fx_send_at + 2;
        if (output_frames.size() < (size_t)n * (size_t)stride) {
            output_frames.resize((size_t)n * (size_t)stride);
            output = output_frames.data();
        }
        for (int f = 0; f < n * stride; f++)
            output[f] = 0.0;

        /* An open segment is taken to its end whatever its stretches'
           lengths: its lanes are being mixed ahead meanwhile. */
        int active;
        if (with_stems) {
            clear_stems(&stems, n, stride);
            active = ss_workers_mix_stems(render.ss_song_ins.data(), (int)render.ss_song_ins.size(),
                                          settings.ss_interpolation, output, stems.at.data(), stride, n);
        }
        else if (ss_workers_in_segment() || most > SS_BLOCK_FRAMES) {
            if (!ss_workers_in_segment()) {
                bool past = ss_workers_past_events(render.ss_song_ins.data(), (int)render.ss_song_ins.size()) != 0;
                plan_segment(cursor, most, past, skip_frames, segment_frames, segment_gates);
                ss_workers_begin(render.ss_song_ins.data(), (int)render.ss_song_ins.size(), settings.ss_interpolation, stride,
                                 segment_frames.data(), (int)segment_frames.size(), segment_gates.data(),
                                 (int)segment_gates.size());
            }
            active = ss_workers_next(render.ss_song_ins.data(), (int)render.ss_song_ins.size(), output);
        }
        else
            active = ss_workers_mix(render.ss_song_ins.data(), (int)render.ss_song_ins.size(), settings.ss_interpolation, output, stride, n);
        /* the reverb and chorus on what the tracks sent, after the dry
           mix; while they ring the song goes on */
        if (ss_fx_on()) {
            if (with_stems)
                stems.wet.assign(output, output + (ptrdiff_t)n * stride);
            int ringing = ss_fx_process(output, stride, settings.ss_nchannels, n, settings.ss_master_volume);
            if (ringing > active)
                active = ringing;
            if (with_stems)
                for (size_t i = 0; i < stems.wet.size(); i++)
                    stems.wet[i] = output[i] - stems.wet[i];
        }
        /* The last frame written is the first in which nothing sounds,
           at the written end of the song or after it. */
        if (active < n) {
            int64_t begun = (int64_t)render.frame - 1;
            int64_t last = begun + active < end_at ? end_at : begun + active;
            if (last < begun + n) {
                n = (int)(last - begun) + 1;
                more = false;
            }
        }

        /* a paged sample whose file has gone cannot be played on */
        if (ss_page_lost) {
            status = KVOR_EXIT_LOAD;
            break;
        }

        /* the frames of the passage alone: those before it are performed
           silently, and the render ends at its end */
        int64_t begun = (int64_t)render.frame - 1;
        int64_t first = begun < from ? from : begun;
        int64_t last = begun + n < to ? begun + n : to;
        if (last > first) {
            ss_output_write_frames(output + (first - begun) * stride, stride, (int)(last - first));
            if (with_stems)
                write_stems(&stems, output, stride, (int)(first - begun), (int)(last - first));
        }
        if (begun + n >= to)
            more = false;
        if (ss_output_interrupted) {
            status = SS_RENDER_INTERRUPTED;
            break;
        }
        if (ss_output_write_error) {
            status = KVOR_EXIT_WRITE;
            break;
        }

        /* the frames after the first were frames without events */
        render.frame += n - 1;
    } while (more);

    ss_workers_stop();
    ss_fx_reset();
    kvor_progress_clear();
    render.progress_on = false;
    if (settings.verbose > 1) {
        fprintf(stderr, "Voice-frames: %lld\n", ss_gen_frames_counted());
        fprintf(stderr, "Voice-frames in lanes: %lld\n", ss_gen_lane_frames_counted());
        fprintf(stderr, "Frames of the lanes' vectors: %lld\n", ss_gen_vector_frames_counted());
    }

    ss_output_close();
    if (with_stems && ss_stems_close(true) != 0 && status == KVOR_EXIT_OK)
        status = KVOR_EXIT_WRITE;
    /* an interrupted render whose output could not be finished failed */
    if ((status == KVOR_EXIT_OK || status == SS_RENDER_INTERRUPTED) && ss_output_write_error)
        status = KVOR_EXIT_WRITE;

    free_song_instruments();

    return status;
}

/* Back to the start-of-program state: no converted song, no instruments. */
void ss_song_reset(void)
{
    ss_workers_stop();
    if (ss_stems_active())
        ss_stems_close(false);
    ss_fx_reset();
    free_converted_song();
    free_song_instruments();
    render = song_render();
}
