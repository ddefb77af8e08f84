// A slot's level array: one 16-bit level per waveform column, written by the level
// scan worker while the user-interface thread draws from it.
//
// Elements are relaxed 16-bit atomics: each store and load is indivisible and no lock
// is taken. SetLength may only be called while no worker of the slot is running.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class TLevelArray {
public:
    std::size_t Length() const { return length_; }

    // Keeps the first min(old, new) elements and zeroes the rest, as a growable
    // array's resize does (element 0 of a rescanned slot keeps its value).
    void SetLength(std::size_t length)
    {
        if (length == length_) return;
        auto fresh = std::make_unique<std::atomic<std::int16_t>[]>(length);
        for (std::size_t i = 0; i < length; ++i)
            fresh[i].store(i < length_ ? Get(i) : std::int16_t{0}, std::memory_order_relaxed);
        items_ = std::move(fresh);
        length_ = length;
    }

    // Sets every element to 0 (a slot prepared for a new file shows nothing of the old one).
    void Clear()
    {
        for (std::size_t i = 0; i < length_; ++i) items_[i].store(0, std::memory_order_relaxed);
    }

    std::int16_t Get(std::size_t i) const { return items_[i].load(std::memory_order_relaxed); }
    void Set(std::size_t i, std::int16_t value) { items_[i].store(value, std::memory_order_relaxed); }

private:
    std::unique_ptr<std::atomic<std::int16_t>[]> items_;
    std::size_t length_ = 0;
};
