// The material the tests of edited copies cut: 24 s of generated music (its seed
// given) and four spoken sentences, made once per test suite.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "tests/robust/RobustFixtures.h"

namespace robustfx {

constexpr std::size_t kRate = 44100;
constexpr long long kTolerance = 882;  // 20 ms: the places of edited and changed copies

// Frames between a place found and the truth.
inline long long Distance(double a, double b) { return std::llabs(std::llround(a - b)); }

template <std::uint32_t MusicSeed>
class TEditMaterialTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitAudioLayer();
        dir_ = std::make_unique<fixtures::TempDir>();
        music_ = std::make_unique<TPcm>(fixtures::Music(24 * 44100, MusicSeed));
        speech_ = std::make_unique<TPcm>(EditSpeech(*dir_));
    }
    static void TearDownTestSuite()
    {
        music_.reset();
        speech_.reset();
        dir_.reset();
    }
    static const TPcm& Material(bool speech) { return speech ? *speech_ : *music_; }
    static const fixtures::TempDir& Dir() { return *dir_; }

private:
    static inline std::unique_ptr<fixtures::TempDir> dir_;
    static inline std::unique_ptr<TPcm> music_, speech_;
};

}  // namespace robustfx
