// How far a loop over blocks of work has got when the blocks finish in any order: the
// number of leading blocks that are all finished. A progress display that counts
// finished blocks instead runs ahead of the work and then has to go back.
//
// Threads: Finish from any thread; Leading from one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace compare {

class TBlockFrontier {
public:
    explicit TBlockFrontier(std::size_t blocks)
        : finished_(std::make_unique<std::atomic<bool>[]>(blocks)), blocks_(blocks)
    {
    }

    void Finish(std::size_t block) { finished_[block].store(true, std::memory_order_release); }

    // Blocks 0 to Leading() - 1 are finished; never decreases.
    std::size_t Leading()
    {
        while (leading_ < blocks_ && finished_[leading_].load(std::memory_order_acquire)) ++leading_;
        return leading_;
    }

private:
    std::unique_ptr<std::atomic<bool>[]> finished_;
    const std::size_t blocks_;
    std::size_t leading_ = 0;
};

}  // namespace compare
