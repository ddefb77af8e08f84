// The command line's arguments and numbers as the commands take them.
#include <charconv>
#include <system_error>

#include "audio/path/LocalPath.h"
#include "cli/Commands.h"

QStringList CliArguments(int argc, char** argv)
{
    QStringList arguments;
    // Without loss: a file name that is not UTF-8 must reach the system as its bytes.
    for (int i = 0; i < argc; ++i) arguments << localpath::FromBytes(argv[i]);
    return arguments;
}

bool ParseWholeNumber(const QString& text, long long min, long long max, long long& value)
{
    const QByteArray bytes = text.toUtf8();
    long long parsed = 0;
    const char* end = bytes.constData() + bytes.size();
    const auto [stop, error] = std::from_chars(bytes.constData(), end, parsed);
    if (bytes.isEmpty() || error != std::errc() || stop != end || parsed < min || parsed > max) return false;
    value = parsed;
    return true;
}
