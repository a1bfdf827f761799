/*
 * Kvorane - the render's helper threads: each instrument of a stretch of
 * frames is mixed into frames of its own on whichever thread is free, and
 * the main thread adds them to the output in track order.
 */
#include <pthread.h>
#include <sched.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/base.h"
#include "engine/kernel.h"
#include "engine/engine.h"

/* The instruments of a stretch of frames do not touch each other, so every
   output sample is the same sum, taken in the same order, as when one
   thread mixes the instruments one after the other into the output: the
   render is the same to the bit however many threads play it. Between two
   events nothing but the instruments themselves changes them, so an
   instrument may be mixed a few stretches ahead of the output: the threads
   then even out what one instrument asks more than another over several
   stretches. */

/* The most stretches an instrument is mixed ahead of the output, and the
   memory their frames may take in all (the ahead stretches of every
   instrument). */
static constexpr int MOST_AHEAD = 16;
static constexpr size_t AHEAD_BYTES = (size_t)256 << 10;

/* One instrument's part of the segment: the frames of its stretches
   mixed ahead, one slot per stretch to come, and what each stretch leaves
   for the main thread: its active frames, and the voices it ended block
   by block (a null after each block). Its word holds the segment (the
   high half), the next stretch to mix and a bit while a thread mixes it.
   An instrument adds each of its samples to the output once (a lone
   voice plays either through a shared filter or straight into the
   frames, never both), so its frames added to the output give the same
   sum as the instrument mixed straight into it. */
struct ss_ins_lane {
    ss_ins *ins = nullptr; /* null when the instrument has no jobs in this segment */
    std::vector<sample_t> own;
    int active[MOST_AHEAD] = {};
    std::vector<ss_gen *> freed[MOST_AHEAD];
    size_t released[MOST_AHEAD] = {}; /* memory its chains gave back */
    /* The word and the gate (below) lie on a cache line of their own: the
       threads that look for work read them while the helper mixing the
       lane writes the fields above. */
    alignas(64) std::atomic<uint64_t> word{0};
    std::atomic<int> gate{INT32_MAX};
    /* The stretches at whose start its track has events, and the first
       of them not yet performed (its stretch is the gate): the lane mixes
       no stretch from there on until the main thread has performed them. */
    alignas(64) std::vector<int> gates;
    size_t next_gate = 0;
};

static inline uint64_t lane_word(uint32_t seg, int next, bool busy)
{
    return ((uint64_t)seg << 32) | ((uint64_t)(uint32_t)next << 1) | (busy ? 1u : 0u);
}

static inline uint32_t word_segment(uint64_t w)
{
    return (uint32_t)(w >> 32);
}

static inline int word_next(uint64_t w)
{
    return (int)((uint32_t)w >> 1);
}

/* How long a thread with nothing to do watches for work before it sleeps
   on a futex: a bounded spin on one word that changes whenever work is
   published (never a walk over the lanes). A helper watches for about
   20 us at most, the time the main thread takes to add a stretch of
   every lane to the output and open the next: the watch saves it a sleep
   and a wake-up (each some microseconds of the kernel's time, and more
   on a virtual machine) when work comes within it, and its watch is
   halved each time it did not pay and doubled each time it did. The main
   thread, on whose path every stretch lies, watches the word of the lane
   it waits for ten times as long before it sleeps until a helper has
   finished a stretch. Measured on the bench songs, see docs/design.md. */
static constexpr int WATCH_NS = 20000;
static constexpr int MAIN_WATCH_NS = 200000;
static constexpr int SPINS_LEAST = 16;
static int helper_spins_most = 1024; /* pauses in WATCH_NS, measured once */
static int main_spins = 8192;        /* pauses in MAIN_WATCH_NS */
/* The window moves this many stretches before the sleeping helpers are
   woken again: a quarter of the stretches a lane may run ahead. */
static constexpr int WAKE_DIV = 4;
/* The sleepers a wake wakes: each woken helper that finds work wakes as
   many again, so that all are up in a few steps while the main thread
   makes one call. */
static constexpr int WAKE_FAN = 2;

static pthread_t helpers[KVOR_MAX_THREADS];
static int n_helpers = 0;
static std::atomic<uint32_t> epoch{0};
static std::atomic<int> sleepers{0};
static std::atomic<bool> quitting{false};
/* Each helper's state, the helpers that have left their loop or stopped
   for good, and the status with which one asked the process to end (-1:
   none). */
enum helper_step {
    HELPER_MIXING = 0,  /* in its loop */
    HELPER_LEFT = 1,    /* left its loop: to be joined */
    HELPER_STOPPED = 2, /* stopped for good on the way to an exit */
};
static std::atomic<int> helper_state[KVOR_MAX_THREADS];
static std::atomic<int> helpers_out{0};
static std::atomic<int> exit_asked{-1};
/* Stretches the helpers have finished while the main thread slept (the
   word it sleeps on while it waits for a lane), and whether it sleeps. */
static std::atomic<uint32_t> finished{0};
static std::atomic<int> main_sleeps{0};
static thread_local int on_helper = 0; /* the helper's number + 1 on a helper */

/* The segment in progress: its number and how far its stretches may be
   mixed (the high and low halves of the window), its stretches' frames,
   the lanes, one per instrument, and the order in which threads look at
   them (the busiest first). */
static std::atomic<uint64_t> window{0};
static uint32_t segment = 0;
static bool in_segment = false;
static std::vector<int> parts;
static int merged = 0;
static int ahead = 1;
static std::vector<ss_ins_lane> lanes;
static std::vector<std::atomic<int>> lane_order;
static std::atomic<int> n_lane_order{0};
static int seg_interp = 0;
static int seg_stride = 0;
static int seg_chunk = SS_CHUNK_FRAMES; /* the most frames of its stretches */

/* Sleeps while the word holds seen, and wakes the threads that sleep on
   it: a futex straight away (the library's wait spins and yields first,
   on top of the watch the callers have already made). */
static void word_sleep(std::atomic<uint32_t> *word, uint32_t seen)
{
#if defined(__linux__)
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is one 32-bit word");
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
    word->wait(seen, std::memory_order_seq_cst);
#endif
}

static void word_wake(std::atomic<uint32_t> *word, int all)
{
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, all ? INT_MAX : WAKE_FAN, nullptr, nullptr, 0);
#else
    if (all)
        word->notify_all();
    else
        word->notify_one();
#endif
}

static inline void cpu_pause(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* The pauses of the watches, from the time of a few pauses on this
   processor (a pause takes from a few to over a hundred cycles, from one
   processor to the next). */
static void calibrate_watch(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    constexpr int TRY = 512;
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < TRY; k++)
        cpu_pause();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    double per = ns / TRY > 0.5 ? ns / TRY : 0.5;
    helper_spins_most = std::clamp((int)(WATCH_NS / per), SPINS_LEAST, 1 << 16);
    main_spins = std::clamp((int)(MAIN_WATCH_NS / per), SPINS_LEAST, 1 << 20);
}

/* n frames of the instrument into out, block by block as the render on
   one thread takes them (a null after each block's ended voices in marks,
   when given); its active frames are those up to the first block in which
   it was active for fewer (after which it is done). */
static int ins_blocks(ss_ins *i, int interp, sample_t *out, int stride, int n, std::vector<ss_gen *> *marks)
{
    int active = -1;
    for (int f = 0; f < n; f += SS_BLOCK_FRAMES) {
        int m = n - f < SS_BLOCK_FRAMES ? n - f : SS_BLOCK_FRAMES;
        int a = ss_ins_block(i, interp, out + (ptrdiff_t)f * stride, stride, m);
        if (a < m && active < 0)
            active = f + a;
        if (marks != nullptr)
            marks->push_back(nullptr);
    }
    return active < 0 ? n : active;
}

/* Stretch j of the lane's instrument into its slot, the voices it ends
   and the memory its chains give back kept for the main thread. */
static void run_stretch(ss_ins_lane *l, int j)
{
    int slot = j % ahead;
    int n = parts[(size_t)j];
    size_t per_slot = (size_t)seg_chunk * (size_t)seg_stride;
    sample_t *own = l->own.data() + (size_t)slot * per_slot;
    std::fill(own, own + (size_t)n * (size_t)seg_stride, 0.0);
    std::vector<ss_gen *> *freed = &l->freed[slot];
    freed->clear();
    l->released[slot] = 0;
    ss_gen_deferred_frees = freed;
    kvor_mem_release_to = &l->released[slot];
    l->active[slot] = ins_blocks(l->ins, seg_interp, own, seg_stride, n, freed);
    kvor_mem_release_to = nullptr;
    ss_gen_deferred_frees = nullptr;
}

/* Each lane has a home among the helpers (its track's number modulo the
   helpers): a helper mixes the lanes of its home first and only then
   takes another's, so that a lane stays on one thread, its voices,
   envelopes and filters in that processor's caches. Lanes that moved
   from thread to thread took several times as long in the voices' state
   (misses on every voice's record) as on one thread. */
static int homes = 1; /* set before the helpers start */

/* A helper has finished a stretch (or asks for an exit): the main thread
   wakes if it sleeps. The helper has stored the lane's word (or the exit)
   before it looks for the sleeper, and the main thread counts itself
   asleep before it looks at the lane's word (and the exit) a last time,
   so either the helper sees it asleep or it sees the stretch finished.
   While the main thread is awake nothing is counted: the count, written
   by every helper at every stretch, was one more line passed from
   processor to processor. */
static void tell_main(void)
{
    if (main_sleeps.load(std::memory_order_seq_cst) != 0) {
        finished.fetch_add(1, std::memory_order_seq_cst);
        word_wake(&finished, 0);
    }
}

/* The next stretch of the lane when it may be mixed now, else -1. */
static int lane_ready(const ss_ins_lane *l, uint64_t lw, uint32_t seg, int limit)
{
    if (word_segment(lw) != seg || (lw & 1) != 0 || word_next(lw) >= limit ||
        word_next(lw) >= l->gate.load(std::memory_order_seq_cst))
        return -1;
    return word_next(lw);
}

/* Takes stretch j of the lane (its word was lw) and mixes it. True when
   no other thread took it first. */
static bool take_stretch(ss_ins_lane *l, uint64_t lw, uint32_t seg, int j)
{
    if (!l->word.compare_exchange_strong(lw, lw | 1, std::memory_order_acq_rel, std::memory_order_relaxed))
        return false;
    run_stretch(l, j);
    l->word.store(lane_word(seg, j + 1, false), std::memory_order_seq_cst);
    if (on_helper > 0)
        tell_main();
    return true;
}

/* Looks for a lane whose next stretch may be mixed, takes it and mixes
   it: the lane wanted first (-1: none); then, on a helper, the one of its
   own lanes that the output needs first (the least far ahead); then the
   one of any lane. True when there was one. */
static bool take_job(int wanted)
{
    uint64_t w = window.load(std::memory_order_seq_cst);
    uint32_t seg = word_segment(w);
    int limit = (int)(uint32_t)w;
    if (wanted >= 0 && (size_t)wanted < lanes.size()) {
        ss_ins_lane *l = &lanes[(size_t)wanted];
        uint64_t lw = l->word.load(std::memory_order_seq_cst);
        int j = lane_ready(l, lw, seg, limit);
        if (j >= 0 && take_stretch(l, lw, seg, j))
            return true;
    }
    int count = n_lane_order.load(std::memory_order_seq_cst);
    for (int pass = on_helper > 0 && homes > 1 ? 0 : 1; pass < 2; pass++) {
        for (;;) {
            ss_ins_lane *best = nullptr;
            uint64_t best_word = 0;
            int best_j = INT_MAX;
            for (int look = 0; look < count; look++) {
                int li = lane_order[(size_t)look].load(std::memory_order_relaxed);
                if (li < 0 || (size_t)li >= lanes.size() || (pass == 0 && li % homes != on_helper - 1))
                    continue;
                ss_ins_lane *l = &lanes[(size_t)li];
                uint64_t lw = l->word.load(std::memory_order_seq_cst);
                int j = lane_ready(l, lw, seg, limit);
                if (j >= 0 && j < best_j) {
                    best = l;
                    best_word = lw;
                    best_j = j;
                }
            }
            if (best == nullptr)
                break;
            if (take_stretch(best, best_word, seg, best_j))
                return true;
        }
    }
    return false;
}

static void *helper_main(void *arg)
{
    on_helper = (int)(intptr_t)arg;
    /* the watch is halved each time it did not pay (the helper slept
       after all, or found the work taken) and doubled each time it did */
    int budget = helper_spins_most;
    bool watched = false;
    bool woke = false;
    for (;;) {
        /* the epoch read before the look: work published after the look
           has changed it, so the watch or the futex sees it */
        uint32_t e = epoch.load(std::memory_order_seq_cst);
        if (quitting.load(std::memory_order_seq_cst)) {
            helper_state[on_helper - 1].store(HELPER_LEFT, std::memory_order_seq_cst);
            helpers_out.fetch_add(1, std::memory_order_seq_cst);
            return nullptr;
        }
        bool took = take_job(-1);
        /* a woken helper that found work wakes the next sleeper: the
           main thread wakes one at most, the wakes' cost off its path */
        if (took && woke) {
            woke = false;
            if (sleepers.load(std::memory_order_seq_cst) > 0)
                word_wake(&epoch, 0);
        }
        if (watched) {
            budget = took ? std::min(budget * 2, helper_spins_most) : std::max(budget / 2, SPINS_LEAST);
            watched = false;
        }
        if (took)
            continue;
        int s = 0;
        while (s < budget && epoch.load(std::memory_order_relaxed) == e) {
            cpu_pause();
            s++;
        }
        if (s < budget) {
            watched = true;
            continue;
        }
        budget = std::max(budget / 2, SPINS_LEAST);
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        word_sleep(&epoch, e);
        sleepers.fetch_sub(1, std::memory_order_seq_cst);
        woke = true;
    }
}

static void wake_helpers(int all = 0)
{
    epoch.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0)
        word_wake(&epoch, all);
}

/* The stretch merged when the sleeping helpers were last woken, and how
   many stretches the window moves before they are woken again. */
static int woken_at = 0;
static int wake_step = 1;

/* Asks every helper to leave and waits until none touches the lanes any
   more: each has left its loop, or stopped for good in before_exit. */
static void helpers_leave(void)
{
    quitting.store(true, std::memory_order_seq_cst);
    wake_helpers(1);
    while (helpers_out.load(std::memory_order_seq_cst) < n_helpers)
        sched_yield();
}

/* The exit a helper asked for, made by the main thread. */
static void obey_exit(void)
{
    int status = exit_asked.load(std::memory_order_seq_cst);
    if (status >= 0)
        kvor_exit(status);
}

/* Before the process ends on a failed allocation or a passed bound. On a
   helper: the main thread, which may be waiting for this helper's
   stretch, is asked to end the process, and this helper stops for good,
   touching nothing more. On the main thread: the helpers stop (they are
   joined, but one stopped for good is let be), so that none mixes while
   the exit handlers close the output and the lanes are destroyed. */
static void before_exit(int status)
{
    if (on_helper > 0) {
        int none = -1;
        exit_asked.compare_exchange_strong(none, status, std::memory_order_seq_cst);
        helper_state[on_helper - 1].store(HELPER_STOPPED, std::memory_order_seq_cst);
        helpers_out.fetch_add(1, std::memory_order_seq_cst);
        tell_main();
        for (;;)
            pause();
    }
    if (n_helpers == 0)
        return;
    helpers_leave();
    for (int k = 0; k < n_helpers; k++) {
        if (helper_state[k].load(std::memory_order_seq_cst) == HELPER_LEFT)
            pthread_join(helpers[k], nullptr);
        else
            pthread_detach(helpers[k]);
    }
    n_helpers = 0;
}

/* The threads a render uses: the setting, or the machine's processors
   (KVOR_AUTO_THREADS at most). */
static int threads_wanted(void)
{
    int n = settings.ss_threads;
    if (n <= 0) {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        n = cpus < 1 ? 1 : (cpus > KVOR_AUTO_THREADS ? KVOR_AUTO_THREADS : (int)cpus);
    }
    return n > KVOR_MAX_THREADS ? KVOR_MAX_THREADS : n;
}

/* The instruments a helper is started for: a helper with fewer lanes
   than two spends more of its time waiting for the window to move than
   mixing (the 8-track bench song took its least wall time on 5 threads,
   and a third more processor time on 8). */
static constexpr int LANES_PER_HELPER = 2;

int ss_workers_threads_for(int n_ins)
{
    int want = threads_wanted();
    int most = n_ins < 1 ? 1 : 1 + (n_ins + LANES_PER_HELPER - 1) / LANES_PER_HELPER;
    return want < most ? want : most;
}

int ss_workers_threads(void)
{
    return n_helpers + 1;
}

void ss_workers_start(int n_ins)
{
    ss_workers_stop();
    int want = ss_workers_threads_for(n_ins);
    if (want < 2 || n_ins < 1)
        return;

    lanes = std::vector<ss_ins_lane>((size_t)n_ins);
    lane_order = std::vector<std::atomic<int>>((size_t)n_ins);
    n_lane_order.store(0);
    window.store(0);
    segment = 0;
    in_segment = false;
    quitting.store(false);
    helpers_out.store(0);
    main_sleeps.store(0);
    kvor_set_exit_hook(before_exit);
    calibrate_watch();

    /* signals go to the main thread, which the interrupt handlers and the
       converters' reaping expect; a helper's own faults stay its own */
    sigset_t all, before;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
        sigdelset(&all, fault);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    homes = want - 1;
    for (int k = 0; k < want - 1; k++) {
        helper_state[k].store(HELPER_MIXING);
        if (pthread_create(&helpers[n_helpers], nullptr, helper_main, (void *)(intptr_t)(k + 1)) != 0)
            break;
        n_helpers++;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void ss_workers_stop(void)
{
    if (n_helpers > 0) {
        helpers_leave();
        obey_exit();
        for (int k = 0; k < n_helpers; k++)
            pthread_join(helpers[k], nullptr);
        n_helpers = 0;
    }
    /* a render stopped inside a segment: what the stretches mixed ahead
       gave back still goes back to the account */
    for (ss_ins_lane &l : lanes) {
        if (!in_segment || l.ins == nullptr)
            continue;
        uint64_t w = l.word.load(std::memory_order_acquire);
        for (int j = merged; word_segment(w) == segment && j < word_next(w); j++)
            kvor_mem_release(l.released[j % ahead]);
    }
    lanes.clear();
    lanes.shrink_to_fit();
    lane_order.clear();
    lane_order.shrink_to_fit();
    n_lane_order.store(0);
    parts.clear();
    in_segment = false;
    quitting.store(false);
}

int ss_workers_in_segment(void)
{
    return in_segment ? 1 : 0;
}

/* An instrument worth a lane: one that plays voices or runs effect
   chains, all of whose voices read waves held whole (a paged wave's loads
   keep the order of the reads, one thread after the other). */
static bool worth_a_lane(const ss_ins *i)
{
    bool busy = i->gens != nullptr;
    for (int c = 0; c < i->n_channels && !busy; c++)
        busy = i->effs[c] != nullptr;
    if (!busy)
        return false;
    for (const ss_gen *g = i->gens; g != nullptr; g = g->next)
        if (!ss_wave_whole(g->w))
            return false;
    return true;
}

/* An instrument every voice of which, sounding or to come, reads a wave
   held whole: its notes may start while other instruments are mixed. */
static bool whole_throughout(const ss_ins *i)
{
    for (int k = 0; k < i->n_layers; k++)
        if (!ss_wave_whole(i->layers[k]))
            return false;
    for (const ss_gen *g = i->gens; g != nullptr; g = g->next)
        if (!ss_wave_whole(g->w))
            return false;
    return true;
}

int ss_workers_past_events(const ss_ins *ins, int n_ins)
{
    if (n_helpers == 0 || settings.verbose > 2 || n_ins > (int)lanes.size())
        return 0;
    for (int k = 0; k < n_ins; k++)
        if (!whole_throughout(&ins[k]))
            return 0;
    return 1;
}

/* An instrument with nothing to play: mixed on the main thread. */
static bool idle(const ss_ins *i)
{
    if (i->gens != nullptr)
        return false;
    for (int c = 0; c < i->n_channels; c++)
        if (i->effs[c] != nullptr)
            return false;
    return true;
}

static int voices_of(const ss_ins *i)
{
    int v = 0;
    for (const ss_gen *g = i->gens; g != nullptr; g = g->next)
        v++;
    return v;
}

/* Lanes beyond which the stretches are halved: so many keep every thread
   busy with shorter stretches, and their frames take half the memory. */
static constexpr int MANY_LANES = 16;

int ss_workers_stretch_limit(const ss_ins *ins, int n_ins)
{
    if (in_segment)
        return seg_chunk;
    if (n_helpers == 0 || settings.verbose > 2 || n_ins > (int)lanes.size())
        return SS_BLOCK_FRAMES;
    int count = 0;
    for (int k = 0; k < n_ins; k++) {
        if (idle(&ins[k]))
            continue;
        if (!worth_a_lane(&ins[k]))
            return SS_BLOCK_FRAMES;
        count++;
    }
    return count > MANY_LANES ? SS_CHUNK_FRAMES / 2 : SS_CHUNK_FRAMES;
}

/* Block by block, each block through every instrument in turn, straight
   into out: the order of one thread, paged reads included. */
int ss_workers_mix(ss_ins *ins, int n_ins, int interp, sample_t *out, int stride, int n)
{
    int active = -1;
    for (int f = 0; f < n; f += SS_BLOCK_FRAMES) {
        int m = n - f < SS_BLOCK_FRAMES ? n - f : SS_BLOCK_FRAMES;
        int block_active = ss_ins_blocks(ins, n_ins, interp, out + (ptrdiff_t)f * stride, stride, m);
        if (block_active < m && active < 0)
            active = f + block_active;
    }
    return active < 0 ? n : active;
}

/* As ss_workers_mix, with each instrument that has a stem mixed into its
   stem's cleared frames first and those then added into out: the bits of
   a lane's frames added in track order, which are those of the mix. */
int ss_workers_mix_stems(ss_ins *ins, int n_ins, int interp, sample_t *out, sample_t *const *stems, int stride, int n)
{
    int active = -1;
    for (int f = 0; f < n; f += SS_BLOCK_FRAMES) {
        int m = n - f < SS_BLOCK_FRAMES ? n - f : SS_BLOCK_FRAMES;
        int block_active = 0;
        sample_t *o = out + (ptrdiff_t)f * stride;
        for (int k = 0; k < n_ins; k++) {
            int a;
            if (stems[k] == nullptr)
                a = ss_ins_block(&ins[k], interp, o, stride, m);
            else {
                sample_t *own = stems[k] + (ptrdiff_t)f * stride;
                a = ss_ins_block(&ins[k], interp, own, stride, m);
                for (int v = 0; v < m * stride; v++)
                    o[v] += own[v];
            }
            if (a > block_active)
                block_active = a;
        }
        if (block_active < m && active < 0)
            active = f + block_active;
    }
    return active < 0 ? n : active;
}

void ss_workers_begin(ss_ins *ins, int n_ins, int interp, int stride, const int *stretch_frames, int n_stretches,
                      const ss_gate *gates, int n_gates)
{
    if (n_stretches > SS_SEGMENT_STRETCHES)
        n_stretches = SS_SEGMENT_STRETCHES;
    /* a stretch fills its slot at most; a segment has one at least */
    parts.assign(stretch_frames, stretch_frames + (n_stretches > 0 ? n_stretches : 0));
    if (parts.empty())
        parts.push_back(1);
    seg_chunk = 1;
    for (int &p : parts) {
        p = p < 1 ? 1 : (p > SS_CHUNK_FRAMES ? SS_CHUNK_FRAMES : p);
        seg_chunk = p > seg_chunk ? p : seg_chunk;
    }
    n_stretches = (int)parts.size();
    merged = 0;
    seg_interp = interp;
    seg_stride = stride;
    segment++;
    in_segment = true;

    /* every instrument may come to be a lane: their frames ahead stay
       within the bound however many play at once */
    size_t per_slot = (size_t)seg_chunk * (size_t)stride;
    size_t room = n_ins > 0 ? AHEAD_BYTES / ((size_t)n_ins * per_slot * sizeof(sample_t)) : 1;
    ahead = room < 1 ? 1 : (room > (size_t)MOST_AHEAD ? MOST_AHEAD : (int)room);
    if (ahead > n_stretches)
        ahead = n_stretches > 0 ? n_stretches : 1;

    /* with notes to come inside the segment, every instrument is a lane */
    for (ss_ins_lane &l : lanes) {
        l.gates.clear();
        l.next_gate = 0;
    }
    for (int g = 0; g < n_gates; g++)
        if (gates[g].track >= 0 && gates[g].track < (int)lanes.size() && gates[g].stretch > 0)
            lanes[(size_t)gates[g].track].gates.push_back(gates[g].stretch);

    std::vector<std::pair<int, int>> busiest;
    for (int k = 0; k < (int)lanes.size(); k++) {
        ss_ins_lane *l = &lanes[(size_t)k];
        l->ins = nullptr;
        l->gate.store(INT32_MAX, std::memory_order_relaxed);
        if (k >= n_ins || (n_gates == 0 ? !worth_a_lane(&ins[k]) : !whole_throughout(&ins[k])))
            continue;
        std::sort(l->gates.begin(), l->gates.end());
        if (!l->gates.empty())
            l->gate.store(l->gates[0], std::memory_order_relaxed);
        l->ins = &ins[k];
        if (l->own.size() < (size_t)ahead * per_slot)
            l->own.resize((size_t)ahead * per_slot);
        /* room for every voice to end, and the blocks' marks: the
           helpers never take memory */
        size_t most_freed = (size_t)voices_of(&ins[k]) + SS_CHUNK_FRAMES / SS_BLOCK_FRAMES;
        for (int a = 0; a < ahead; a++)
            l->freed[a].reserve(most_freed);
        l->word.store(lane_word(segment, 0, false), std::memory_order_release);
        busiest.emplace_back(-voices_of(&ins[k]), k);
    }
    std::stable_sort(busiest.begin(), busiest.end());
    for (size_t k = 0; k < busiest.size(); k++)
        lane_order[k].store(busiest[k].second, std::memory_order_relaxed);
    n_lane_order.store((int)busiest.size(), std::memory_order_release);
    window.store(((uint64_t)segment << 32) | (uint32_t)ahead, std::memory_order_seq_cst);
    woken_at = 0;
    wake_step = ahead / WAKE_DIV > 1 ? ahead / WAKE_DIV : 1;
    wake_helpers();
}

void ss_workers_events_done(void)
{
    if (!in_segment)
        return;
    bool opened = false;
    for (ss_ins_lane &l : lanes) {
        if (l.ins == nullptr)
            continue;
        while (l.next_gate < l.gates.size() && l.gates[l.next_gate] <= merged)
            l.next_gate++;
        int g = l.next_gate < l.gates.size() ? l.gates[l.next_gate] : INT32_MAX;
        if (g != l.gate.load(std::memory_order_relaxed)) {
            l.gate.store(g, std::memory_order_seq_cst);
            opened = true;
        }
    }
    if (opened)
        wake_helpers();
}

int ss_workers_next_frames(void)
{
    return in_segment ? parts[(size_t)merged] : 0;
}

/* The lane's frames added into the output in fours, which the compiler
   adds in vectors (each sample its own sum: the same bits as one after
   the other; the plain loop, which it left scalar, was a fifth of the
   main thread's time on 8 threads). */
static void add_frames(sample_t *__restrict out, const sample_t *__restrict own, size_t len)
{
    size_t f = 0;
    for (; f + 4 <= len; f += 4) {
        sample_t a = out[f] + own[f];
        sample_t b = out[f + 1] + own[f + 1];
        sample_t c = out[f + 2] + own[f + 2];
        sample_t d = out[f + 3] + own[f + 3];
        out[f] = a;
        out[f + 1] = b;
        out[f + 2] = c;
        out[f + 3] = d;
    }
    for (; f < len; f++)
        out[f] += own[f];
}

/* Until stretch j of the lane is mixed: the main thread takes the jobs
   it finds meanwhile, watches the lane's word for a while, then sleeps
   until a helper finishes a stretch (a helper that took the stretch may
   have lost its processor to another program). */
static void wait_for(ss_ins_lane *l, int j)
{
    for (;;) {
        if (word_next(l->word.load(std::memory_order_seq_cst)) > j)
            return;
        if (take_job((int)(l - lanes.data())))
            continue;
        obey_exit();
        int s = 0;
        while (s < main_spins && word_next(l->word.load(std::memory_order_relaxed)) <= j) {
            cpu_pause();
            s++;
        }
        if (s < main_spins)
            continue;
        /* the count read before the last look: a helper that sees the
           main thread asleep raises it, and the sleep then ends at once */
        uint32_t d = finished.load(std::memory_order_seq_cst);
        main_sleeps.store(1, std::memory_order_seq_cst);
        if (word_next(l->word.load(std::memory_order_seq_cst)) <= j && exit_asked.load(std::memory_order_seq_cst) < 0)
            word_sleep(&finished, d);
        main_sleeps.store(0, std::memory_order_seq_cst);
    }
}

int ss_workers_next(ss_ins *ins, int n_ins, sample_t *out)
{
    int j = merged;
    int slot = j % ahead;
    int stride = seg_stride;
    int n = parts[(size_t)j];
    size_t per_slot = (size_t)seg_chunk * (size_t)stride;
    size_t len = (size_t)n * (size_t)stride;

    /* in track order: an instrument without a lane is mixed here straight
       into the output; one with a lane is added once its stretch is mixed
       (taking jobs meanwhile) */
    int active = 0;
    for (int k = 0; k < n_ins; k++) {
        ss_ins *i = &ins[k];
        ss_ins_lane *l = (size_t)k < lanes.size() ? &lanes[(size_t)k] : nullptr;
        int a = -1;
        if (l == nullptr || l->ins != i) {
            a = ins_blocks(i, seg_interp, out, stride, n, nullptr);
        }
        else {
            wait_for(l, j);
            add_frames(out, l->own.data() + (size_t)slot * per_slot, len);
            a = l->active[slot];
            kvor_mem_release(l->released[slot]);
        }
        if (a > active)
            active = a;
    }

    /* the ended voices back to the free list in the order of one thread:
       block by block, track by track */
    static std::vector<size_t> at;
    at.assign(lanes.size(), 0);
    for (int f = 0; f < n; f += SS_BLOCK_FRAMES) {
        for (size_t k = 0; k < lanes.size(); k++) {
            ss_ins_lane *l = &lanes[k];
            if (l->ins == nullptr)
                continue;
            const std::vector<ss_gen *> &freed = l->freed[slot];
            while (at[k] < freed.size() && freed[at[k]] != nullptr)
                ss_gen_enqueue(&ss_gen_free_queue, freed[at[k]++]);
            at[k]++;
        }
    }

    merged = j + 1;
    if (merged >= (int)parts.size()) {
        in_segment = false;
    }
    else {
        int limit = merged + ahead < (int)parts.size() ? merged + ahead : (int)parts.size();
        window.store(((uint64_t)segment << 32) | (uint32_t)limit, std::memory_order_seq_cst);
        /* a helper that watches sees the new stretches at once; the
           sleeping ones are woken once the window has moved a few
           stretches, not at every one (the main thread takes a job it
           waits for itself) */
        if (merged - woken_at >= wake_step) {
            woken_at = merged;
            wake_helpers();
        }
        else {
            epoch.fetch_add(1, std::memory_order_seq_cst);
        }
    }
    return active;
}
