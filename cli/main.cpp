// pairsound-cli: the comparison, the file information and the waveform picture without
// the windows. A QCoreApplication only, so it runs without a display.
#include <cstdio>
#include <vector>

#include <QCoreApplication>

#include "cli/Commands.h"

namespace {

constexpr char kVersion[] = PAIRSOUND_VERSION;  // the project's, from CMakeLists.txt

std::vector<TCliCommand>& Commands()
{
    static std::vector<TCliCommand> commands;
    return commands;
}

}  // namespace

bool RegisterCliCommand(const TCliCommand& command)
{
    Commands().push_back(command);
    return true;
}

namespace {

const TCliCommand* Find(const QString& name)
{
    for (const auto& c : Commands())
        if (name == QLatin1String(c.Name)) return &c;
    return nullptr;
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
    if (text.startsWith(started)) text.replace(0, started.size(), usage + CliToolName(command));
    if (!exitStatuses.isEmpty()) text += QStringLiteral("\nExit status:\n") + exitStatuses + u'\n';
    return text;
}

int ToolHelp(const QCommandLineParser& parser)
{
    QString text = HelpText(parser, {}, {});
    text += QStringLiteral("\nCommands:\n");
    for (const auto& c : Commands())
        text += QStringLiteral("  %1%2\n").arg(QString::fromLatin1(c.Name), -12).arg(QString::fromUtf8(c.Summary));
    text += QStringLiteral("\n'%1 COMMAND --help' tells a command's options and exit statuses.\n").arg(kCliTool);
    std::fputs(text.toUtf8().constData(), stdout);
    return 0;
}

// Qt's own warnings may quote file names too: they go through the same cleaning.
void QtMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    PrintLine(stderr, QString::fromLatin1(kCliTool) + QStringLiteral(": ") + message);
}

int RunCommand(const TCliCommand& command, QStringList arguments)
{
    const QString name = QString::fromLatin1(command.Name);
    QCommandLineParser parser;
    const QCommandLineOption help = HelpOption();
    parser.addOption(help);
    command.Define(parser);
    // The command's own argument list: its name stands where the program's would.
    arguments[0] = CliToolName(name);
    if (!parser.parse(arguments)) return UsageError(name, parser.errorText());
    if (!parser.isSet(help)) return command.Run(parser);
    const QString text = HelpText(parser, name, QString::fromUtf8(command.ExitStatuses));
    std::fputs(text.toUtf8().constData(), stdout);
    return 0;
}

// The tool's own options, then the command. Returns the exit status.
int Dispatch(const QStringList& arguments)
{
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
    if (parser.isSet(help)) return ToolHelp(parser);
    if (parser.isSet(version)) {
        std::printf("%s %s\n", kCliTool, kVersion);
        return 0;
    }
    const QStringList rest = parser.positionalArguments();
    if (rest.isEmpty()) return UsageError({}, QStringLiteral("no command given"));
    const TCliCommand* command = Find(rest.constFirst());
    if (!command) return UsageError({}, QStringLiteral("unknown command '%1'").arg(rest.constFirst()));
    // The command's arguments are the ones after its name, exactly as given.
    return RunCommand(*command, arguments.mid(arguments.size() - rest.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(QtMessage);
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kCliTool));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
    const int status = Dispatch(CliArguments(argc, argv));
    // An answer that did not reach its reader (a full disk) is no answer.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return Failure({}, QStringLiteral("cannot write the standard output"));
    return status;
}
