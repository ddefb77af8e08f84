/*
 * Spreads a loop's items over the calling thread and a shared set of pool threads through a few
 * atomic counters. ParallelFor fills a TLoop, offers it to the pool and works through it as worker
 * 0, while woken pool threads claim a seat and run the same Work. The caller then waits for the
 * count of finished items, withdraws the loop and rethrows what was recorded in it.
 */
#include "compare/robust/Workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace robust::detail {
namespace {

std::atomic<std::size_t> maxWorkers{0};
// Per thread, so ParallelFor copies the pointer into the loop for the pool threads to check.
thread_local const std::atomic<bool>* currentStop = nullptr;

// hardware_concurrency may return 0 when the count is unknown.
std::size_t Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

struct TLoop {
    // Belongs to the caller. A thread arriving after the last item gets no item, so it never
    // follows this pointer.
    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    const std::atomic<bool>* stop = nullptr;  // the caller's, checked before each item
    std::atomic<bool> stopped{false};
    std::size_t items = 0;
    std::size_t workers = 1;               // threads allowed, the caller's included
    std::atomic<std::size_t> next{0};      // next item to take
    std::atomic<std::size_t> seats{1};     // worker numbers handed out (0 is the caller's)
    std::atomic<std::size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr error;

    // Takes items until none is left.
    void Work(std::size_t worker)
    {
        // Each thread's last take overshoots: 3 items and 2 threads leave next at 5.
        for (std::size_t item; (item = next.fetch_add(1, std::memory_order_relaxed)) < items;) {
            try {
                if (stop && stop->load(std::memory_order_relaxed))
                    stopped.store(true, std::memory_order_relaxed);
                else
                    (*body)(item, worker);
            } catch (...) {
                // A failed item still counts as done below; otherwise the caller would wait
                // forever.
                std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
            }
            // Exactly one thread sees the full count. It locks before notifying so that the caller
            // cannot miss the signal between testing the count and falling asleep.
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == items) {
                std::lock_guard<std::mutex> lock(mutex);
                finished.notify_all();
            }
        }
    }
};

class TPool {
public:
    TPool()
    {
        // Under a process or thread limit fewer threads start, or none: the loops then
        // share what there is, or run on their callers' threads alone.
        for (std::size_t i = 1; i < Cores(); ++i) {
            try {
                threads_.emplace_back([this] { Serve(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    std::size_t Threads() const { return threads_.size(); }
    ~TPool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Offers the loop to the pool threads; false when they are serving another.
    bool Offer(const std::shared_ptr<TLoop>& loop)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loop_) return false;
        loop_ = loop;
        // Keeps a thread that has finished with this loop from waking for it again while it is
        // still posted.
        ++generation_;
        wake_.notify_all();
        return true;
    }
    void Withdraw()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loop_.reset();
    }

private:
    void Serve()
    {
        std::uint64_t seen = 0;
        for (;;) {
            std::shared_ptr<TLoop> loop;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || (loop_ && generation_ != seen); });
                if (stop_) return;
                seen = generation_;
                loop = loop_;  // kept alive here even after its caller has withdrawn it
            }
            // With workers at 3, seats 1 and 2 join; a thread drawing 3 goes back to waiting.
            const std::size_t seat = loop->seats.fetch_add(1, std::memory_order_relaxed);
            if (seat < loop->workers) loop->Work(seat);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<TLoop> loop_;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

TPool& Pool()
{
    static TPool pool;
    return pool;
}

}  // namespace

std::size_t Workers()
{
    const std::size_t limit = maxWorkers.load(std::memory_order_relaxed);
    return limit == 0 ? Cores() : std::min(limit, Cores());
}

void SetMaxWorkers(std::size_t workers) { maxWorkers.store(workers, std::memory_order_relaxed); }

TStopScope::TStopScope(const std::atomic<bool>* stop) : previous_(currentStop) { currentStop = stop; }
TStopScope::~TStopScope() { currentStop = previous_; }

void ParallelFor(std::size_t items, std::size_t workers, const std::function<void(std::size_t, std::size_t)>& body)
{
    if (items == 0) return;
    auto loop = std::make_shared<TLoop>();
    loop->body = &body;
    loop->stop = currentStop;
    loop->items = items;
    // 8 workers for 3 items become 3; 0 workers become 1.
    loop->workers = std::clamp<std::size_t>(std::min(workers, items), 1, Cores());
    // A loop for one worker stops at the first test and never starts the pool.
    const bool shared = loop->workers > 1 && Pool().Threads() > 0 && Pool().Offer(loop);
    loop->Work(0);
    {
        std::unique_lock<std::mutex> lock(loop->mutex);
        loop->finished.wait(lock, [&] { return loop->done.load(std::memory_order_acquire) == items; });
    }
    // Only after a successful offer, or another caller's loop would be removed.
    if (shared) Pool().Withdraw();
    if (loop->error) std::rethrow_exception(loop->error);
    // Set only when an item was skipped, so a flag raised after the last item began does not
    // throw. A body's exception takes precedence.
    if (loop->stopped.load(std::memory_order_relaxed)) throw TStopped{};
}

}  // namespace robust::detail
