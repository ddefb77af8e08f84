// The robust search's lines for the results window and the command-line tool.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "audio/TimeText.h"
#include "compare/robust/RobustSearch.h"

namespace robust {
namespace {

// std::to_chars ignores the locale, so the separator is a '.' on any system; Localised relies on
// that when it looks for the point to replace.
std::string Fixed(double value, int decimals)
{
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, r.ptr);
}

std::string Localised(double value, int decimals, std::string_view decimalPoint)
{
    // With "," as the decimal point, 0.873 at 2 decimals becomes "0.87" and then "0,87". With 0
    // decimals there is no point to find and the digits pass unchanged.
    std::string text = Fixed(value, decimals);
    const auto point = text.find('.');
    if (point != std::string::npos) text.replace(point, 1, decimalPoint);
    return text;
}

std::string Similarity(double similarity, std::string_view decimalPoint)
{
    return Localised(std::clamp(similarity, 0.0, 1.0), 2, decimalPoint);
}

// Found on its similarity alone, from the mixes, in its polarity: today's three lines
// say all there is.
bool Plain(const TRobustOccurrence& o, std::uint64_t smallFrames)
{
    // Speed can be compared exactly: a place found at the unchanged rate carries the literal 1
    // that TPlace starts with, not a fitted factor.
    return o.Similarity >= FoundSimilarity(smallFrames) && !o.Inverted && o.Channel == TChannel::Mix && o.Speed == 1 &&
           o.Tempo == 1 && o.PitchCents == 0 && o.Pieces.empty();
}

// "+100 центов", "-1 цент", "+3 цента": the shift rounded to whole cents.
std::string Cents(double cents)
{
    const long long whole = std::llround(cents);
    // The endings are chosen on the magnitude, because % keeps the sign in C++: -1 % 10 is -1 and
    // would miss the singular.
    const long long n = whole < 0 ? -whole : whole;
    // The last digit picks the form, except for 11 to 14: 21 takes "цент" and 23 "цента", but 11
    // and 112 take "центов".
    const char* word = n % 10 == 1 && n % 100 != 11                                   ? "цент"
                       : n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14) ? "цента"
                                                                                      : "центов";
    // to_string writes the minus itself, so only the plus is added; a shift of 0.3 rounds to 0 and
    // gets no sign.
    return (whole > 0 ? "+" : "") + std::to_string(whole) + " " + word;
}

// The end is the frame after the last one, so pieces that touch show the same time twice.
std::string Span(std::uint64_t first, std::uint64_t end) { return RobustTimeText(first) + "–" + RobustTimeText(end); }

}  // namespace

std::string RobustTimeText(std::uint64_t frames)
{
    // Rounded to the nearest millisecond in integers, so 59.9996 s reads 1:00.000.
    const std::uint64_t ms = (frames * 1000 + kSampleRate / 2) / kSampleRate;
    // TimeText gets whole seconds only, leaving it no fraction to round; the milliseconds follow
    // digit by digit to keep leading zeros, 45 as "045".
    const std::uint64_t seconds = ms / 1000, rest = ms % 1000;
    std::string text = TimeText(float(seconds));
    text += '.';
    text += char('0' + rest / 100);
    text += char('0' + rest / 10 % 10);
    text += char('0' + rest % 10);
    return text;
}

std::vector<std::string> RobustReportLines(const TRobustResult& result, std::string_view decimalPoint)
{
    std::vector<std::string> lines = {"", "Устойчивый поиск..."};
    if (!result.Found) {
        lines.push_back("Вхождение не обнаружено.");
        if (const TRobustOccurrence* miss = NearestMiss(result))
            lines.push_back("Ближайшее совпадение: " + RobustTimeText(miss->StartFrame) + ", сходство " +
                            Similarity(miss->Similarity, decimalPoint) + " — ниже порога");
        return lines;
    }
    lines.push_back(result.SameRecording ? "Записи совпадают: одна и та же запись в разных файлах."
                                         : "Найдено вхождение меньшего файла в больший.");
    for (const TRobustOccurrence& o : result.Occurrences) {
        lines.push_back("Начало: " + RobustTimeText(o.StartFrame));
        lines.push_back("Конец: " + RobustTimeText(o.EndFrame));
        lines.push_back("Сходство: " + Similarity(o.Similarity, decimalPoint));
        if (Plain(o, result.SmallFrames)) continue;
        // Evidence is 0 where too few blocks of lags allowed a fit, and negative below the fitted
        // location; neither is shown.
        if (o.Evidence > 0)
            lines.push_back("Отрыв от случайного: " + Localised(o.Evidence, 1, decimalPoint) + " (порог " +
                            Localised(result.EvidenceThreshold, 1, decimalPoint) + ")");
        if (o.Speed != 1) lines.push_back("Скорость: " + Localised(o.Speed, 3, decimalPoint));
        if (o.Tempo != 1) lines.push_back("Темп: " + Localised(o.Tempo, 3, decimalPoint));
        if (o.PitchCents != 0) lines.push_back("Высота тона: " + Cents(o.PitchCents));
        for (std::size_t i = 0; i < o.Pieces.size(); ++i) {
            const TRobustPiece& p = o.Pieces[i];
            lines.push_back("Часть " + std::to_string(i + 1) + ": в меньшем " + Span(p.SmallStartFrame, p.SmallEndFrame) +
                            ", в большем " + Span(p.LargeStartFrame, p.LargeEndFrame));
        }
        if (o.Inverted) lines.push_back("Полярность: обратная");
        if (o.Channel != TChannel::Mix)
            lines.push_back(o.Channel == TChannel::Left ? "Канал: левый" : "Канал: правый");
    }
    return lines;
}

// The pointer leads into result.Candidates, so it is valid only while result lives and that list
// is unchanged. Null means something was found, nothing was tried, or the first candidate is too
// far below the threshold to mention.
const TRobustOccurrence* NearestMiss(const TRobustResult& result)
{
    if (result.Found || result.Candidates.empty()) return nullptr;
    const TRobustOccurrence& best = result.Candidates.front();
    return best.Similarity >= kNearMissShare * FoundSimilarity(result.SmallFrames) ? &best : nullptr;
}

}  // namespace robust
