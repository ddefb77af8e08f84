// pairsound-cli: the comparison, the file information and the waveform picture without
// the windows. A QCoreApplication only, so it runs without a display.
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

#include "cli/Commands.h"

namespace {

constexpr char kTool[] = "pairsound-cli";
constexpr char kVersion[] = "0.1";  // the project's version (CMakeLists.txt)

std::vector<TCliCommand>& Commands()
{
    static std::vector<TCliCommand> commands;
    return commands;
}

const TCliCommand* Find(const QString& name)
{
    for (const auto& c : Commands())
        if (name == QLatin1String(c.Name)) return &c;
    return nullptr;
}

QString ToolName(const QString& command)
{
    return command.isEmpty() ? QString::fromLatin1(kTool) : QString::fromLatin1(kTool) + u' ' + command;
}

QCommandLineOption HelpOption()
{
    return QCommandLineOption({"h", "help"}, "Show this help and exit.");
}

// The parser's help with the usage line naming the tool (and the command) instead of
// the path it was started by, and the exit statuses after it.
QString HelpText(const QCommandLineParser& parser, const QString& command, const QString& exitStatuses)
{
    QString text = parser.helpText();
    const QString usage = QStringLiteral("Usage: ");
    const QStringList arguments = QCoreApplication::arguments();
    const QString started = usage + (arguments.isEmpty() ? QString() : arguments.constFirst());
    if (text.startsWith(started)) text.replace(0, started.size(), usage + ToolName(command));
    if (!exitStatuses.isEmpty()) text += QStringLiteral("\nExit status:\n") + exitStatuses + u'\n';
    return text;
}

int ToolHelp(std::FILE* out, const QCommandLineParser& parser)
{
    QString text = HelpText(parser, {}, {});
    text += QStringLiteral("\nCommands:\n");
    for (const auto& c : Commands())
        text += QStringLiteral("  %1%2\n").arg(QString::fromLatin1(c.Name), -12).arg(QString::fromUtf8(c.Summary));
    text += QStringLiteral("\n'%1 COMMAND --help' tells a command's options and exit statuses.\n").arg(kTool);
    std::fputs(text.toUtf8().constData(), out);
    return out == stdout ? 0 : 2;
}

int RunCommand(const TCliCommand& command, QStringList arguments)
{
    const QString name = QString::fromLatin1(command.Name);
    QCommandLineParser parser;
    const QCommandLineOption help = HelpOption();
    parser.addOption(help);
    command.Define(parser);
    // The command's own argument list: its name stands where the program's would.
    arguments[0] = ToolName(name);
    if (!parser.parse(arguments)) return UsageError(name, parser.errorText());
    if (parser.isSet(help)) {
        const QString text = HelpText(parser, name, QString::fromUtf8(command.ExitStatuses));
        std::fputs(text.toUtf8().constData(), stdout);
        return 0;
    }
    return command.Run(parser);
}

}  // namespace

bool RegisterCliCommand(const TCliCommand& command)
{
    Commands().push_back(command);
    return true;
}

QStringList CliArguments(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QFile::decodeName(argv[i]);
    return arguments;
}

QByteArray Printable(const QString& text)
{
    QString shown = text;
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0)) c = u'?';
    return shown.toUtf8();
}

void PrintLine(std::FILE* stream, const QString& line)
{
    const QByteArray bytes = Printable(line);
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fputc('\n', stream);
}

void PrintJson(const QJsonObject& object)
{
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Indented);
    QByteArray out;
    out.reserve(json.size());
    for (qsizetype i = 0; i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8; 0xC2 only ever leads a
        // character, so the pair is always that character.
        if (byte == 0xC2 && next >= 0x80 && next < 0xA0) {
            out += QByteArrayLiteral("\\u00") + QByteArray::number(next, 16);
            ++i;
        } else if (byte == 0x7F) {
            out += QByteArrayLiteral("\\u007f");
        } else {
            out += char(byte);
        }
    }
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    std::fflush(stdout);
}

int Failure(const QString& name, const QString& message)
{
    std::fflush(stdout);
    PrintLine(stderr, ToolName(name) + QStringLiteral(": ") + message);
    return 2;
}

int UsageError(const QString& name, const QString& message)
{
    Failure(name, message);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", ToolName(name).toUtf8().constData());
    return 2;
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

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kTool));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
    const QStringList arguments = CliArguments(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Tells whether two audio recordings are the same recording, or where the shorter\n"
        "one occurs inside the longer one; shows a file's information and draws its waveform."));
    // Everything from the command's name on belongs to the command.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption help = HelpOption();
    const QCommandLineOption version(QStringList{"version"}, "Show the version and exit.");
    parser.addOption(help);
    parser.addOption(version);
    parser.addPositionalArgument("command", "The command to run (see Commands below).", "COMMAND [ARGUMENTS...]");

    if (!parser.parse(arguments)) return UsageError({}, parser.errorText());
    if (parser.isSet(help)) return ToolHelp(stdout, parser);
    if (parser.isSet(version)) {
        std::printf("%s %s\n", kTool, kVersion);
        return 0;
    }
    const QStringList rest = parser.positionalArguments();
    if (rest.isEmpty()) return UsageError({}, QStringLiteral("no command given"));
    const TCliCommand* command = Find(rest.constFirst());
    if (!command) return UsageError({}, QStringLiteral("unknown command '%1'").arg(rest.constFirst()));
    // The command's arguments are the ones after its name, exactly as given.
    QStringList commandArguments = arguments.mid(arguments.size() - rest.size());
    return RunCommand(*command, commandArguments);
}
