// The fixed numbers and texts of the comparison, in one place.
#pragma once

namespace compare {

// A frame: the 512 magnitudes a read delivers and one more value that no read writes,
// which stays 0 and takes part in every comparison as an agreeing value.
constexpr int kFrameValues = 513;

// The anchor frame must carry energy at these bins (about 129 Hz, 1.29 kHz, 8.6 kHz).
constexpr int kAnchorBin1 = 3;
constexpr int kAnchorBin2 = 30;
constexpr int kAnchorBin3 = 200;
// First pass: all three above this level; second pass: all three above 0.
constexpr double kAnchorLevel = 0.001;

// More agreeing values than this start an occurrence...
constexpr int kStartMatches = 450;
// ...and, after the start, make a chunk pair count as matched.
constexpr int kChunkMatches = 50;

// The progress caption is rewritten at most this often (milliseconds).
constexpr int kCaptionIntervalMs = 30;

}  // namespace compare

// The texts of the results window.
namespace compare::text {

inline constexpr char kNotLoaded[] = "Файл(ы) для сравнения не загружен(ы).";
inline constexpr char kResults[] = "Результаты";
inline constexpr char kFilesHeader[] = "Анализируемые файлы:";
inline constexpr char kRule[] = "---------------------------------------------------------------";
inline constexpr char kByteCheck[] = "Побитовое сравнение...";
inline constexpr char kIdentical[] = "файлы идентичны.";
inline constexpr char kByteCheckNegative[] = "Побитовое сравнение дало отрицательный результат...";
inline constexpr char kSpectrumCheck[] = "Сравнение спектра...";
inline constexpr char kCreatingStreams[] = "    Создание потоков...";
inline constexpr char kStreamsFailed[] = "Не удается создать поток(и). Завершение.";
// After the path of a file that cannot be decoded, as the slot's caption has it.
inline constexpr char kUndecodableSuffix[] = " — не удается декодировать";
inline constexpr char kAnalysing[] = "    Анализ...";
inline constexpr char kFound[] = "Найдено предполагаемое вхождение меньшего файла в больший.";
inline constexpr char kMatchedPrefix[] = "Совпало чанков: ";
inline constexpr char kMatchedOf[] = " из ";
inline constexpr char kStartPrefix[] = "Начало: ";
inline constexpr char kEndPrefix[] = "Конец: ";
inline constexpr char kNotFound[] = "Совпадение не обнаружено.";
inline constexpr char kCancelled[] = "Сравнение прервано.";
inline constexpr char kStop[] = "Стоп";

}  // namespace compare::text
