// Passes shared across cores (see parallel.h): the pool of threads, the pieces, the thread count.
//
// The pool. Its threads are made at the first pass that gains from them (a module that never runs
// such a pass makes none), with a small stack and every signal blocked, and live as long as the
// process; a pass that wants more threads than were made adds the missing ones. A thread that cannot
// be made is done without: the pass runs on those that exist, the calling thread at least. After a
// fork the child has none of them: it forgets the pool and makes a new one when it needs it.
//
// A pass. The caller publishes it (the function, the range, the piece size) and bumps the pool's
// generation; a waiting thread that sees the new generation joins the pass while it is open and
// takes pieces from a shared counter, as does the caller. When no piece is left the caller closes
// the pass and waits for the threads that joined it to leave; one that had not joined by then never
// will. Threads spin a little between passes, as gates follow one another closely, and then sleep.
// When a question to the stop hook is due (core/interrupt.h), the caller stops handing out pieces,
// closes the pass, asks, and opens it again on the pieces left.
//
// A fork. A thread that forks while it runs a pass on the pool (from a notice's question, say)
// first holds the pass: no piece is handed out, and it waits until the threads have finished those
// they took, so that the child finds each piece either done or not begun. In the child the pass
// goes on on that thread alone, and the pool, with its threads and counters, is forgotten; in the
// parent the threads go on. A fork from any other thread needs no hold: the pass is that thread's,
// which the child does not have.
//
// The threads run nothing but pieces: they never allocate, never throw, never count work, and touch
// no thread-local variable (the first use of one by a new thread may allocate it, and a failing
// allocation there aborts the process).
#include "core/parallel.h"

#include "core/thread_count.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#define VELMORA_POOL 1
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velmora::core {
namespace {

using u64 = std::uint64_t;

// A thread's stack: the pieces call kernels, which keep little on it.
constexpr u64 kStackBytes = u64{256} << 10;
// Beside it, its guard page, and room for the thread's descriptor and static thread-local storage
// where a system keeps them outside the stack's size.
constexpr u64 kGuardBytes = u64{4} << 10;
constexpr u64 kSlackBytes = u64{16} << 10;

// About kPiecesPerThread pieces a thread, so that a thread slowed by other work on the machine
// holds up the pass by little, each of at least kMinPieceWork work units (below that, handing out
// a piece costs as much as the piece) and at most kPollWork / threads: the caller counts the work
// of every piece finished when it ends one of its own, so it asks about a stop as often for the
// same work as one thread would, and about as soon after one. A multiple of kPieceAlign indices
// long but for the last.
constexpr u64 kPiecesPerThread = 4;
constexpr u64 kMinPieceWork = u64{1} << 13;
constexpr u64 kPieceAlign = 64;

// How long a thread spins for the next pass before it sleeps, and the caller for the threads to
// leave a pass before it sleeps.
constexpr auto kSpinTime = std::chrono::microseconds(200);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Spins until `done()` or for kSpinTime; whether `done()` became true.
template <class Done>
bool spin_until(Done done) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        relax();
        if (i % 64 == 0 && clock::now() - start > kSpinTime) return done();
    }
}

// Waits until `done()`, spinning and then napping (for the few milliseconds of a fork).
template <class Done>
void wait_until(Done done) {
    if (spin_until(done)) return;
    const timespec nap{0, 50'000};
    while (!done()) nanosleep(&nap, nullptr);
}

std::atomic<unsigned> g_set_threads{0};      // set_pass_threads; 0: none
std::atomic<unsigned> g_default_threads{0};  // default_pass_threads, read once; 0: not yet

// In Pass::next while a fork holds the pass.
constexpr u64 kHeld = u64{1} << 62;

// One pass as every thread sees it.
struct Pass {
    detail::PieceFn fn;
    void* context;
    u64 count, cost, piece, pieces;
    std::atomic<u64> next{0};  // the next piece to hand out; pieces or more: none now (kHeld: held)
    std::atomic<u64> done{0};  // the indices of the pieces finished, by every thread
    u64 running = 0;           // the indices of the piece the caller runs (read on its thread only)

    // The first and last index of piece k.
    u64 first(u64 k) const { return k * piece; }
    u64 last(u64 k) const { return std::min(count, k * piece + piece); }
    u64 work() const { return cost != 0 && count > UINT64_MAX / cost ? UINT64_MAX : count * cost; }
};

// Counts `work` units as count_work does, in steps that each end where the next question is due (a
// question resets the count, so no work is lost past it): the hook is asked once per kPollWork
// units, as on one thread, however much of the work the other threads did meanwhile.
void count_in_steps(u64 work) {
    for (;;) {
        const u64 since = detail::work_since_poll.load(std::memory_order_relaxed);
        const u64 room = since < kPollWork ? kPollWork - since : 1;
        if (work < room) return count_work(work);
        count_work(room);
        work -= room;
    }
}

// Runs pieces of `pass` on one of the pool's threads until none is left; while a fork holds the
// pass, waits.
void take_pieces(Pass& pass) {
    for (;;) {
        const u64 k = pass.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= pass.pieces) {
            if (!(k & kHeld)) return;
            wait_until([&] { return !(pass.next.load(std::memory_order_acquire) & kHeld); });
            continue;
        }
        pass.fn(pass.context, pass.first(k), pass.last(k));
        pass.done.fetch_add(pass.last(k) - pass.first(k), std::memory_order_release);
    }
}

// The caller's share of `pass`, asking as `questions` says; `counted`: the pass's work counted so far.
// True when it stopped handing out pieces for the hook to be asked: `resume` is then the first piece
// not handed out.
bool take_pieces_asking(Pass& pass, const detail::PassQuestions& questions, u64& counted, u64& resume) {
    for (;;) {
        const u64 k = pass.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= pass.pieces) return false;
        const u64 first = pass.first(k), last = pass.last(k);
        pass.running = last - first;
        pass.fn(pass.context, first, last);
        pass.running = 0;
        const u64 done = pass.done.fetch_add(last - first, std::memory_order_acq_rel) + (last - first);
        if (questions.way == detail::PassQuestions::after) continue;
        const u64 pending = done * pass.cost - counted;
        const u64 since = detail::work_since_poll.load(std::memory_order_relaxed);
        if (since + pending >= kPollWork && (questions.way == detail::PassQuestions::pause || questions.stop_noted())) {
            resume = pass.next.exchange(pass.pieces, std::memory_order_relaxed);
            return true;
        }
        detail::work_since_poll.store((since + pending) % kPollWork, std::memory_order_relaxed);
        counted += pending;
    }
}

#if VELMORA_POOL

constexpr u64 kOpen = u64{1} << 63;  // in Pool::state: the pass takes threads

class Pool;

struct Worker {
    Pool* pool;
    unsigned index;
    u64 seen;  // the last generation it looked at
    pthread_t thread;
};

class Pool {
public:
    Pool() {
        pthread_mutex_init(&mutex_, nullptr);
        pthread_cond_init(&wake_, nullptr);
        pthread_cond_init(&idle_, nullptr);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // Never destroyed: its threads wait on it until the process ends (a child of fork forgets it).

    // Takes the pool for one pass; false while another thread has it.
    bool acquire() { return !in_use_.exchange(true, std::memory_order_acquire); }
    void release() { in_use_.store(false, std::memory_order_release); }

    // Makes threads up to `threads` - 1 (the caller is the last); the number made. Holding the pool.
    unsigned grow(unsigned threads) {
        const unsigned want = std::min(threads, kMaxPassThreads) - 1;
        unsigned have = made_.load(std::memory_order_relaxed);
        if (have >= want || gave_up(threads)) return std::min(have, want);
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);  // the threads inherit it: signals go elsewhere
        pthread_attr_t attr;
        bool ok = pthread_attr_init(&attr) == 0;
        if (ok) {
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_attr_setstacksize(&attr, static_cast<std::size_t>(kStackBytes));
        }
        for (; ok && have < want; ++have) {
            Worker& w = workers_[have];
            w.pool = this;
            w.index = have;
            w.seen = generation_.load(std::memory_order_relaxed);
            if (pthread_create(&w.thread, &attr, &Pool::main, &w) != 0) break;
#if defined(__linux__)
            pthread_setname_np(w.thread, "velmora-pass");  // named before it first runs
#endif
            made_.store(have + 1, std::memory_order_release);
        }
        if (have < want) failed_at_ = threads;
        if (ok) pthread_attr_destroy(&attr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return have;
    }

    unsigned made() const { return made_.load(std::memory_order_acquire); }
    bool gave_up(unsigned threads) const { return failed_at_.load(std::memory_order_relaxed) == threads; }
    bool in_use() const { return in_use_.load(std::memory_order_relaxed); }

    // Whether the calling thread runs pieces of the pool's pass: it is one of the pool's threads,
    // or the caller of a pass that is open.
    bool runs_pieces_here() const {
        if (pthread_equal(caller_.load(std::memory_order_relaxed), pthread_self()))
            return (state_.load(std::memory_order_relaxed) & kOpen) != 0;
        const unsigned n = made();
        for (unsigned i = 0; i < n; ++i)
            if (pthread_equal(workers_[i].thread, pthread_self())) return true;
        return false;
    }

    // Runs `pass` on the caller and `helpers` of the threads. The stop hook is asked only while no
    // thread is inside the pass; what it or the caller's pieces throw is rethrown once every thread
    // has left.
    void run(Pass& pass, unsigned helpers) {
        caller_.store(pthread_self(), std::memory_order_relaxed);
        struct Leaving {
            Pool* pool;
            ~Leaving() { pool->caller_.store(pthread_t{}, std::memory_order_relaxed); }
        } leaving{this};
        detail::PassQuestions questions = detail::begin_pass_questions(pass.work(), helpers + 1, true);
        u64 counted = 0;
        for (;;) {
            open(pass, helpers);
            u64 resume = 0;
            bool paused = false;
            try {
                paused = take_pieces_asking(pass, questions, counted, resume);
            } catch (...) {
                pass.next.store(pass.pieces, std::memory_order_relaxed);  // hand out no more
                close_and_wait();
                questions.end();
                throw;
            }
            close_and_wait();
            questions.end();
            const u64 all = pass.done.load(std::memory_order_acquire) * pass.cost;
            count_in_steps(all - counted);
            counted = all;
            if (!paused || resume >= pass.pieces) return;
            pass.next.store(resume, std::memory_order_relaxed);
            questions = detail::begin_pass_questions(pass.work() - counted, helpers + 1, false);
        }
    }

    // Before a fork, on the forking thread: holds the pass it runs, if one is open (see the top).
    void hold_for_fork() {
        if (!in_use() || !pthread_equal(caller_.load(std::memory_order_relaxed), pthread_self()) ||
            !(state_.load(std::memory_order_acquire) & kOpen))
            return;
        Pass& pass = *pass_.load(std::memory_order_relaxed);
        held_at_ = pass.next.fetch_or(kHeld, std::memory_order_acq_rel);
        held_ = true;
        const u64 taken = std::min(held_at_, pass.pieces);
        // The caller's own piece, if it forks from inside one, goes on in the child and the parent.
        const u64 indices = (taken == 0 ? 0 : pass.last(taken - 1)) - pass.running;
        wait_until([&] { return pass.done.load(std::memory_order_acquire) >= indices; });
    }

    void resume_after_fork() {
        if (!held_) return;
        held_ = false;
        pass_.load(std::memory_order_relaxed)->next.store(held_at_, std::memory_order_release);
    }

    // In the child of a fork, where none of the threads is: a pass of the forking thread's goes on
    // alone, never waking or waiting for a thread (the mutex may have been held by one).
    void orphan_in_child() {
        if (!pthread_equal(caller_.load(std::memory_order_relaxed), pthread_self())) return;
        made_.store(0, std::memory_order_relaxed);
        sleepers_.store(0, std::memory_order_relaxed);
        caller_sleeps_.store(false, std::memory_order_relaxed);
        state_.fetch_and(kOpen, std::memory_order_relaxed);
        resume_after_fork();
    }

private:
    static void* main(void* arg) {
        Worker& w = *static_cast<Worker*>(arg);
        w.pool->serve(w);
        return nullptr;
    }

    [[noreturn]] void serve(Worker& w) {
        for (;;) {
            wait_for_pass(w.seen);
            w.seen = generation_.load(std::memory_order_acquire);
            if (w.index >= wanted_.load(std::memory_order_relaxed)) continue;
            u64 s = state_.load(std::memory_order_acquire);
            bool joined = false;
            while (s & kOpen) {
                if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                    joined = true;
                    break;
                }
            }
            if (!joined) continue;
            // Joined: the pass now open is the one published last, and stays until this leaves
            // (it may be a later one than the generation seen, whose count of threads is checked).
            if (w.index < wanted_.load(std::memory_order_relaxed)) take_pieces(*pass_.load(std::memory_order_relaxed));
            if (state_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
                caller_sleeps_.load(std::memory_order_seq_cst)) {
                pthread_mutex_lock(&mutex_);
                pthread_cond_signal(&idle_);
                pthread_mutex_unlock(&mutex_);
            }
        }
    }

    void wait_for_pass(u64 seen) {
        if (spin_until([&] { return generation_.load(std::memory_order_relaxed) != seen; })) return;
        pthread_mutex_lock(&mutex_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (generation_.load(std::memory_order_seq_cst) == seen) pthread_cond_wait(&wake_, &mutex_);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        pthread_mutex_unlock(&mutex_);
    }

    // Publishes `pass` to `helpers` of the threads.
    void open(Pass& pass, unsigned helpers) {
        pass_.store(&pass, std::memory_order_relaxed);
        wanted_.store(helpers, std::memory_order_relaxed);
        state_.store(kOpen, std::memory_order_release);  // a thread that joins sees the two above
        generation_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            pthread_mutex_lock(&mutex_);
            pthread_cond_broadcast(&wake_);
            pthread_mutex_unlock(&mutex_);
        }
    }

    // Closes the pass to threads that have not joined it and waits for those that have to leave.
    void close_and_wait() {
        state_.fetch_and(~kOpen, std::memory_order_acq_rel);
        if (spin_until([&] { return state_.load(std::memory_order_acquire) == 0; })) return;
        pthread_mutex_lock(&mutex_);
        caller_sleeps_.store(true, std::memory_order_seq_cst);
        while (state_.load(std::memory_order_seq_cst) != 0) pthread_cond_wait(&idle_, &mutex_);
        caller_sleeps_.store(false, std::memory_order_relaxed);
        pthread_mutex_unlock(&mutex_);
    }

    pthread_mutex_t mutex_;
    pthread_cond_t wake_;  // a new generation, for sleeping threads
    pthread_cond_t idle_;  // the last thread left the pass, for a sleeping caller
    std::atomic<u64> generation_{0};
    std::atomic<u64> state_{0};  // kOpen while the pass takes threads, plus the threads inside it
    std::atomic<Pass*> pass_{nullptr};
    std::atomic<unsigned> wanted_{0};  // threads 0 .. wanted - 1 join the pass
    std::atomic<unsigned> sleepers_{0};
    std::atomic<bool> caller_sleeps_{false};
    std::atomic<bool> in_use_{false};
    std::atomic<unsigned> made_{0};
    std::atomic<unsigned> failed_at_{0};  // a thread count at which a thread could not be made
    std::atomic<pthread_t> caller_{};      // the thread running a pass on the pool
    bool held_ = false;                    // a fork holds the pass (written by its caller only)
    u64 held_at_ = 0;                      // the pass's next piece when it was held
    Worker workers_[kMaxPassThreads];
};

std::atomic<Pool*> g_pool{nullptr};
std::atomic<bool> g_fork_handler{false};

void hold_pass_for_fork() {
    if (Pool* pool = g_pool.load(std::memory_order_acquire)) pool->hold_for_fork();
}

void resume_pass_after_fork() {
    if (Pool* pool = g_pool.load(std::memory_order_acquire)) pool->resume_after_fork();
}

// The child of a fork has only the thread that forked: the pool's threads are gone, and its mutex
// may have been held by one of them. The child leaves it as it is (a pass of that thread ends on
// it alone) and makes a new one when needed.
void forget_pool_in_child() {
    if (Pool* pool = g_pool.exchange(nullptr, std::memory_order_relaxed)) pool->orphan_in_child();
}

// The pool, made on first use; nullptr when it cannot be.
Pool* the_pool() {
    Pool* pool = g_pool.load(std::memory_order_acquire);
    if (pool) return pool;
    if (!g_fork_handler.exchange(true)) pthread_atfork(&hold_pass_for_fork, &resume_pass_after_fork, &forget_pool_in_child);
    Pool* made = new (std::nothrow) Pool;
    if (!made) return nullptr;
    if (g_pool.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return made;
    delete made;  // another thread made one first
    return pool;
}

#endif  // VELMORA_POOL

// Pieces for a pass of `count` indices of `cost` units each over `threads` threads.
u64 piece_size(u64 count, u64 cost, unsigned threads) {
    const u64 unit = std::max<u64>(cost, 1);
    const u64 shares = kPiecesPerThread * threads;
    u64 piece = count / shares + (count % shares != 0);
    piece = std::min(piece, std::max<u64>(kPollWork / unit / threads, 1));
    piece = std::max(piece, std::max<u64>(kMinPieceWork / unit, 1));
    if (piece > kPieceAlign) piece = (piece + kPieceAlign - 1) / kPieceAlign * kPieceAlign;
    return piece;
}

}  // namespace

unsigned pass_threads() {
    if (const unsigned set = g_set_threads.load(std::memory_order_relaxed)) return set;
    unsigned threads = g_default_threads.load(std::memory_order_relaxed);
    if (threads == 0) {
        threads = default_pass_threads();
        g_default_threads.store(threads, std::memory_order_relaxed);
    }
    return threads;
}

void set_pass_threads(unsigned threads) {
    g_set_threads.store(std::min(threads, kMaxPassThreads), std::memory_order_relaxed);
}

std::uint64_t pool_pending_bytes() {
#if VELMORA_POOL
    const unsigned threads = pass_threads();
    if (threads <= 1) return 0;
    const Pool* pool = g_pool.load(std::memory_order_acquire);
    if (pool && pool->gave_up(threads)) return 0;
    const unsigned made = pool ? pool->made() : 0;
    const unsigned missing = threads - 1 > made ? threads - 1 - made : 0;
    return missing * (kStackBytes + kGuardBytes + kSlackBytes);
#else
    return 0;
#endif
}

namespace detail {

void run_pieces(std::uint64_t count, std::uint64_t cost, PieceFn fn, void* context) {
    const unsigned threads = pass_threads();
    const u64 unit = std::max<u64>(cost, 1);
    const bool large = count >= (kParallelWork + unit - 1) / unit;
#if VELMORA_POOL
    // While a pass runs, one of its own pieces may ask for another: it runs whole on the thread
    // of the piece and counts no work (the pass counts it), so that no question comes from inside
    // a piece. Another thread's pass runs on its own thread.
    if (const Pool* busy = g_pool.load(std::memory_order_acquire); busy && busy->in_use() && busy->runs_pieces_here()) {
        fn(context, 0, count);
        return;
    }
    Pool* pool = threads > 1 && large ? the_pool() : nullptr;
    if (pool && !pool->acquire()) pool = nullptr;
    if (pool) {
        struct Holding {
            Pool* pool;
            ~Holding() { pool->release(); }
        } holding{pool};
        const u64 piece = piece_size(count, cost, threads);
        const u64 pieces = count / piece + (count % piece != 0);
        const unsigned helpers = static_cast<unsigned>(std::min<u64>(pool->grow(threads), pieces - 1));
        if (helpers > 0) {
            Pass pass{fn, context, count, cost, piece, pieces};
            pool->run(pass, helpers);
            return;
        }
    }
#else
    (void)threads;
    (void)large;
#endif
    in_pieces(count, cost, [&](std::uint64_t first, std::uint64_t last) { fn(context, first, last); });
}

}  // namespace detail

}  // namespace velmora::core
