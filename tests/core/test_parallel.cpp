// Unit tests of passes shared across cores: the pieces cover a range exactly once whatever the
// count and the threads; a stop unwinds only once no thread is left in the pass; the measurement
// passes give the same bits on any number of threads; the pool lives through a fork (made inside a
// pass or beside one) and through threads that cannot be made; a child of fork keeps only the
// forking thread's runs, scopes and locks; the thread count's reading rule.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <optional>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_cgroup_root.h"
#include "harness.h"
#include "core/maxcut_diagonals.h"
#include "core/parallel.h"
#include "core/statevector.h"
#include "core/thread_count.h"

using namespace velmora::core;
namespace fs = std::filesystem;

namespace {

using u64 = std::uint64_t;

// The thread counts the tests sweep: one (everything on the caller), two, an odd three, and eight.
const unsigned kThreadCounts[] = {1, 2, 3, 8};

// Restores the thread count of the environment at the end of a test.
struct ThreadsScope {
    explicit ThreadsScope(unsigned threads) { set_pass_threads(threads); }
    // Setting 0 on scope exit goes back to the count read from the environment.
    ~ThreadsScope() { set_pass_threads(0); }
};

void pause_for(int microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(microseconds)); }

TEST(pieces_cover_the_range_exactly_once) {
    // The counts include 0, values around 64, both sides of kParallelWork, an odd 100003, and 2^20
    // with and without a ragged 17 at the end.
    const u64 counts[] = {0, 1, 63, 64, 65, 4095, kParallelWork - 1, kParallelWork, 100003, u64{1} << 20, (u64{1} << 20) + 17};
    // The cost per index goes from 0 to 1000, which changes how the range is cut into pieces.
    const u64 costs[] = {0, 1, 2, 7, 1000};
    for (unsigned threads : kThreadCounts) {
        ThreadsScope scope(threads);
        for (u64 count : counts) {
            for (u64 cost : costs) {
                // One byte per index, incremented by the piece that covers it. Afterwards every
                // byte must be exactly 1: a 0 is a missed index and a 2 is an index covered twice.
                std::vector<std::uint8_t> seen(count, 0);
                std::atomic<bool> bad_piece{false};
                parallel_pieces(count, cost, [&](u64 first, u64 last) {
                    // Empty, reversed or overrunning pieces are flagged, and the loop bound keeps
                    // a bad piece from writing past `seen`.
                    if (first >= last || last > count) bad_piece = true;
                    for (u64 i = first; i < last && i < count; ++i) ++seen[i];
                });
                const bool once = std::all_of(seen.begin(), seen.end(), [](std::uint8_t s) { return s == 1; });
                CHECK_MSG(once && !bad_piece, "count " + std::to_string(count) + " cost " + std::to_string(cost) +
                                                  " threads " + std::to_string(threads));
            }
        }
    }
}

TEST(a_pass_uses_at_most_its_threads_and_small_ones_stay_on_the_caller) {
    const pthread_t caller = pthread_self();
    for (unsigned threads : kThreadCounts) {
        ThreadsScope scope(threads);
        std::atomic<int> inside{0}, most{0};
        std::atomic<bool> elsewhere{false};
        // Slow pieces, so that every thread has time to join; the caller's wait (for at most two
        // seconds) for another thread to take one.
        parallel_pieces(u64{1} << 20, 1, [&](u64, u64) {
            // `most` keeps the highest number of pieces seen in the body at once. A failed
            // compare_exchange_weak reloads m, so the loop ends once most is at least now.
            const int now = ++inside;
            for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
            }
            if (!pthread_equal(pthread_self(), caller)) elsewhere = true;
            // With more than one thread, each piece waits up to 2000 * 1 ms = 2 s for some piece
            // to have run off the caller. This keeps the caller from finishing every piece before
            // the pool joins in.
            for (int wait = 0; threads > 1 && !elsewhere && wait < 2000; ++wait) pause_for(1000);
            pause_for(300);
            --inside;
        });
        // The caller counts as one of the threads: at most `threads` pieces may run at once.
        CHECK_MSG(most <= static_cast<int>(threads), "threads " + std::to_string(threads) + ", at once " + std::to_string(most));
        CHECK(elsewhere == (threads > 1));
        bool small_elsewhere = false;
        // (kParallelWork / 4 - 1) indices at cost 4 come to just under kParallelWork, and such a
        // pass must stay entirely on the caller.
        parallel_pieces(kParallelWork / 4 - 1, 4, [&](u64, u64) { small_elsewhere |= !pthread_equal(pthread_self(), caller); });
        CHECK(!small_elsewhere);
    }
}

int g_asked = 0;
int g_stop_at = -1;
std::atomic<bool> g_stopped{false};
// Answers "stop" only on question g_stop_at, and raises g_stopped so pieces can tell they started
// after the stop.
bool counting_hook() {
    if (++g_asked != g_stop_at) return false;
    g_stopped = true;
    return true;
}

TEST(a_stopped_pass_throws_once_every_thread_has_left_it) {
    for (unsigned threads : kThreadCounts) {
        ThreadsScope scope(threads);
        // Removing the hook and then calling poll_now starts the count of work afresh, so each
        // thread count sees the same sequence of questions.
        set_stop_hook(nullptr);
        poll_now();
        g_asked = 0;
        g_stop_at = 2;
        g_stopped = false;
        set_stop_hook(&counting_hook);
        std::atomic<int> inside{0}, pieces{0}, late{0};
        // 2^24 indices at cost 1.
        const u64 count = u64{1} << 24;  // 16 kPollWork: many more than two questions
        const bool stopped = harness::throws<Interrupted>([&] {
            parallel_pieces(count, 1, [&](u64, u64) {
                ++inside;
                ++pieces;
                if (g_stopped) ++late;
                pause_for(200);
                --inside;
            });
        });
        set_stop_hook(nullptr);
        const int ran = pieces;
        // Exactly two questions: the pass asked nothing after the stop.
        CHECK(stopped && g_asked == 2);
        // Zero inside when the exception arrives means every thread had left its piece before the
        // pass threw.
        CHECK(inside == 0);
        // After a further 5 ms, no piece has run, so no thread kept working once the pass
        // returned.
        pause_for(5000);
        CHECK_MSG(pieces == ran && inside == 0, "a thread ran pieces after the pass returned");
        // No piece is handed out after the stop: only those the other threads had taken may start.
        CHECK_MSG(late <= static_cast<int>(threads) - 1, std::to_string(late) + " pieces started after a stop");
    }
}

TEST(the_stop_hook_is_asked_only_on_the_calling_thread) {
    ThreadsScope scope(8);
    // Static, so the captureless lambda, which becomes a plain StopHook function, can reach them.
    static pthread_t caller;
    static std::atomic<bool> elsewhere{false};
    caller = pthread_self();
    // The hook records any call made off the calling thread and always answers false, so nothing
    // stops.
    set_stop_hook([] {
        if (!pthread_equal(pthread_self(), caller)) elsewhere = true;
        return false;
    });
    // 2^22 amplitudes for a measurement pass, then a bare pass of 2^24 indices at cost 3; both are
    // large enough to use the pool.
    std::vector<amplitude> state(state_dimension(22), amplitude(0.5, 0.25));
    std::vector<double> probs(state.size());
    measurement_probabilities(state.data(), 22, probs.data());
    parallel_pieces(u64{1} << 24, 3, [](u64, u64) {});
    set_stop_hook(nullptr);
    CHECK(!elsewhere);
}

// ---------------------------------------------------------------------------------------------
// The measurement passes on any number of threads

std::vector<amplitude> random_state(unsigned n, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    std::vector<amplitude> state(state_dimension(n));
    for (auto& a : state) a = amplitude(normal(rng), normal(rng));
    std::vector<double> probs(state.size());
    // The state is divided by its norm, so its squared norm is 1 up to rounding.
    const double norm = std::sqrt(squared_norm(state.data(), n));
    for (auto& a : state) a /= norm;
    return state;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    // Compares raw bytes, which is stricter than ==: -0.0 and 0.0 differ, and equal NaNs match.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Everything a measurement computes from `state`, as bytes.
struct Measured {
    // Outputs of every measurement pass on one state, compared byte for byte by operator==.
    std::vector<double> probs, cdf, sums, diagonal, draws;
    std::vector<amplitude> collapsed, collapsed_into, basis, copy;
    std::vector<int> checks;

    bool operator==(const Measured& o) const {
        return same_bits(probs, o.probs) && same_bits(cdf, o.cdf) && same_bits(sums, o.sums) &&
               same_bits(diagonal, o.diagonal) && same_bits(draws, o.draws) && same_bits(collapsed, o.collapsed) &&
               same_bits(collapsed_into, o.collapsed_into) && same_bits(basis, o.basis) && same_bits(copy, o.copy) &&
               checks == o.checks;
    }
};

Measured measure(const std::vector<amplitude>& state, unsigned n) {
    Measured m;
    const std::size_t dim = state.size();
    m.probs.resize(dim);
    measurement_probabilities(state.data(), n, m.probs.data());
    m.cdf.resize(dim);
    build_cdf(m.probs, m.cdf);
    m.sums.push_back(squared_norm(state.data(), n));
    // Sums of counts that are not powers of two, which the tree splits unevenly.
    for (std::size_t count : {dim, dim - 1, dim / 3 + 5, std::size_t{40001}})
        m.sums.push_back(pairwise_sum(m.probs.data(), std::min(count, dim)));
    m.checks.push_back(static_cast<int>(check_probabilities(m.probs)));
    // One probability raised by 1e-6, then another set to -1e-9, records check_probabilities'
    // verdicts on a slightly wrong total and on a negative entry.
    std::vector<double> off = m.probs;
    off[dim / 2] += 1e-6;
    m.checks.push_back(static_cast<int>(check_probabilities(off)));
    off[dim / 3] = -1e-9;
    m.checks.push_back(static_cast<int>(check_probabilities(off)));
    for (bool keep_squares : {false, true}) {
        StreamedDraw draw;
        // The marks buffer holds StreamedDraw::bytes(n, 10) bytes as doubles. The draw is prepared
        // twice, without and with a squares buffer, and each time sampled at four fixed u values
        // and its marks recorded.
        std::vector<double> marks(StreamedDraw::bytes(n, 10) / sizeof(double)), squares(dim);
        m.checks.push_back(static_cast<int>(draw.prepare(state.data(), n, 10, marks.data(), keep_squares ? squares.data() : nullptr)));
        for (double u : {0.0, 0.1234, 0.5, 0.987654321}) m.draws.push_back(static_cast<double>(draw.sample(u)));
        m.draws.insert(m.draws.end(), marks.begin(), marks.end());
    }
    // Qubits 0, n / 2 and n - 1 are collapsed onto outcome dim / 3; the returned norm joins the
    // sums.
    const unsigned measured[] = {0, n / 2, n - 1};
    m.collapsed = state;
    const CollapseResult r = collapse(m.collapsed.data(), n, measured, dim / 3);
    m.sums.push_back(r.norm);
    m.collapsed_into.resize(dim);
    // collapse_into writes qubit 0's outcome 1 into a separate buffer and leaves `state` as it is.
    collapse_into(state.data(), m.collapsed_into.data(), n, std::span<const unsigned>(measured, 1), 1);
    // The buffer is prefilled with 7 + 7i, so set_basis_state must overwrite every entry.
    m.basis.resize(dim, amplitude(7.0, 7.0));
    set_basis_state(m.basis.data(), n, dim - 3);
    m.copy.resize(dim);
    copy_state(m.copy.data(), state.data(), n);
    m.diagonal.resize(dim);
    std::vector<WeightedEdge> edges;
    // n - 1 edges from q to (7q + 3) mod n, with weights rising from 0.5 by 0.1, shared by the
    // max-cut and Ising diagonals.
    for (std::size_t q = 0; q + 1 < n; ++q) edges.push_back({q, (q * 7 + 3) % n, 0.5 + 0.1 * static_cast<double>(q)});
    max_cut_diagonal(n, edges, m.diagonal);
    std::vector<double> ising(dim);
    ising_cost_diagonal(n, edges, ising);
    m.diagonal.insert(m.diagonal.end(), ising.begin(), ising.end());
    return m;
}

TEST(measurement_passes_give_the_same_bits_on_any_number_of_threads) {
    std::mt19937_64 rng(32);
    for (unsigned n : {15u, 17u, 20u}) {
        const std::vector<amplitude> state = random_state(n, rng);
        // The one-thread result is the reference each swept thread count must reproduce bit for
        // bit.
        set_pass_threads(1);
        const Measured one = measure(state, n);
        for (unsigned threads : kThreadCounts) {
            ThreadsScope scope(threads);
            CHECK_MSG(measure(state, n) == one, "n " + std::to_string(n) + ", threads " + std::to_string(threads));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The pool's life: fork, threads that cannot be made, the memory it would map

// Runs `child` in a child process; whether it exited with status 0.
template <class F>
bool in_child(F child) {
    // stdout is flushed before fork so its buffered text is not printed by both processes.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = child();
        } catch (...) {
        }
        // Any exception counts as failure. _exit ends the child without running destructors,
        // atexit handlers or another stdio flush.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal counts as failure, which is how the alarm in the lock test fails
    // it.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<double> probabilities(const std::vector<amplitude>& state, unsigned n) {
    std::vector<double> probs(state.size());
    measurement_probabilities(state.data(), n, probs.data());
    return probs;
}

TEST(a_child_of_fork_makes_its_own_pool) {
    ThreadsScope scope(4);
    std::mt19937_64 rng(7);
    const std::vector<amplitude> state = random_state(18, rng);
    // This pass on four threads makes the parent's pool, so nothing is pending afterwards.
    const std::vector<double> before = probabilities(state, 18);  // the pool exists now
    CHECK(pool_pending_bytes() == 0);
    CHECK(in_child([&] {
        // fork copies only the calling thread, so in the child the pool's threads count as not yet
        // made.
        if (pool_pending_bytes() == 0) return false;  // the parent's threads are not here
        const bool same = same_bits(probabilities(state, 18), before);
        // /proc/self/task has one entry per thread: the child's own thread plus the pool it made
        // again, four in all.
        const auto tasks = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
        return same && pool_pending_bytes() == 0 && tasks == 4;
    }));
    // The parent's pool still works after the fork.
    CHECK(same_bits(probabilities(state, 18), before));
}

// Waits for `pid` for at most `seconds` (then kills it); whether it exited with status 0.
bool exited_well(pid_t pid, int seconds = 60) {
    int status = 0;
    // Polls every 10 ms without blocking. After seconds * 100 polls (60 s by default), it sends
    // SIGKILL and reaps the child.
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
        if (waited == seconds * 100) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        pause_for(10000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fork from the notice that a pass reads between its pieces: the child finishes the pass on its
// one thread, with every index done once, pieces the other threads had taken included.
pid_t g_forked = -1;
// Counts calls to the notice's second callable; the third call forks.
int g_questions = 0;

TEST(a_fork_made_inside_a_pass_leaves_a_child_that_finishes_it) {
    ThreadsScope scope(4);
    // The second callable forks on its third call and answers false, so both parent and child
    // carry on with the pass.
    static const StopNotice notice{[] { return true; },
                                   [] {
                                       if (++g_questions == 3) g_forked = fork();
                                       return false;
                                   },
                                   [] {}};
    // A hook that never stops; the previous one is kept and put back afterwards.
    const StopHook hook = set_stop_hook([] { return false; });
    const StopNotice* previous = set_stop_notice(&notice);
    g_questions = 0;
    g_forked = -1;
    const u64 count = u64{1} << 24;
    std::vector<std::uint8_t> seen(count, 0);
    // Flushed here because the fork happens inside the pass below.
    std::fflush(stdout);
    parallel_pieces(count, 1, [&](u64 first, u64 last) {
        for (u64 i = first; i < last; ++i) ++seen[i];
    });
    const bool once = std::all_of(seen.begin(), seen.end(), [](std::uint8_t s) { return s == 1; });
    // The child exits here with its verdict, so it runs no restoring, no checks and no later
    // tests. The parent waits for it in exited_well.
    if (g_forked == 0) _exit(once ? 0 : 1);
    set_stop_notice(previous);
    set_stop_hook(hook);
    CHECK(g_forked > 0 && once);
    CHECK(g_forked > 0 && exited_well(g_forked));
}

TEST(a_fork_beside_another_threads_pass_leaves_a_child_that_runs_its_own) {
    ThreadsScope scope(4);
    std::mt19937_64 rng(9);
    const std::vector<amplitude> state = random_state(18, rng);
    const std::vector<double> expected = probabilities(state, 18);
    std::atomic<bool> inside{false};
    // Another thread runs a slow pass of 2^20 pieces, 2 ms each, so the fork below lands while
    // that pass is using the pool.
    std::thread other([&] {
        parallel_pieces(u64{1} << 20, 1, [&](u64, u64) {
            inside = true;
            pause_for(2000);
        });
    });
    while (!inside) pause_for(100);
    // The child has none of the other thread, yet its own probabilities pass must match the
    // parent's bit for bit.
    CHECK(in_child([&] { return same_bits(probabilities(state, 18), expected); }));
    other.join();
}

TEST(a_child_of_fork_keeps_only_the_forking_threads_runs_scopes_and_locks) {
    // Handshake: 1 means the other thread holds its reservation, scope and lock; 2 lets it release
    // them.
    std::atomic<int> step{0};
    std::thread other([&] {
        // A 2^40-byte reservation on the other thread, against this thread's 4096.
        const MemoryReservation theirs(u64{1} << 40);
        const Uninterruptible their_scope;
        const std::unique_lock<std::mutex> their_lock = admission_lock();
        step = 1;
        while (step != 2) pause_for(100);
    });
    while (step != 1) pause_for(100);
    // Held in an optional so the child can drop its copy midway and the parent can drop its own
    // later.
    std::optional<Uninterruptible> own_scope(std::in_place);
    const MemoryReservation own(4096);
    // A hook that always stops: poll_now throws unless an Uninterruptible scope holds it off.
    const StopHook hook = set_stop_hook([] { return true; });
    CHECK(in_child([&] {
        // SIGALRM's default action ends the process, so if admission_lock stays held in the child,
        // the child dies after 20 s and in_child reports failure.
        alarm(20);  // a lock left held ends the child
        // Only the forking thread's 4096 bytes are reserved in the child; the other thread's 2^40
        // are gone.
        const bool runs = memory_room(false, Reservations::every_run).reserved == 4096;
        const bool scope_holds = !harness::throws<Interrupted>([] { poll_now(); });
        own_scope.reset();
        // With its own scope dropped, poll_now throws in the child, so the other thread's scope
        // does not carry over.
        const bool others_scopes_gone = harness::throws<Interrupted>([] { poll_now(); });
        // The lock must be free in the child even though the other thread still holds it in the
        // parent.
        const std::unique_lock<std::mutex> lock = admission_lock();
        return runs && scope_holds && others_scopes_gone;
    }));
    set_stop_hook(hook);
    own_scope.reset();
    step = 2;
    other.join();
    // Once the other thread has ended, only this thread's 4096 bytes remain reserved in the
    // parent.
    CHECK(memory_room(false, Reservations::every_run).reserved == 4096);
}

TEST(threads_that_cannot_be_made_are_done_without) {
    std::mt19937_64 rng(8);
    const std::vector<amplitude> state = random_state(17, rng);
    // The reference is computed on one thread before 64 threads are asked for.
    set_pass_threads(1);
    const std::vector<double> expected = probabilities(state, 17);
    ThreadsScope scope(64);
    // With 64 threads requested and none made yet, some stack bytes are pending.
    CHECK(pool_pending_bytes() >= 1);
    CHECK(in_child([&] {
        std::vector<double> probs(state.size());
        // Room for a few threads' stacks only.
        std::ifstream statm("/proc/self/statm");
        // The first field of statm is the process's size in pages. The limit allows that size plus
        // a twentieth of the pending bytes, room for only about three of the 63 missing stacks.
        u64 pages = 0;
        statm >> pages;
        const u64 pending = pool_pending_bytes();
        const u64 limit = pages * static_cast<u64>(sysconf(_SC_PAGESIZE)) + pending / 20;
        const rlimit as{limit, limit};
        if (setrlimit(RLIMIT_AS, &as) != 0) return false;
        measurement_probabilities(state.data(), 17, probs.data());
        const auto tasks = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
        // The pass must still match the reference, leave nothing pending, and run on fewer than 64
        // threads.
        return same_bits(probs, expected) && pool_pending_bytes() == 0 && tasks < 64;
    }));
}

TEST(pending_bytes_count_the_threads_not_yet_made) {
    {
        ThreadsScope scope(1);
        // A count of one needs no pool threads, so nothing is pending.
        CHECK(pool_pending_bytes() == 0);
    }
    ThreadsScope scope(100);
    const u64 before = pool_pending_bytes();
    set_pass_threads(101);
    // One more requested thread adds between 256 KiB and 1 MiB of pending bytes.
    const u64 one_more = pool_pending_bytes() - before;
    CHECK(one_more >= (u64{256} << 10) && one_more <= (u64{1} << 20));
    // A pass makes the threads, after which nothing is pending.
    parallel_pieces(u64{1} << 20, 1, [](u64, u64) {});
    CHECK(pool_pending_bytes() == 0);
}

// ---------------------------------------------------------------------------------------------
// The thread count

TEST(thread_counts_are_read_as_openmp_reads_them) {
    // Read as a list: the first comma-separated entry counts, and spaces around it are allowed.
    // Any other text, a negative value, or an empty or null input gives 0. Values above the limit
    // clamp to kMaxPassThreads.
    const std::pair<const char*, unsigned> as_list[] = {
        {"4", 4}, {" 3 ", 3}, {"2,1", 2}, {"6, 2", 6}, {"0", 0}, {"-2", 0}, {"", 0}, {"x", 0}, {"3x", 0},
        {",4", 0}, {"1e3", 0}, {"100000", kMaxPassThreads}, {"99999999999999999999", kMaxPassThreads}};
    for (const auto& [text, expected] : as_list)
        CHECK_MSG(parse_thread_count(text, true) == expected, std::string("'") + text + "'");
    // When not read as a list, "2,1" gives 0 while "5" still gives 5.
    CHECK(parse_thread_count("2,1", false) == 0 && parse_thread_count("5", false) == 5);
    CHECK(parse_thread_count(nullptr, true) == 0);

    const char* saved_velmora = std::getenv("VELMORA_NUM_THREADS");
    const char* saved_omp = std::getenv("OMP_NUM_THREADS");
    // Copies of the values, since later setenv calls can invalidate the pointers getenv returned.
    const std::string keep_velmora = saved_velmora ? saved_velmora : "", keep_omp = saved_omp ? saved_omp : "";
    setenv("VELMORA_NUM_THREADS", "3", 1);
    setenv("OMP_NUM_THREADS", "5,2", 1);
    // VELMORA_NUM_THREADS takes precedence over OMP_NUM_THREADS.
    CHECK(default_pass_threads() == 3);
    setenv("VELMORA_NUM_THREADS", "none", 1);
    // An unreadable VELMORA_NUM_THREADS falls through to the first entry of OMP_NUM_THREADS, 5.
    CHECK(default_pass_threads() == 5);
    unsetenv("VELMORA_NUM_THREADS");
    setenv("OMP_NUM_THREADS", "0", 1);
    // A 0 from the environment means usable_cpus.
    CHECK(default_pass_threads() == usable_cpus());
    if (saved_velmora) setenv("VELMORA_NUM_THREADS", keep_velmora.c_str(), 1);
    if (saved_omp) setenv("OMP_NUM_THREADS", keep_omp.c_str(), 1);
    else unsetenv("OMP_NUM_THREADS");
    CHECK(usable_cpus() >= 1);
}

// The CPU quota the hierarchies of a fake root give.
struct FakeTree : FakeCgroupRoot {
    using FakeCgroupRoot::FakeCgroupRoot;
    // Finds the cpu controller's hierarchies through the fake root's /proc, then reads their
    // quota.
    unsigned quota() const { return cgroup_cpu_quota(cgroup_hierarchies(root + "/proc", root, "cpu")); }
};

std::string mount(const std::string& point, const std::string& fstype, const std::string& options) {
    // One mountinfo line: IDs, root, mount point, options, the shared:9 tag, the "-" separator,
    // then fs type, source and super options.
    return "30 23 0:26 / " + point + " rw,nosuid shared:9 - " + fstype + " " + fstype + " " + options + "\n";
}

TEST(the_cgroup_cpu_quota_is_the_least_over_the_group_and_its_ancestors) {
    const std::string v2 = mount("/sys/fs/cgroup", "cgroup2", "rw");
    const std::string v1 = mount("/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
                           mount("/sys/fs/cgroup/memory", "cgroup", "rw,memory");
    struct Case {
        const char* name;
        std::string cgroup, mountinfo;
        std::vector<std::pair<std::string, std::string>> files;
        unsigned cpus;
    };
    // Quota over period, rounded up: 250000/100000 = 2.5 gives 3. The least over the group and its
    // ancestors wins, so an ancestor's 0.5 gives 1. In the v1 case the job gives 6 and the root's
    // -1 sets no limit, and the files under the memory hierarchy are not read. 0 means no quota.
    const std::vector<Case> cases = {
        {"v2, none", "0::/a/b\n", v2, {{"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, 0},
        {"v2, 2.5 CPUs round up", "0::/a/b\n", v2, {{"sys/fs/cgroup/a/b/cpu.max", "250000 100000\n"}}, 3},
        {"v2, an ancestor's is less", "0::/a/b\n", v2,
         {{"sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}, {"sys/fs/cgroup/a/cpu.max", "50000 100000\n"}}, 1},
        {"v2, no file", "0::/a/b\n", v2, {}, 0},
        {"v1, the cpu controller", "5:cpu,cpuacct:/job\n4:memory:/job\n", v1,
         {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "600000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/memory/job/cpu.cfs_period_us", "100000\n"}},
         6},
        {"v1, none", "5:cpu,cpuacct:/job\n", v1,
         {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         0},
    };
    for (const Case& c : cases) {
        const FakeTree tree(c.cgroup, c.mountinfo, c.files);
        CHECK_MSG(tree.quota() == c.cpus, std::string(c.name) + ": " + std::to_string(tree.quota()));
    }
}

}  // namespace

// Runs every TEST registered with the harness; its result is the exit status.
int main() { return harness::run_all(); }
