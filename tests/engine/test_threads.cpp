/*
 * The render on several threads: whatever the number of threads, every
 * byte of the output is the one a single thread writes - through shared
 * and moving filters, one-shot and looped SoundFont zones, a voice pool
 * that runs out, effect chains ringing out after their track, paged
 * samples, skipping, the clock, extra output channels, stretches shorter
 * than a block and rates of a few frames a second; the memory bound
 * decides the same on any number of threads, and a run that passes it
 * (on the main thread or on a helper) ends with the memory status and a
 * complete output file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "events.h"
#include "fixtures.h"
#include "base/base.h"
#include "engine/kernel.h"
#include "engine/sf2_voice.h"

namespace {

std::vector<int16_t> ringing_points(int n, int period, unsigned seed)
{
    std::vector<int16_t> v;
    unsigned x = seed;
    for (int k = 0; k < n; k++) {
        x = x * 1103515245u + 12345u;
        double s = 12000.0 * std::sin(2 * M_PI * k / period) + (double)((x >> 16) % 1001) - 500.0;
        v.push_back((int16_t)std::lround(s));
    }
    return v;
}

std::vector<int> wave_ints(int frames, int channels, int period)
{
    std::vector<int> v;
    for (int f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++)
            v.push_back((int)std::lround(11000.0 * std::sin(2 * M_PI * (f + 7 * c) / period)));
    return v;
}

/* Three instruments: "Shared", whose filter never moves (its voices
   share one); "Moving", whose filter follows its modulation envelope;
   "Shot", a one-shot sample in an exclusive class. */
bytes_t thread_bank(void)
{
    sf2_sample_desc looped{"loop", ringing_points(6000, 97, 1), 1500, 5500, 44100, 60, 1};
    sf2_sample_desc shot{"shot", ringing_points(3000, 23, 2), 0, 0, 32000, 60, 1};
    sf2_zone_desc shared;
    shared.sample = 0;
    shared.extra = {{SF2_GEN_SAMPLE_MODES, 1}, {SF2_GEN_FILTER_FC, 7000}, {SF2_GEN_FILTER_Q, 120}, {SF2_GEN_VOLENV_RELEASE, -1200}};
    sf2_zone_desc moving;
    moving.sample = 0;
    moving.extra = {{SF2_GEN_SAMPLE_MODES, 1}, {SF2_GEN_FILTER_FC, 5000}, {SF2_GEN_MODENV_TO_FC, 3000}, {SF2_GEN_MODENV_DECAY, -2400}, {SF2_GEN_VOLENV_RELEASE, -2000}, {SF2_GEN_FILTER_Q, 60}};
    sf2_zone_desc one;
    one.sample = 1;
    one.extra = {{SF2_GEN_EXCLUSIVE_CLASS, 3}};
    sf2_zone_desc wet;
    wet.sample = 0;
    wet.extra = {{SF2_GEN_SAMPLE_MODES, 1}, {SF2_GEN_REVERB_SEND, 300}, {SF2_GEN_CHORUS_SEND, 150}, {SF2_GEN_PAN, 200}};
    sf2_bank b = make_sf2_bank({{"Shared", {shared}}, {"Moving", {moving}}, {"Shot", {one}}, {"Wet", {wet}}}, {looped, shot});
    return make_sf2_bytes(b);
}

/* Twelve SoundFont tracks of different note lengths, so that voices end
   in every stretch, lone voices on a shared filter whose tail still
   rings, and a track that ends under an echo. */
std::string bank_song(void)
{
    const char *ins[3] = {"Shared", "Moving", "Shot"};
    const char *lines[4] = {
        "o 4 v 0.7 z16 c e g c' r8 z32 c d e f g a b c' r4 z2 c\n",
        "o 5 v 0.5 z8 < c ; e ; g > r16 z16 d f a r4 z4 e g\n",
        "o 3 v 0.9 z32 c r32 c r32 c r16 c c c r8 z4 g\n",
        "o 6 v 0.3 z4 c r8 z64 c d e f g a b c' z1 e\n",
    };
    std::string s = "T 140 M 4/4\n";
    for (int t = 0; t < 12; t++) {
        if (t > 0)
            s += "\\\n";
        s += "{ sf2 'threads.sf2' '" + std::string(ins[t % 3]) + "' }\n";
        if (t == 4)
            s += "{ echo 0 120ms 0.5 } { echo 1 90ms 0.4 }\n";
        s += t == 4 ? "o 5 z8 c e g\n" : lines[t % 4];
    }
    return s;
}

/* More notes at once than the voice pool holds (256): chords of twelve on
   twenty-four tracks, each track's notes ending at other times, so that
   which notes find a voice depends on the order voices come free. */
std::string crowded_song(void)
{
    std::string s = "T 120\n";
    for (int t = 0; t < 24; t++) {
        if (t > 0)
            s += "\\\n";
        s += "{ wav 'loop.wav' c5 c0 c9 100 1700 } { sustain " + std::to_string(80 + 37 * t) + "ms }\n";
        s += "o " + std::to_string(3 + t % 3) + " v 0.05 z" + std::to_string(t % 2 == 0 ? 4 : 8);
        s += " < c ; d ; e ; f ; g ; a ; b ; c' ; d' ; e' ; f' ; g' > r16 < c ; e ; g ; b ; d' ; f' ; a' ; c' ; e' ; g' ; "
             "b' ; d' > z16 c e g\n";
    }
    return s;
}

/* WAV tracks: a paged sample beside whole ones, a reverb ringing out after
   its track, a fourth output channel. */
std::string wave_song(void)
{
    return "T 160\n"
           "{ wav 'long.wav' c5 c0 c9 } o 5 v 0.5 z2 c g c'\n"
           "\\\n"
           "{ wav 'loop.wav' c5 c0 c9 100 1700 } { reverb 0 } o 4 v 0.6 z8 c e g c'\n"
           "\\\n"
           "{ wav 'loop.wav' c5 c0 c9 100 1700 } { channel 3 0.6 } { attack 5ms } o 6 v 0.4 z16 c d e f g a b c'\n"
           "\\\n"
           "{ wav 'mono.wav' a4 c0 c9 } { vibrato 3ms 6 } o 5 v 0.5 z4 a e' a'\n";
}

/* Sixteen tracks, each ending under echoes of its own length that ring
   out (and give their delay lines back) on whichever thread mixes it. */
std::string echo_song(void)
{
    std::string s = "T 150\n";
    for (int t = 0; t < 16; t++) {
        if (t > 0)
            s += "\\\n";
        s += "{ wav 'loop.wav' c5 c0 c9 100 1700 } { echo 0 " + std::to_string(30 + 23 * t) + "ms 0.6 }";
        if (t % 3 == 0)
            s += " { echo 1 " + std::to_string(70 + 11 * t) + "ms 0.4 }";
        s += "\no " + std::to_string(3 + t % 4) + " v 0.2 z" + std::to_string(t % 2 == 0 ? 8 : 16);
        for (int n = 0; n <= t % 5; n++)
            s += " c e g";
        s += "\n";
    }
    return s;
}

/* Tracks whose controllers move while they play: pans and expressions
   ramping across the segments' ends, bends gliding, the pedal holding
   notes past their ends, a SoundFont track among WAV ones. */
std::string control_song(void)
{
    return "T 140\n"
           "{ wav 'loop.wav' c5 c0 c9 100 1700 } { pan -1 } { pan 1 1 } o 4 v 0.5 z8 c e g c' { track_volume 0.3 2 } { bend -0.5 4 } c e g c'\n"
           "\\\n"
           "{ wav 'loop.wav' c5 c0 c9 100 1700 } { pedal down } o 5 v 0.4 z16 c d e f { pedal up } r8 { expression 0.2 4 } g a b c'\n"
           "\\\n"
           "{ sf2 'threads.sf2' 'Shared' } { pan 0.7 } { track_volume 0.9 1 } { bend_range 5 } { bend 1 2 } o 4 v 0.6 z4 c g { pan -0.7 2 } e c'\n"
           "\\\n"
           "{ wav 'mono.wav' a4 c0 c9 } { channel 3 0.5 } { expression 0.5 } { pan 0.3 8. } o 5 v 0.5 z4 a e' a'\n";
}

/* Tracks sending to the song's reverb and chorus: sends ramping across
   the segments' ends, a zone that sends by its own generators, a WAV
   track under a moving expression, a track with an effect chain of its
   own; the reverb's tail rings on after the last note. */
std::string send_song(void)
{
    return "T 150\n"
           "{ sf2 'threads.sf2' 'Shared' } { reverb_send 0.5 } { chorus_send 0.3 } { pan -0.5 } o 4 v 0.6 z8 c e g c' { reverb_send 1 2 } { chorus_send 0 2 } c e g c'\n"
           "\\\n"
           "{ sf2 'threads.sf2' 'Wet' } o 5 v 0.5 z16 c d e f g a b c' r4 c e g\n"
           "\\\n"
           "{ wav 'loop.wav' c5 c0 c9 100 1700 } { chorus_send 0.8 } { expression 0.5 2 } o 5 v 0.4 z4 c g e\n"
           "\\\n"
           "{ sf2 'threads.sf2' 'Moving' } { reverb_send 0.2 } { reverb 0 } o 3 v 0.7 z2 c g\n";
}

/* Neighbouring tracks unlike each other: SoundFont chords whose voices
   may share vectors across instruments beside a WAV track that cannot,
   a SoundFont track that ends early beside one that plays on, a paged
   sample beside SoundFont chords, a track with a moving pan beside one
   without, and an echo ringing out beside a lone voice. */
std::string neighbour_song(void)
{
    return "T 150\n"
           "{ sf2 'threads.sf2' 'Shared' } o 4 v 0.5 z8 < c ; e ; g > < d ; f ; a > r16 < e ; g ; b > z4 < c ; g ; c' >\n"
           "\\\n"
           "{ wav 'loop.wav' c5 c0 c9 100 1700 } o 5 v 0.4 z16 c d e f g a b c' r8 c e g\n"
           "\\\n"
           "{ sf2 'threads.sf2' 'Moving' } o 5 v 0.6 z32 c e g\n"
           "\\\n"
           "{ sf2 'threads.sf2' 'Shared' } o 3 v 0.5 z4 < c ; e ; g ; b > r16 < d ; a > z8 < c ; e > < f ; a > z2 < g ; d' >\n"
           "\\\n"
           "{ wav 'long.wav' c5 c0 c9 } o 5 v 0.4 z2 c g\n"
           "\\\n"
           "{ sf2 'threads.sf2' 'Shared' } o 5 v 0.4 z16 < c ; g > < e ; b > r8 < d ; a > z4 < c ; e ; g >\n"
           "\\\n"
           "{ sf2 'threads.sf2' 'Shared' } { pan -1 } { pan 1 2 } o 4 v 0.5 z8 < c ; e > < g ; c' > r4 < e ; g >\n"
           "\\\n"
           "{ sf2 'threads.sf2' 'Moving' } o 4 v 0.5 z8 < c ; e ; g > z16 c e g\n"
           "\\\n"
           "{ sf2 'threads.sf2' 'Shot' } { echo 0 110ms 0.5 } o 5 v 0.6 z8 c\n"
           "\\\n"
           "{ sf2 'threads.sf2' 'Shared' } o 6 v 0.3 z1 c\n";
}

struct thread_case {
    const char *name;
    const char *song; /* file of the song in the test's directory */
    std::vector<std::string> opts;
};

const std::vector<thread_case> CASES = {
    {"SoundFont tracks", "bank.kvs", {}},
    {"SoundFont tracks, linear", "bank.kvs", {"-i", "1"}},
    {"SoundFont tracks, the clock on the terminal", "bank.kvs", {"-D", "1"}},
    {"SoundFont tracks, skipping the first second", "bank.kvs", {"-s", "1"}},
    {"SoundFont tracks, normalised", "bank.kvs", {"-n", "peak"}},
    {"a voice pool that runs out", "crowded.kvs", {}},
    {"neighbours unlike each other", "neighbours.kvs", {}},
    {"neighbours unlike each other, paged by 900 frames", "neighbours.kvs", {"-b", "900"}},
    {"neighbours unlike each other, linear", "neighbours.kvs", {"-i", "1"}},
    {"WAV tracks", "waves.kvs", {}},
    {"WAV tracks, paged by 900 frames", "waves.kvs", {"-b", "900"}},
    {"WAV tracks, four channels", "waves.kvs", {"-c", "4"}},
    {"many tracks with ringing echoes", "echoes.kvs", {}},
    {"tracks with moving controllers", "controls.kvs", {}},
    {"tracks with moving controllers, four channels", "controls.kvs", {"-c", "4"}},
    {"tracks sending to the reverb and chorus", "sends.kvs", {}},
    {"tracks sending to the reverb and chorus, mono", "sends.kvs", {"-c", "1"}},
    {"tracks sending to the reverb and chorus, four channels", "sends.kvs", {"-c", "4"}},
    {"tracks sending to the reverb and chorus, skipping the first second", "sends.kvs", {"-s", "1"}},
};

bytes_t render(const std::string &dir, const thread_case &c, const std::string &threads)
{
    std::string out = dir + "/out.wav";
    std::remove(out.c_str());
    std::vector<std::string> args = {"-D", "0", "-d", "wav", "-o", out};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.push_back(dir + "/" + c.song);
    run_result r = run_kvor(args, "", {"KVOR_THREADS=" + threads});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    return read_file(out);
}

} // namespace

TEST(Threads, SameBytesOnAnyNumberOfThreads)
{
    std::string dir = make_temp_dir();
    write_temp_file(dir, "threads.sf2", thread_bank());
    write_temp_file(dir, "loop.wav", make_wav_bytes(1, 44100, 16, wave_ints(2000, 1, 168)));
    write_temp_file(dir, "mono.wav", make_wav_bytes(1, 22050, 16, wave_ints(6000, 1, 50)));
    write_temp_file(dir, "long.wav", make_wav_bytes(2, 44100, 16, wave_ints(60000, 2, 84)));
    write_file(dir + "/bank.kvs", bank_song());
    write_file(dir + "/crowded.kvs", crowded_song());
    write_file(dir + "/neighbours.kvs", neighbour_song());
    write_file(dir + "/waves.kvs", wave_song());
    write_file(dir + "/echoes.kvs", echo_song());
    write_file(dir + "/controls.kvs", control_song());
    write_file(dir + "/sends.kvs", send_song());

    for (const thread_case &c : CASES) {
        SCOPED_TRACE(c.name);
        bytes_t one = render(dir, c, "1");
        ASSERT_GT(one.size(), 44u + 4 * 44100u);
        for (const char *t : {"2", "3", "8", "15"}) {
            SCOPED_TRACE(std::string("threads: ") + t);
            bytes_t many = render(dir, c, t);
            ASSERT_EQ(many.size(), one.size());
            EXPECT_TRUE(many == one);
        }
    }
}

/* A render starts a helper for every two instruments at most, whatever
   number of threads it is given; without a number it takes the machine's
   processors, KVOR_AUTO_THREADS at most. The helpers started are those
   counted. */
TEST(Threads, AHelperForEveryTwoInstrumentsAtMost)
{
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    int machine = cpus < 1 ? 1 : (cpus > KVOR_AUTO_THREADS ? KVOR_AUTO_THREADS : (int)cpus);
    struct {
        int setting;
        int instruments;
        int threads;
    } cases[] = {
        {8, 1, 2},
        {8, 2, 2},
        {8, 3, 3},
        {8, 4, 3},
        {8, 8, 5},
        {8, 9, 6},
        {8, 32, 8},
        {15, 32, 15},
        {15, 24, 13},
        {1, 32, 1},
        {3, 100, 3},
        {64, 200, 64},
        {2, 0, 1},
        {0, 1, std::min(machine, 2)},
        {0, 64, machine},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("setting " + std::to_string(c.setting) + ", instruments " + std::to_string(c.instruments));
        reset_all();
        settings.ss_threads = c.setting;
        EXPECT_EQ(ss_workers_threads_for(c.instruments), c.threads);
        ss_workers_start(c.instruments);
        EXPECT_EQ(ss_workers_threads(), c.threads);
        ss_workers_stop();
        EXPECT_EQ(ss_workers_threads(), 1);
    }
    reset_all();
}

TEST(Threads, AnUnusableThreadCountIsIgnoredWithAWarning)
{
    std::string dir = make_temp_dir();
    write_temp_file(dir, "loop.wav", make_wav_bytes(1, 44100, 16, wave_ints(2000, 1, 168)));
    write_file(dir + "/s.kvs", "{ wav 'loop.wav' c5 c0 c9 100 1700 } o 5 z4 c e g\n\\\n"
                               "{ wav 'loop.wav' c5 c0 c9 100 1700 } o 4 z2 c g\n");
    std::string out = dir + "/out.wav";
    std::vector<std::string> args = {"-D", "0", "-d", "wav", "-o", out, dir + "/s.kvs"};
    run_result one = run_kvor(args, "", {"KVOR_THREADS=1"});
    ASSERT_EQ(one.status, 0) << one.err;
    bytes_t want = read_file(out);

    for (const char *v : {"0", "-3", "65", "four", "2x", "99999999999999999999"}) {
        SCOPED_TRACE(v);
        std::remove(out.c_str());
        run_result r = run_kvor(args, "", {std::string("KVOR_THREADS=") + v});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "kvor: KVOR_THREADS must be a number from 1 to 64; ignored\n");
        EXPECT_TRUE(read_file(out) == want);
    }
}

namespace {

/* What a run in a child process left: its exit status (128 + the signal
   that ended it) and its standard error. */
struct child_run {
    int status;
    std::string err;
};

/* Runs body in a child process, as the program would: its status is the
   one body returns or exits with. A render that runs on without end is
   stopped by a bound on the file size (a write that fails) or by an
   alarm, so that it fails the test instead of filling the disk. */
child_run in_child(const std::string &dir, const std::function<int()> &body)
{
    std::string err = dir + "/err.txt";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
            dup2(fd, 2);
        struct rlimit fs = {(rlim_t)64 << 20, (rlim_t)64 << 20};
        setrlimit(RLIMIT_FSIZE, &fs);
        alarm(120);
        _exit(body());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    child_run r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = read_text_file(err);
    return r;
}

/* The script rendered through the library to dir/out.wav at the rate, on
   the threads, within the memory bound (0: the default). */
int render_script(const std::string &dir, const std::string &script, int rate, int threads, size_t bound)
{
    reset_all();
    settings.verbose = 0;
    settings.ss_frequency = rate;
    settings.ss_threads = threads;
    if (bound != 0)
        kvor_mem_limit = bound;
    libpath_add(dir.c_str(), 0);
    if (compile_kvs((dir + "/" + script).c_str()) != 0)
        return 100;
    return ss_song_render(0, "wav", (dir + "/out.wav").c_str());
}

/* A sine of 440 Hz, half a second at 44100 Hz: the sample of the short
   stretches' score. */
bytes_t sine_wav(void)
{
    std::vector<int> v;
    for (int f = 0; f < 22050; f++)
        v.push_back((int)std::lround(32000.0 * std::sin(2 * M_PI * 440.0 * f / 44100.0)));
    return make_wav_bytes(1, 44100, 16, v);
}

/* Three tracks whose notes end a few frames apart, and a master volume
   between them: every stretch of the segment after the first notes is
   shorter than a block. */
const char *SHORT_STRETCHES =
    "{ wav 'sine_m.wav' c5 c0 c9 100 20000 } z4 c r4 { master_volume 0.5 } z1 d\n"
    "\\\n"
    "{ wav 'sine_m.wav' c5 c0 c9 100 20000 } z4 e r4 r1*0.00034 z1 f\n"
    "\\\n"
    "{ wav 'sine_m.wav' c5 c0 c9 100 20000 } z4 g r4 r1*0.00067 z1 a\n"
    "\\\n"
    "r2 r1*0.00109 { master_volume 0.4 } r1\n";

struct song_files {
    std::string dir = make_temp_dir();
    song_files()
    {
        write_temp_file(dir, "threads.sf2", thread_bank());
        write_temp_file(dir, "loop.wav", make_wav_bytes(1, 44100, 16, wave_ints(2000, 1, 168)));
        write_temp_file(dir, "mono.wav", make_wav_bytes(1, 22050, 16, wave_ints(6000, 1, 50)));
        write_temp_file(dir, "long.wav", make_wav_bytes(2, 44100, 16, wave_ints(60000, 2, 84)));
        write_temp_file(dir, "sine_m.wav", sine_wav());
        write_file(dir + "/bank.kvs", bank_song());
        write_file(dir + "/waves.kvs", wave_song());
        write_file(dir + "/echoes.kvs", echo_song());
        write_file(dir + "/short.kvs", std::string(SHORT_STRETCHES));
        write_file(dir + "/sends.kvs", send_song());
    }
};

} // namespace

/* Segments whose stretches are all shorter than a block: the three notes
   ending a few frames apart, and whole songs at a few frames a second,
   where every stretch is. Each render ends, with the bytes of one
   thread. */
TEST(Threads, ShortStretchesAndLowRatesGiveTheSameBytes)
{
    song_files f;
    struct {
        const char *song;
        int rate;
    } cases[] = {
        {"short.kvs", 44100},
        {"short.kvs", 16},
        {"bank.kvs", 1},
        {"bank.kvs", 16},
        {"bank.kvs", 44},
        {"bank.kvs", 64},
        {"waves.kvs", 16},
        {"echoes.kvs", 44},
        {"sends.kvs", 16},
        {"sends.kvs", 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.song) + " at " + std::to_string(c.rate) + " Hz");
        child_run one = in_child(f.dir, [&] { return render_script(f.dir, c.song, c.rate, 1, 0); });
        ASSERT_EQ(one.status, 0) << one.err;
        bytes_t want = read_file(f.dir + "/out.wav");
        ASSERT_TRUE(read_wav_bytes(want).complete);
        ASSERT_GT(read_wav_bytes(want).frames(), (size_t)c.rate);
        for (int t : {2, 3, 4, 8}) {
            SCOPED_TRACE("threads: " + std::to_string(t));
            child_run many = in_child(f.dir, [&] { return render_script(f.dir, c.song, c.rate, t, 0); });
            EXPECT_EQ(many.status, 0) << many.err;
            bytes_t got = read_file(f.dir + "/out.wav");
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
        }
    }
}

/* The smallest memory bound within which the echo song renders is the
   same on any number of threads: its chains give their delay lines back
   on helpers, and the song's later echoes fit only when every byte given
   back was counted, and counted by the time one thread counts it. */
TEST(Threads, TheMemoryBoundDecidesTheSameOnAnyNumberOfThreads)
{
    song_files f;
    /* the echoes of the last tracks come when the first ones have rung out */
    std::string song;
    for (int t = 0; t < 6; t++)
        song += (t > 0 ? "\\\n" : "") + std::string("{ wav 'loop.wav' c5 c0 c9 100 1700 } { echo 0 ") +
                std::to_string(400 + 50 * t) + "ms 0.3 } o 4 z8 c e\n";
    for (int t = 0; t < 3; t++)
        song += "\\\n{ wav 'loop.wav' c5 c0 c9 100 1700 } r1 r1 { echo 0 " + std::to_string(900 + 100 * t) +
                "ms 0.3 } o 5 z4 c g\n";
    write_file(f.dir + "/bound.kvs", song);
    const int rate = 8000;

    /* the smallest bound on one thread, by halving */
    size_t lo = 0, hi = (size_t)64 << 20;
    while (hi - lo > 1) {
        size_t mid = lo + (hi - lo) / 2;
        int st = in_child(f.dir, [&] { return render_script(f.dir, "bound.kvs", rate, 1, mid); }).status;
        ASSERT_TRUE(st == 0 || st == KVOR_EXIT_MEMORY) << st;
        (st == 0 ? hi : lo) = mid;
    }
    ASSERT_GT(hi, (size_t)100000) << "the echoes are the most of the song's memory";
    ASSERT_EQ(in_child(f.dir, [&] { return render_script(f.dir, "bound.kvs", rate, 1, hi); }).status, 0);
    bytes_t want = read_file(f.dir + "/out.wav");

    for (int t : {2, 3, 4, 8}) {
        SCOPED_TRACE("threads: " + std::to_string(t));
        for (int k = 0; k < 3; k++) {
            child_run within = in_child(f.dir, [&] { return render_script(f.dir, "bound.kvs", rate, t, hi); });
            EXPECT_EQ(within.status, 0) << within.err;
            EXPECT_TRUE(read_file(f.dir + "/out.wav") == want);
            child_run below = in_child(f.dir, [&] { return render_script(f.dir, "bound.kvs", rate, t, hi - 1); });
            EXPECT_EQ(below.status, KVOR_EXIT_MEMORY) << below.err;
        }
    }
}

/* A bound passed while the helpers mix (the echoes of a song of many
   tracks, performed on the main thread): the helpers stop before the
   process ends, which it does with the memory status, the message and a
   complete file of the frames before the echoes, as on one thread. */
TEST(Threads, PassingTheMemoryBoundStopsTheHelpersFirst)
{
    song_files f;
    std::string song;
    for (int t = 0; t < 24; t++)
        song += (t > 0 ? "\\\n" : "") + std::string("{ wav 'loop.wav' c5 c0 c9 100 1700 } o ") +
                std::to_string(3 + t % 3) + " v 0.1 z8 c e g c' e g c' { echo 0 20000ms 0.4 } z4 c e\n";
    write_file(f.dir + "/many.kvs", song);
    size_t bound = (size_t)24 << 20; /* three of the echoes */

    child_run one = in_child(f.dir, [&] { return render_script(f.dir, "many.kvs", 44100, 1, bound); });
    ASSERT_EQ(one.status, KVOR_EXIT_MEMORY) << one.err;
    wav_file want = read_wav(f.dir + "/out.wav");
    ASSERT_TRUE(want.complete);
    ASSERT_GT(want.frames(), 44100u) << "the notes before the echoes";
    for (int t : {2, 4, 16}) {
        SCOPED_TRACE("threads: " + std::to_string(t));
        for (int k = 0; k < 3; k++) {
            child_run r = in_child(f.dir, [&] { return render_script(f.dir, "many.kvs", 44100, t, bound); });
            EXPECT_EQ(r.status, KVOR_EXIT_MEMORY) << r.err;
            EXPECT_EQ(r.err, one.err);
            wav_file w = read_wav(f.dir + "/out.wav");
            EXPECT_TRUE(w.complete);
            EXPECT_EQ(w.frames(), want.frames());
        }
    }
}

namespace {

std::thread::id main_thread;

/* An effect that passes the memory bound when a helper runs it. */
sample_t failing_on_a_helper(ss_eff *, sample_t s)
{
    if (std::this_thread::get_id() != main_thread)
        kvor_mem_exceeded("test effect");
    return s;
}

/* Four instruments, each with an effect chain (their lanes), mixed
   segment after segment into the open output until the process ends; 0
   if it never does. */
int mix_until_a_helper_fails(const std::string &out)
{
    reset_all();
    settings.verbose = 0;
    settings.ss_threads = 4;
    main_thread = std::this_thread::get_id();
    if (ss_output_open("wav", out.c_str(), 44100, 2) != 0)
        return 100;
    std::vector<ss_ins> ins(4);
    for (ss_ins &i : ins) {
        ss_ins_init(&i);
        ss_ins_set_channel(&i, 0, 1.0);
        ss_ins_set_channel(&i, 1, 1.0);
        ss_eff_add(&i.effs[0], 0.0, 1.0, failing_on_a_helper);
    }
    ss_workers_start(4);
    std::vector<int> parts(64, SS_CHUNK_FRAMES);
    std::vector<sample_t> frames((size_t)SS_CHUNK_FRAMES * 2);
    for (int seg = 0; seg < 20000; seg++) {
        ss_workers_begin(ins.data(), 4, 1, 2, parts.data(), (int)parts.size(), nullptr, 0);
        while (ss_workers_in_segment()) {
            std::fill(frames.begin(), frames.end(), 0.25);
            ss_workers_next(ins.data(), 4, frames.data());
            ss_output_write_frames(frames.data(), 2, SS_CHUNK_FRAMES);
        }
    }
    ss_workers_stop();
    ss_output_close();
    return 0;
}

} // namespace

/* A bound passed on a helper (while the main thread may wait for that
   helper's stretch): the main thread ends the process, with the memory
   status, after the other helpers have stopped; the output file is
   complete. */
TEST(Threads, ABoundPassedOnAHelperEndsTheProcessFromTheMainThread)
{
    std::string dir = make_temp_dir();
    std::string out = dir + "/out.wav";
    for (int k = 0; k < 5; k++) {
        SCOPED_TRACE(k);
        child_run r = in_child(dir, [&] { return mix_until_a_helper_fails(out); });
        EXPECT_EQ(r.status, KVOR_EXIT_MEMORY) << r.err;
        EXPECT_NE(r.err.find("kvor: the song needs more memory than its bound of 4096 MB (test effect)\n"),
                  std::string::npos)
            << r.err;
        wav_file w = read_wav(out);
        EXPECT_TRUE(w.complete);
        EXPECT_EQ(w.frames() % SS_CHUNK_FRAMES, 0u) << "whole stretches written";
    }
}

/* The portable path of the SoundFont voice's reads (the one a processor
   without AVX2 takes) plays the same samples as the path for 256-bit
   registers, for every interpolation, on one thread and on several. */
TEST(Threads, ThePortableKernelPlaysTheSameBytes)
{
    std::string dir = make_temp_dir();
    write_temp_file(dir, "threads.sf2", thread_bank());
    write_file(dir + "/bank.kvs", bank_song());
    std::string out = dir + "/out.wav";
    for (const char *interp : {"0", "1", "2", "3", "4", "5"}) {
        for (const char *threads : {"1", "3"}) {
            SCOPED_TRACE(std::string("interpolation ") + interp + ", threads " + threads);
            std::vector<bytes_t> renders;
            for (const char *portable : {"0", "1"}) {
                std::remove(out.c_str());
                run_result r = run_kvor({"-D", "0", "-i", interp, "-d", "wav", "-o", out, dir + "/bank.kvs"}, "",
                                        {std::string("KVOR_THREADS=") + threads,
                                         std::string("KVOR_PORTABLE=") + portable});
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                renders.push_back(read_file(out));
            }
            ASSERT_GT(renders[0].size(), 44u + 4 * 44100u);
            EXPECT_TRUE(renders[0] == renders[1]);
        }
    }
}

/* The voice-frames a render reports at -D 2 (the bench's measure per
   voice-frame): every frame each voice plays, counted once whatever the
   number of threads. A one-shot wave of 1000 frames read at its own pitch
   plays them all and the frame past its end, in which it finishes; an
   octave up, half as many; a looped wave plays its note's sounding frames
   (0.8 of a quarter note at tempo 120: 17640) and the 50 ms release. */
TEST(Threads, TheVoiceFramesAreCountedOnceOnAnyNumberOfThreads)
{
    std::string dir = make_temp_dir();
    write_temp_file(dir, "one.wav", make_wav_bytes(1, 44100, 16, wave_ints(1000, 1, 50)));
    struct Case {
        const char *name;
        const char *song;
        long long frames;
    } cases[] = {
        {"a one-shot wave at its pitch", "{ wav 'one.wav' c5 c0 c9 } o 5 z1 c\n", 1001},
        {"an octave up", "{ wav 'one.wav' c5 c0 c9 } o 6 z1 c\n", 501},
        {"a chord of two", "{ wav 'one.wav' c5 c0 c9 } o 5 z1 < c ; c >\n", 2002},
        {"two tracks", "{ wav 'one.wav' c5 c0 c9 } o 5 z1 c\n\\\n{ wav 'one.wav' c5 c0 c9 } o 5 z1 c\n", 2002},
        {"a looped wave released", "T 120 { wav 'one.wav' c5 c0 c9 100 900 } o 5 z4 c\n", 17640 + 2205},
        {"three looped notes on three tracks",
         "T 120 { wav 'one.wav' c5 c0 c9 100 900 } o 5 z4 c\n\\\n"
         "{ wav 'one.wav' c5 c0 c9 100 900 } o 5 z4 e\n\\\n{ wav 'one.wav' c5 c0 c9 100 900 } o 5 z4 g\n",
         3 * (17640 + 2205)},
    };
    for (const Case &c : cases) {
        write_file(dir + "/s.kvs", c.song);
        for (const char *threads : {"1", "2", "4"}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
            run_result r = run_kvor({"-D", "2", "-d", "wav", "-o", dir + "/out.wav", dir + "/s.kvs"}, "",
                                    {std::string("KVOR_THREADS=") + threads});
            ASSERT_EQ(r.status, 0) << r.err;
            size_t at = r.err.find("Voice-frames: ");
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(std::atoll(r.err.c_str() + at + 14), c.frames) << r.err;
        }
    }
}
